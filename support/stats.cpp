// SPDX-License-Identifier: BSD-2-Clause
#include "stats.h"

#include "beneath.h"
#include "message.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t gotHUP = 0;

// No SA_RESTART: a read blocked in the kernel returns, and the loop writes
// FILE at once before it reads again.
void HUPhandler(int sig)
{
    (void)sig;
    gotHUP = 1;
}

// The one set up, for the write at exit.
Stats *inUse = nullptr;

void lastAtExit()
{
    if (inUse)
        inUse->last();
}

// How soon after a write of FILE the next may come, in ms.
constexpr long long BurstMs = 10;

long long msSince(const struct timespec &t0)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - t0.tv_sec) * 1000LL + (now.tv_nsec - t0.tv_nsec) / 1000000;
}

// The writer's output, in pieces of a page: the label alone may be longer.
class Text {
public:
    // cppcheck-suppress uninitMemberVar
    explicit Text(int fd) : fd_(fd) {}

    void add(const char *p, size_t n)
    {
        while (n > 0) {
            if (used_ == sizeof buf_)
                flush();
            size_t take = n < sizeof buf_ - used_ ? n : sizeof buf_ - used_;
            memcpy(buf_ + used_, p, take);
            used_ += take;
            p += take;
            n -= take;
        }
    }
    void add(const char *sz) { add(sz, strlen(sz)); }
    void add(unsigned long long value)
    {
        char digits[24];
        add(digits, static_cast<size_t>(snprintf(digits, sizeof digits, "%llu", value)));
    }

    // 0, or errno's value for the first write that failed.
    int flush()
    {
        for (size_t at = 0; at < used_ && error_ == 0;) {
            ssize_t n = ::write(fd_, buf_ + at, used_ - at);
            if (n > 0)
                at += static_cast<size_t>(n);
            else if (n < 0 && errno != EINTR)
                error_ = errno;
        }
        used_ = 0;
        return error_;
    }

private:
    int fd_;
    int error_ = 0;
    size_t used_ = 0;
    char buf_[4096]; // written before it is read
};

void family(Text &t, const char *name, const char *type, const char *help)
{
    t.add("# HELP ");
    t.add(name);
    t.add(" ");
    t.add(help);
    t.add("\n# TYPE ");
    t.add(name);
    t.add(" ");
    t.add(type);
    t.add("\n");
}

void sample(Text &t, const char *name, const char *label, const char *extra, unsigned long long value)
{
    t.add(name);
    t.add("{");
    t.add(label);
    t.add(extra);
    t.add("} ");
    t.add(value);
    t.add("\n");
}

void one(Text &t, const char *name, const char *type, const char *help, const char *label, unsigned long long value)
{
    family(t, name, type, help);
    sample(t, name, label, "", value);
}

// Sixteen bytes at a time, as a vector compare counts them: a search per
// record cost more than the copy's own reading of the chunk.
constexpr size_t Width = 16;
using Bytes = unsigned char __attribute__((vector_size(Width)));

unsigned long long newlines(const char *p, size_t n)
{
    unsigned long long count = 0;
    for (size_t vectors = n / Width; vectors > 0;) {
        // Each lane counts up to 255.
        size_t run = vectors < 255 ? vectors : 255;
        Bytes sum = {};
        for (const char *stop = p + run * Width; p < stop; p += Width) {
            Bytes v;
            memcpy(&v, p, Width);
            sum -= reinterpret_cast<Bytes>(v == '\n');
        }
        for (size_t i = 0; i < Width; i++)
            count += sum[i];
        vectors -= run;
    }
    for (size_t rest = n % Width; rest > 0; rest--, p++)
        count += *p == '\n';
    return count;
}

// Written in one piece, so never interleaved nor read in part.
static_assert(sizeof(Snapshot) <= PIPE_BUF);

void closeOwn(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// The writer keeps what it needs and nothing of the loop's: not standard
// input, whose writer must see the pipe's reader go with the loop, nor the
// logs.
void closeAllBut(int a, int b)
{
    int low = a < b ? a : b;
    int high = a < b ? b : a;
    bool closed =
        (low == 0 || close_range(0, static_cast<unsigned>(low) - 1, 0) == 0) &&
        (high == low + 1 || close_range(static_cast<unsigned>(low) + 1, static_cast<unsigned>(high) - 1, 0) == 0) &&
        close_range(static_cast<unsigned>(high) + 1, ~0U, 0) == 0;
    for (int fd = 0; !closed && fd < 1024; fd++)
        if (fd != a && fd != b)
            close(fd);
}

} // namespace

