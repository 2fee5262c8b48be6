// SPDX-License-Identifier: BSD-2-Clause
#include "stats.h"

#include "beneath.h"

#include "message.h"

#include <cerrno>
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

[[noreturn]] void leave(int error)
{
    _exit(error > 0 && error < 256 ? error : EIO);
}

} // namespace

void Stats::setUp(const char *file, const char *szLogRoot)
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
    write(); // there from the start, zeros and all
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

void Stats::tend()
{
    if (pid_ >= 0 && reap() && pending_)
        write();
    if (gotHUP)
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
    if (!pending_)
        return fd;
    if (fd < 0 && pidfd_ >= 0)
        return pidfd_;
    if (ms < 0 || ms > 20)
        ms = 20;
    return fd;
}

// One writer at a time: a write asked for while one runs waits for it.
void Stats::write()
{
    gotHUP = 0;
    if (pid_ >= 0 && !reap()) {
        pending_ = true;
        return;
    }
    pending_ = false;
    // The child takes the counters as they are now; the loop goes on at once.
    pid_t pid = fork();
    if (pid == 0)
        writeFile();
    if (pid < 0) {
        if (!told_)
            say("--stats: cannot start the writer of %s: %s", file_, strerror(errno));
        told_ = true;
        return;
    }
    pid_ = pid;
    // Not yet reaped, so the pid cannot have been reused: the pidfd is its.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Whether the writer has ended; tells a failure, once until a write works again.
bool Stats::reap()
{
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == 0 || (got < 0 && errno == EINTR))
        return false;
    bool ok = got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok && !told_) {
        int error = got < 0 ? errno : WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
        say("--stats: cannot write %s: %s", file_, strerror(error));
    }
    told_ = !ok;
    if (pidfd_ >= 0)
        close(pidfd_);
    pid_ = -1;
    pidfd_ = -1;
    return true;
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

void Stats::last()
{
    // A writer stalled that long would rename an older count over the last.
    if (!awaitWriter(LastWait))
        return;
    write();
    awaitWriter(LastWait);
}

void Stats::writeFile() const
{
    // Never through a link, never into a file that is there.
    const char *leaf;
    char notMade[8];
    int dir = dir_.parent(file_, leaf, nullptr, notMade, sizeof notMade);
    const char *slash = strrchr(temporary_, '/');
    const char *temporary = slash ? slash + 1 : temporary_;
    int fd = dir >= 0 ? createTemporary(dir, temporary, 0644) : -1;
    if (fd < 0)
        leave(errno);
    Text t(fd);
    const char *l = label_;
    one(t, "logcycle_read_bytes_total", "counter", "Bytes read from standard input.", l, readBytes_);
    one(t, "logcycle_read_chunks_total", "counter", "Reads from standard input that brought data.", l, readChunks_);
    one(t, "logcycle_stored_bytes_total", "counter", "Bytes written to the log files.", l, stored_);
    one(t, "logcycle_files_opened_total", "counter", "Log files opened.", l, opened_);
    family(t, "logcycle_files_retired_total", "counter",
           "Log files closed for good, by reason: the period ran out, the day changed, a read was interrupted, "
           "--size cut it, --reopen found it gone from its name.");
    const char *reasons[] = {",reason=\"period\"", ",reason=\"day\"", ",reason=\"interrupted\"", ",reason=\"size\"",
                             ",reason=\"reopen\""};
    for (int i = 0; i < 5; i++)
        sample(t, "logcycle_files_retired_total", l, reasons[i], retired_[i]);
    one(t, "logcycle_held_bytes", "gauge", "Bytes held in memory under --retry, waiting to be written.", l, held_);
    one(t, "logcycle_held_peak_bytes", "gauge", "The most bytes held at once under --retry since the start.", l,
        heldPeak_);
    one(t, "logcycle_last_write_timestamp_seconds", "gauge",
        "When a write to a log file last succeeded, in seconds since the epoch (0: none yet).", l,
        static_cast<unsigned long long>(lastWrite_));
    family(t, "logcycle_failures_total", "counter", "Failures to open, write or close a log file, by kind.");
    const char *kinds[] = {",kind=\"open\"", ",kind=\"write\"", ",kind=\"close\""};
    for (int i = 0; i < 3; i++)
        sample(t, "logcycle_failures_total", l, kinds[i], failures_[i]);
    one(t, "logcycle_retire_commands_run_total", "counter", "--on-retire commands started.", l, commands.run);
    one(t, "logcycle_retire_commands_failed_total", "counter",
        "--on-retire commands that could not start, ended with a status other than 0 or were killed.", l,
        commands.failed);
    one(t, "logcycle_retire_commands_skipped_total", "counter",
        "Retired files whose --on-retire command was never run.", l, commands.skipped);
    one(t, "logcycle_retire_commands_timed_out_total", "counter", "--on-retire commands stopped for taking too long.",
        l, commands.timedOut);
    one(t, "logcycle_syslog_dropped_total", "counter", "Messages for syslog dropped because it did not take them.", l,
        syslogDropped());
    one(t, "logcycle_start_time_seconds", "gauge", "When logcycle started, in seconds since the epoch.", l,
        static_cast<unsigned long long>(started_));
    int error = t.flush();
    if (error != 0)
        leave(error);
    if (close(fd) != 0)
        leave(errno);
    if (renameat(dir, temporary, dir, leaf) != 0)
        leave(errno);
    _exit(0);
}