void Stats::setUp(const char *file, const char *szLogRoot, bool mayBeMade)
{
    file_ = file;
    const char *slash = strrchr(file, '/');
    size_t dirLen = slash ? static_cast<size_t>(slash - file) + 1 : 0;
    size_t tempSize = strlen(file) + 32;
    size_t labelSize = 2 * strlen(szLogRoot) + 16;
    temporary_ = static_cast<char *>(malloc(tempSize));
    label_ = static_cast<char *>(malloc(labelSize));
    if (!temporary_ || !label_) {
        say("--stats: %s", strerror(errno));
        end(Usage);
    }
    // Beside FILE, so that the rename stays in one file system, and a name
    // the collector's *.prom does not take up half written. A fixed one:
    // one left by a crash is simply replaced.
    snprintf(temporary_, tempSize, "%.*s.%s.logcycle-tmp", static_cast<int>(dirLen), file, file + dirLen);
    // Below the template's directory nothing on the way is followed.
    dir_.setUp(file, beneathLen(file, szLogRoot));
    // A label value escapes the backslash, the double quote and the newline.
    char *p = label_ + snprintf(label_, labelSize, "template=\"");
    for (const char *s = szLogRoot; *s; s++) {
        if (*s == '\\' || *s == '"' || *s == '\n')
            *p++ = '\\';
        *p++ = *s == '\n' ? 'n' : *s;
    }
    *p++ = '"';
    *p = '\0';
    started_ = static_cast<long long>(time(nullptr));
    tally_.setUp(file, label_, started_);

    // An ignored SIGCHLD left by the parent would have the kernel reap the
    // writers before their status could be read.
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);
    sa.sa_handler = HUPhandler;
    sigaction(SIGHUP, &sa, nullptr);

    inUse = this;
    atexit(lastAtExit);
    startWriter();
    // There from the start, zeros and all, unless its directory is yet to be made.
    if (mayBeMade && !dirThere()) {
        owed_ = Owed::AtFirstOpen;
        return;
    }
    write();
}

bool Stats::dirThere() const
{
    const char *leaf;
    char notMade[8];
    int dir = dir_.parent(file_, leaf, nullptr, notMade, sizeof notMade);
    Beneath::done(dir);
    return dir >= 0;
}

void Stats::retired(Retired why)
{
    retired_[static_cast<int>(why)]++;
    write();
}

void Stats::failed(Failure kind)
{
    failures_[static_cast<int>(kind)]++;
    write();
}

void Stats::stored(const char *p, size_t n)
{
    stored_ += n;
    lastWrite_ = now_;
    records_ += newlines(p, n);
}

void Stats::commandsMoved()
{
    if (!(commands == shown_))
        write();
}

void Stats::tend()
{
    // The writer's reports only tell of failures: taken once a second of
    // the loop's clock here, not at every read.
    if (now_ != reportsAt_) {
        reportsAt_ = now_;
        takeReports();
    }
    if (owed_ == Owed::Retry || gotHUP)
        write();
}

bool Stats::hungUp()
{
    return gotHUP != 0;
}

bool Stats::hangUp()
{
    if (!gotHUP)
        return false;
    write();
    return true;
}

int Stats::watch(int fd, int &ms) const
{
    if (owed_ != Owed::Retry)
        return fd;
    if (fd < 0 && fromWriter_ >= 0)
        return fromWriter_;
    if (ms < 0 || ms > 20)
        ms = 20;
    return fd;
}

// The snapshot goes at once; one that finds the pipe full (a writer held up
// for hundreds of snapshots) waits for room, which the writer's next report
// announces. None goes before the first open makes FILE's directory.
void Stats::write()
{
    gotHUP = 0;
    if (owed_ == Owed::AtFirstOpen)
        return;
    takeReports();
    owed_ = send(false) ? Owed::Nothing : Owed::Retry;
}

// False when the pipe has no room for the snapshot; a writer that has gone
// is replaced.
bool Stats::send(bool last)
{
    Snapshot s = {};
    s.readBytes = readBytes_;
    s.readChunks = readChunks_;
    s.stored = stored_;
    s.opened = opened_;
    memcpy(s.retired, retired_, sizeof s.retired);
    memcpy(s.failures, failures_, sizeof s.failures);
    s.held = held_;
    s.heldPeak = heldPeak_;
    s.lastWrite = static_cast<unsigned long long>(lastWrite_);
    s.records = records_;
    s.dropped = dropped_;
    s.commands = commands;
    shown_ = commands;
    s.syslogDropped = syslogDropped();
    s.last = last;
    for (int tries = 0; tries < 3; tries++) {
        if (toWriter_ < 0 && !startWriter())
            return true; // told; the next write tries again
        ssize_t n = ::write(toWriter_, &s, sizeof s);
        if (n == static_cast<ssize_t>(sizeof s))
            return true;
        if (n < 0 && errno == EAGAIN)
            return false;
        if (n < 0 && errno == EINTR)
            continue;
        // Gone (EPIPE): whatever ended it, a fresh writer takes the snapshot.
        close(toWriter_);
        toWriter_ = -1;
        if (!awaitWriter(LastWait / 10))
            closeWriter();
    }
    return true;
}

bool Stats::startWriter()
{
    int down[2];
    int up[2];
    pid_t pid = -1;
    if (pipe2(down, O_CLOEXEC | O_NONBLOCK) == 0) {
        if (pipe2(up, O_CLOEXEC | O_NONBLOCK) == 0) {
            pid = fork();
            if (pid == 0)
                serve(down[0], up[1]);
            close(up[1]);
            if (pid < 0)
                close(up[0]);
        }
        close(down[0]);
        if (pid < 0)
            close(down[1]);
    }
    if (pid < 0) {
        if (!told_)
            say("--stats: cannot start the writer of %s: %s", file_, strerror(errno));
        told_ = true;
        return false;
    }
    pid_ = pid;
    // Not yet reaped, so the pid cannot have been reused: the pidfd is its.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    toWriter_ = down[1];
    fromWriter_ = up[0];
    return true;
}

// Tells a failure to write FILE, once until a write works again.
void Stats::takeReports()
{
    int got[64]; // what the writer reports of each write: 0, stored, or errno's value (negative: of the record)
    ssize_t n;
    while (fromWriter_ >= 0 && (n = ::read(fromWriter_, got, sizeof got)) >= static_cast<ssize_t>(sizeof *got)) {
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof *got; i++) {
            if (got[i] < 0) {
                if (!toldUnkept_)
                    Tally::tell(tally_.path(), file_, -got[i]);
                toldUnkept_ = true;
                continue;
            }
            if (got[i] != 0 && !told_)
                say("--stats: cannot write %s: %s", file_, strerror(got[i]));
            told_ = got[i] != 0;
        }
    }
}

// Whether the writer has ended; its reports are taken, and an end by a
// signal told.
bool Stats::reap()
{
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == 0 || (got < 0 && errno == EINTR))
        return false;
    takeReports();
    if (got > 0 && WIFSIGNALED(status) && !told_) {
        say("--stats: cannot write %s: %s", file_, strsignal(WTERMSIG(status)));
        told_ = true;
    }
    closeWriter();
    return true;
}

void Stats::closeWriter()
{
    closeOwn(toWriter_);
    closeOwn(fromWriter_);
    closeOwn(pidfd_);
    pid_ = -1;
}

// Within ms milliseconds; false if the writer still runs.
bool Stats::awaitWriter(int ms)
{
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    while (pid_ >= 0 && !reap()) {
        long long left = ms - msSince(t0);
        if (left <= 0)
            return false;
        struct pollfd pfd = {pidfd_, POLLIN, 0};
        poll(&pfd, 1, pidfd_ >= 0 ? static_cast<int>(left) : 10);
    }
    return true;
}

// The last snapshot, once the pipe has room for it, ends the writer once
// it is stored.
void Stats::last()
{
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    takeReports();
    while (!send(true)) {
        long long left = LastWait - msSince(t0);
        if (left <= 0)
            return;
        struct pollfd pfd = {fromWriter_, POLLIN, 0};
        poll(&pfd, 1, static_cast<int>(left));
        takeReports();
    }
    awaitWriter(LastWait);
}

// Takes every snapshot that waits and stores the newest, until the loop
// sends its last or goes.
void Stats::serve(int in, int out)
{
    // Hangups and SIGUSR1 are the loop's, which sends what they ask for.
    signal(SIGHUP, SIG_IGN);
    signal(SIGUSR1, SIG_IGN);
    closeAllBut(in, out);
    Snapshot got[16];
    Snapshot newest = {};
    bool unstored = false;
    struct timespec written = {};
    bool everWritten = false;
    for (;;) {
        ssize_t n = ::read(in, got, sizeof got);
        if (n >= static_cast<ssize_t>(sizeof *got)) {
            newest = got[static_cast<size_t>(n) / sizeof *got - 1];
            unstored = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        bool gone = n >= 0 || errno != EAGAIN;
        // A loop gone without its last snapshot (killed) holds nothing any more.
        if (gone && !newest.last && newest.held != 0) {
            newest.last = true;
            unstored = true;
        }
        struct pollfd pfd = {in, POLLIN, 0};
        // A burst of snapshots (a file cut by size every millisecond) is
        // one write: what comes within BurstMs of a write waits for the
        // newest of it. Each write makes a file, which costs more than the
        // copy of the chunks between.
        long long since = everWritten ? msSince(written) : BurstMs;
        if (unstored && !gone && !newest.last && since < BurstMs) {
            poll(&pfd, 1, static_cast<int>(BurstMs - since));
            continue;
        }
        if (unstored) {
            int reports[2];
            size_t count = writeFile(newest, reports);
            clock_gettime(CLOCK_MONOTONIC, &written);
            everWritten = true;
            ssize_t told = ::write(out, reports, count * sizeof *reports);
            (void)told; // a full pipe: the loop has stopped reading
            unstored = false;
        }
        if (gone || newest.last)
            _exit(0);
        poll(&pfd, 1, -1);
    }
}

// What to report: -errno's value when the loggers' record could not be
// had (FILE then counts this logger alone), and 0 or errno's value for
// FILE. How many reports there are.
size_t Stats::writeFile(const Snapshot &own, int *reports)
{
    // Never through a link, never into a file that is there.
    const char *leaf;
    char notMade[8];
    int dir = dir_.parent(file_, leaf, nullptr, notMade, sizeof notMade);
    const char *slash = strrchr(temporary_, '/');
    const char *temporary = slash ? slash + 1 : temporary_;
    if (dir < 0) {
        reports[0] = errno;
        return 1;
    }
    Snapshot s;
    long long began;
    size_t count = 0;
    if (int unkept = tally_.add(dir, own, s, began))
        reports[count++] = -unkept;
    int fd = createTemporary(dir, temporary, 0644);
    if (fd < 0) {
        reports[count++] = errno;
        tally_.done();
        Beneath::done(dir);
        return count;
    }
    Text t(fd);
    const char *l = label_;
    one(t, "logcycle_read_bytes_total", "counter", "Bytes read from standard input.", l, s.readBytes);
    one(t, "logcycle_read_chunks_total", "counter", "Reads from standard input that brought data.", l, s.readChunks);
    one(t, "logcycle_stored_bytes_total", "counter", "Bytes written to the log files.", l, s.stored);
    one(t, "logcycle_stored_records_total", "counter", "Records (newlines) written to the log files.", l, s.records);
    one(t, "logcycle_files_opened_total", "counter", "Log files opened.", l, s.opened);
    family(t, "logcycle_files_retired_total", "counter",
           "Log files closed for good, by reason: the period ran out, the day changed, a read was interrupted, "
           "--size cut it, --reopen found it gone from its name.");
    const char *reasons[] = {",reason=\"period\"", ",reason=\"day\"", ",reason=\"interrupted\"", ",reason=\"size\"",
                             ",reason=\"reopen\""};
    for (int i = 0; i < 5; i++)
        sample(t, "logcycle_files_retired_total", l, reasons[i], s.retired[i]);
    one(t, "logcycle_held_bytes", "gauge", "Bytes held in memory under --retry, waiting to be written.", l, s.held);
    one(t, "logcycle_held_peak_bytes", "gauge", "The most bytes held at once under --retry since the start.", l,
        s.heldPeak);
    one(t, "logcycle_dropped_bytes_total", "counter",
        "Bytes held under --retry and dropped, as nothing could be written by the end.", l, s.dropped);
    one(t, "logcycle_last_write_timestamp_seconds", "gauge",
        "When a write to a log file last succeeded, in seconds since the epoch (0: none yet).", l, s.lastWrite);
    family(t, "logcycle_failures_total", "counter", "Failures to open, write or close a log file, by kind.");
    const char *kinds[] = {",kind=\"open\"", ",kind=\"write\"", ",kind=\"close\""};
    for (int i = 0; i < 3; i++)
        sample(t, "logcycle_failures_total", l, kinds[i], s.failures[i]);
    one(t, "logcycle_retire_commands_run_total", "counter", "--on-retire commands started.", l, s.commands.run);
    one(t, "logcycle_retire_commands_failed_total", "counter",
        "--on-retire commands that could not start, ended with a status other than 0 or were killed.", l,
        s.commands.failed);
    one(t, "logcycle_retire_commands_skipped_total", "counter",
        "Retired files whose --on-retire command was never run.", l, s.commands.skipped);
    one(t, "logcycle_retire_commands_timed_out_total", "counter", "--on-retire commands stopped for taking too long.",
        l, s.commands.timedOut);
    one(t, "logcycle_housekeeping_delayed_total", "counter",
        "Passes of the limits or changes of --link put off because another process held the directory's lock.", l,
        s.commands.housekeepingDelayed);
    one(t, "logcycle_syslog_dropped_total", "counter", "Messages for syslog dropped because it did not take them.", l,
        s.syslogDropped);
    one(t, "logcycle_start_time_seconds", "gauge",
        "When the first logger whose counts these carry on started, in seconds since the epoch.", l,
        static_cast<unsigned long long>(began));
    int error = t.flush();
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && renameat(dir, temporary, dir, leaf) != 0)
        error = errno;
    tally_.done();
    Beneath::done(dir);
    reports[count++] = error;
    return count;
}
