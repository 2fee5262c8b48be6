// SPDX-License-Identifier: BSD-2-Clause
#include "retire.h"

#include "beneath.h"

#include "input.h"
#include "message.h"
#include "names.h"
#include "plain.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A failed command is tried again this many seconds after each failure,
// then given up.
constexpr int RetryAfter[] = {2, 10, 60, 300, 1800};
constexpr int Tries = sizeof RetryAfter / sizeof RetryAfter[0];
// After SIGTERM, a command that outlasted --retire-timeout gets this long
// before SIGKILL.
constexpr double KillAfter = 5;
// --max-age applies at least this often while no file is retired.
constexpr time_t IdleLimits = 3600;
// The limits' child ends with these when it could not finish: another
// process holds the directory's lock (tried again this often, in s), or a
// file it drops (tried again after 1, 2, 4, 8 and 16 s).
constexpr int LimitsBusyStatus = 10;
constexpr int LimitsLeftStatus = 11;
// Added to a status: the pass told that only strangers hold the lock.
constexpr int LimitsToldStrangers = 64;
constexpr double LimitsBusyRetry = 0.25;
constexpr int LimitsLeftTries = 5;

// The one set up, for the names an exit owes.
Retirement *inUse = nullptr;

double monotonic()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void dropAtExit()
{
    if (inUse)
        inUse->drop();
}

// The directory a name lies in, as an open descriptor.
int openDirOf(const char *name)
{
    char dir[1040];
    const char *slash = strrchr(name, '/');
    if (!slash)
        return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    snprintf(dir, sizeof dir, "%.*s", slash == name ? 1 : static_cast<int>(slash - name), name);
    return open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void syncPath(const char *path)
{
    // Not waiting for a writer, should the log be a FIFO.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// A retired file and its directory entry on disk; with `all`, its whole
// file system first.
void syncWithDir(const char *name, bool all)
{
    syncPath(name);
    int dir = openDirOf(name);
    if (dir < 0)
        return;
    if (all)
        syncfs(dir);
    fsync(dir);
    close(dir);
}

// In a forked child: every disposition back to the default (SIGPIPE,
// which we ignore, among them; also the C library's internal signals, which
// its own sigaction refuses and its posix_spawn leaves ignored), no signal
// blocked, /dev/null as input, our standard error as output, nothing else
// open but the file's lock, which the command holds until it ends.
void resetChild(int lockFd)
{
    // Not a logger: the name tells it from one, in ps and to a supervisor.
    prctl(PR_SET_NAME, "logcycle-sync");
    // A zeroed kernel sigaction is SIG_DFL with no flags on every layout.
    unsigned long zero[8] = {};
    for (int sig = 1; sig < _NSIG; sig++)
        syscall(SYS_rt_sigaction, sig, zero, nullptr, (_NSIG - 1) / 8);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Room first: under a low limit of descriptors the parent may have used
    // them all.
    int first = 3;
    if (lockFd >= 0 && (lockFd == 3 || dup2(lockFd, 3) == 3))
        first = 4;
    if (close_range(static_cast<unsigned>(first), ~0U, 0) != 0)
        for (int fd = first; fd < 1024; fd++)
            close(fd);
    int nNull = open("/dev/null", O_RDONLY);
    if (nNull < 0 || (nNull != 0 && dup2(nNull, 0) != 0) || dup2(2, 1) != 1)
        _exit(127);
    if (nNull != 0)
        close(nNull);
}

bool olderThan(const timespec &a, const timespec &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// A command that a crash, a power cut or a failure cut short may have left
// its product beside the file (FILE.gz, empty or half written, with FILE
// still there), and a compressor refuses to overwrite it: that goes before
// it runs again. Only a product no older than the file, so made from it, of
// this user's, found in the file's directory as `below` reaches it, never
// through a link.
void removeCutShort(const Beneath &below, const char *name)
{
    const char *leaf;
    char failed[8];
    int dir = below.parent(name, leaf, nullptr, failed, sizeof failed);
    struct stat file;
    if (dir < 0 || fstatat(dir, leaf, &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode)) {
        Beneath::done(dir);
        return;
    }
    for (const char *const *sfx = compressionSuffixes; *sfx; sfx++) {
        char product[1048];
        struct stat st;
        snprintf(product, sizeof product, "%s%s", leaf, *sfx);
        if (fstatat(dir, product, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            !olderThan(st.st_mtim, file.st_mtim))
            unlinkat(dir, product, 0);
    }
    Beneath::done(dir);
}

// In the child: the retired file, its directory entry and the journal on
// disk, then the command, if any, as /bin/sh -c CMD logcycle FILE.
[[noreturn]] void handOff(const char *command, const char *name, const char *journal, int lockFd, bool ownGroup,
                          bool again, const Beneath &below)
{
    resetChild(lockFd);
    if (ownGroup)
        setpgid(0, 0);
    if (command && again)
        removeCutShort(below, name);
    syncWithDir(name, false);
    if (journal)
        syncPath(journal);
    if (!command)
        _exit(0);
    const char *argv[] = {"/bin/sh", "-c", command, "logcycle", name, nullptr};
    execv("/bin/sh", const_cast<char *const *>(argv));
    _exit(127);
}

// In the child: retired files, their directories, on disk; with `all`, the
// whole file system of the first (more were retired than the list holds);
// then the journal, if any, that says they are owed.
void syncEach(const char (*names)[1040], size_t stride, size_t count, bool all)
{
    for (size_t i = 0; names && i < count; i++) {
        const char *name = *reinterpret_cast<const char(*)[1040]>(reinterpret_cast<const char *>(names) + i * stride);
        syncWithDir(name, all && i == 0);
    }
}

[[noreturn]] void syncRetired(const char (*names)[1040], size_t stride, size_t count, bool all, const char *journal)
{
    resetChild(-1);
    syncEach(names, stride, count, all);
    if (journal)
        syncPath(journal);
    _exit(0);
}

// In the child: what the command made is on disk before it counts as done.
// syncfs does not reach every file system (FUSE gets no request for it), so
// the file's own products (FILE.gz, FILE.zst: its name, a dot, not just a
// part's number) are synced one by one too, and the directory after them.
[[noreturn]] void syncMade(const char *name)
{
    resetChild(-1);
    int dir = openDirOf(name);
    if (dir < 0)
        _exit(0);
    syncfs(dir);
    const char *slash = strrchr(name, '/');
    const char *base = slash ? slash + 1 : name;
    size_t len = strlen(base);
    if (DIR *entries = fdopendir(dup(dir))) {
        while (const dirent *e = readdir(entries)) {
            const char *rest = e->d_name + len;
            if (strncmp(e->d_name, base, len) != 0 || rest[0] != '.' || rest[strspn(rest + 1, "0123456789") + 1] == 0)
                continue;
            int fd = openat(dir, e->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                fsync(fd);
                close(fd);
            }
        }
        closedir(entries);
    }
    fsync(dir);
    _exit(0);
}

} // namespace

bool namesItsFile(const char *command)
{
    return strstr(command, "$1") || strstr(command, "$@") || strstr(command, "${1");
}

PLAIN_ROAD void Retirement::setUp(const Options &opt, const char *szLogRoot)
{
    onRetire_ = opt.onRetire;
    timeoutSeconds_ = opt.retireTimeout;
    lazy_ = !(Limits::given(opt) && limits_.setUp(opt, szLogRoot)) && !onRetire_;
    // An ignored SIGCHLD (or SA_NOCLDWAIT) left by the parent would have
    // the kernel reap the children before their status could be read.
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);
    if (onRetire_)
        setUpHandOff(szLogRoot);
}

void Retirement::setUpHandOff(const char *szLogRoot)
{
    // The file is the command's $1: one that never names it runs on nothing
    // (a compressor then reads its standard input, /dev/null).
    if (!namesItsFile(onRetire_))
        say("warning: --on-retire: the command never names its file ($1, $@ or ${1}): %s", onRetire_);
    inUse = this;
    atexit(dropAtExit);
    below_.setUpTemplate(szLogRoot);
    journal_.open(szLogRoot);
    for (size_t i = 0; i < journal_.owed(); i++)
        enqueue(journal_.owedName(i), true);
    // The file the run before left open is handed off once its period is over.
    if (journal_.lastOpen() && journal_.lastOpenEnd() <= time(nullptr))
        enqueue(journal_.lastOpen(), false);
}

PLAIN_ROAD void Retirement::enqueue(const char *name, bool recorded, const FileId *id)
{
    if (!queue_) {
        queue_ = static_cast<Entry *>(malloc(RetireQueueBound * sizeof(Entry)));
        if (!queue_) {
            sayFatal("cannot hand off %s: %s", name, strerror(errno));
            return;
        }
    }
    if (queued_ >= RetireQueueBound) {
        if (onRetire_)
            say("--on-retire: %zu files already wait, skipped the command for %s", queued_, name);
        if (counts_ && onRetire_)
            counts_->skipped++;
        overflow_ = true;
        return;
    }
    Entry &e = queue_[queued_++];
    snprintf(e.name, sizeof e.name, "%s", name);
    e.due = 0;
    e.tries = 0;
    e.journal = recorded;
    e.again = recorded; // owed by an earlier run
    e.other = false;
    e.lock = -1;
    e.id = id ? *id : FileId{};
    struct stat st;
    if (!e.id.known && lstat(name, &st) == 0 && S_ISREG(st.st_mode))
        e.id = {st.st_dev, st.st_ino, true};
    if (onRetire_ && !recorded) {
        journal_.retired(name);
        e.journal = true;
    }
}

// Never touched by the limits: the files a command has yet to see, the
// file the run before left open among them until the first open takes it up.
bool Retirement::held(const char *path) const
{
    if (handing() && strcmp(path, running_.name) == 0)
        return true;
    const char *left = firstOpened_ ? nullptr : journal_.lastOpen();
    if (left && strcmp(path, left) == 0)
        return true;
    if (journal_.owes(path))
        return true;
    for (size_t i = 0; i < queued_; i++)
        if (strcmp(path, queue_[i].name) == 0)
            return true;
    return false;
}

bool Retirement::heldBy(const char *path, const void *by)
{
    return static_cast<const Retirement *>(by)->held(path);
}

// A pass is owed; it runs in a child of its own once no other runs.
PLAIN_ROAD void Retirement::applyLimits(const char *current)
{
    if (!limits_.any())
        return;
    limitsOwed_ = true;
    limitsDue_ = 0;
    limitsLeftTries_ = 0;
    startLimits(current);
}

void Retirement::startLimits(const char *current)
{
    // No command: what was retired since the last pass began is synced by
    // the next, which is then owed at once.
    if (!onRetire_ && queued_ > 0) {
        limitsOwed_ = true;
        limitsDue_ = 0;
        limitsLeftTries_ = 0;
    }
    if (!limitsOwed_ || pid_ >= 0 || monotonic() < limitsDue_)
        return;
    // What this process writes or retires while the child scans is newer
    // than anything it had when the child began: left alone.
    struct stat open;
    bool haveOpen = current && stat(current, &open) == 0;
    timespec since = haveOpen ? open.st_mtim : timespec{0, 0};
    bool haveSince = haveOpen;
    for (size_t i = 0; i < queued_; i++) {
        struct stat st;
        if (stat(queue_[i].name, &st) == 0 && (!haveSince || olderThan(since, st.st_mtim))) {
            since = st.st_mtim;
            haveSince = true;
        }
    }
    limitsOwed_ = false;
    limitsAt_ = time(nullptr);
    pid_t pid = fork();
    if (pid <= 0) {
        // A child that cannot be had leaves the pass to the loop, as it is.
        if (pid == 0) {
            resetChild(-1);
            prctl(PR_SET_NAME, "logcycle-limits");
            // With no command, what was retired meanwhile goes to disk here,
            // before the pass: one child for both, not two for each file.
            // Synced, it is the pass's to count like any other.
            if (!onRetire_ && queued_ > 0) {
                syncEach(&queue_[0].name, sizeof(Entry), queued_, overflow_);
                queued_ = 0;
            }
        }
        // What every instance owes now, from the journal they share: a
        // file another has retired and not yet handed off is not deleted.
        journal_.rereadOwed();
        Limits::Outcome outcome = limits_.apply(haveOpen ? &open : nullptr, haveSince ? &since : nullptr, heldBy, this);
        int code = outcome == Limits::Busy ? LimitsBusyStatus : outcome == Limits::Left ? LimitsLeftStatus : 0;
        if (pid == 0 && limits_.lockToldStrangers())
            code |= LimitsToldStrangers;
        if (pid == 0)
            _exit(code);
        limitsEnded(code);
        return;
    }
    if (!onRetire_) {
        queued_ = 0;
        overflow_ = false;
    }
    pid_ = pid;
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    phase_ = Phase::Limits;
    started_ = monotonic();
    terminated_ = 0;
}

// The limits' child ended: a pass that could not finish is owed again.
void Retirement::limitsEnded(int code)
{
    if (code >= 0 && (code & LimitsToldStrangers)) {
        limits_.markLockToldStrangers();
        code &= ~LimitsToldStrangers;
    }
    if (code == LimitsBusyStatus) {
        if (counts_ && !limitsWait_.waiting())
            counts_->housekeepingDelayed++;
        if (limitsWait_.busy())
            say("%s: another process holds the lock on %s; the limits wait for it", limits_.name(),
                limits_.lockedDir());
        limitsOwed_ = true;
        limitsDue_ = monotonic() + LimitsBusyRetry;
        return;
    }
    if (limitsWait_.ended())
        say("%s: the lock on %s was let go; the limits apply", limits_.name(), limits_.lockedDir());
    if (code == LimitsLeftStatus && !limitsOwed_ && limitsLeftTries_ < LimitsLeftTries) {
        limitsOwed_ = true;
        limitsDue_ = monotonic() + (1 << limitsLeftTries_++);
    } else if (code != 0 && code != LimitsLeftStatus) {
        say("%s: the pass over the files ended with status %d", limits_.name(), code);
    }
}

// Forks the child for the entry: the sync and the command. False when it
// cannot run now (its file is held by a command an earlier run left, or is
// gone); the entry is then dealt with here.
bool Retirement::start(const Entry &e)
{
    running_ = e;
    // The command holds the file's lock while it runs, and this process
    // until the file is marked handed off. One held elsewhere (another
    // instance writes it or hands it off, a command a killed run left runs
    // on) is looked at again shortly.
    if (running_.lock < 0) {
        Claim how;
        running_.lock = claim(e.name, how);
        if (how == Claim::Gone) {
            handled(true, nullptr); // handed off elsewhere, all but the record
            return false;
        }
        if (how == Claim::Foreign) {
            say("%s is not a file of logcycle's own (replaced since it was retired): not handed off", e.name);
            handled(true, nullptr);
            return false;
        }
        struct stat st;
        if (running_.lock >= 0 && e.id.known && fstat(running_.lock, &st) == 0 &&
            (st.st_dev != e.id.dev || st.st_ino != e.id.ino)) {
            // Another file has taken the name since: not ours to hand off.
            close(running_.lock);
            running_.lock = -1;
            say("--on-retire: %s is no longer the file that was retired; its command is not run", e.name);
            if (counts_)
                counts_->skipped++;
            handled(true, nullptr);
            return false;
        }
        if (how == Claim::Held) {
            if (queued_ < RetireQueueBound) {
                queue_[queued_] = e;
                queue_[queued_].due = monotonic() + RetireHeldRetry;
                queue_[queued_++].other = true;
            }
            return false;
        }
    }
    if (onRetire_ && running_.lock >= 0 && handedOff(running_.lock)) {
        handled(true, nullptr); // by another instance, or a run before
        return false;
    }
    running_.other = false;
    pid_t pid = fork();
    if (pid == 0)
        handOff(onRetire_, e.name, journal_.path(), running_.lock, timeoutSeconds_ > 0, e.again, below_);
    if (pid < 0) {
        say("--on-retire: cannot run the command for %s: %s", e.name, strerror(errno));
        if (counts_)
            counts_->failed++;
        handled(false, nullptr);
        return false;
    }
    pid_ = pid;
    if (counts_ && onRetire_)
        counts_->run++;
    // Not yet reaped, so the pid cannot have been reused: the pidfd is its.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    phase_ = Phase::Handing;
    started_ = monotonic();
    terminated_ = 0;
    return true;
}

// The running entry is done with: handed off, or failed (`why` says how,
// or null when it was said already). A failure is tried again on the
// schedule, then given up.
void Retirement::handled(bool ok, const char *why)
{
    if (ok || !onRetire_) {
        if (running_.journal)
            journal_.handed(running_.name);
        release(running_, ok && onRetire_);
        return;
    }
    Entry e = running_;
    // Said once, at the first failure.
    if (e.tries == 0 && why)
        say("--on-retire: the command for %s %s; it is tried again 2 s, 10 s, 1 min, 5 min and 30 min after", e.name,
            why);
    if (e.tries >= Tries) {
        say("--on-retire: gave up on %s after %d tries", e.name, Tries + 1);
        if (e.journal)
            journal_.handed(e.name);
        release(e, true); // no other instance tries it again either
        return;
    }
    e.due = monotonic() + RetryAfter[e.tries];
    e.tries++;
    e.again = true;
    if (queued_ < RetireQueueBound && queue_)
        queue_[queued_++] = e;
    else
        release(e, false);
}

// Lets go of the entry's file: marked first when it has been handed off, so
// that no instance that takes it up afterwards hands it off again.
void Retirement::release(Entry &e, bool handedOff)
{
    if (e.lock < 0)
        return;
    if (handedOff)
        markHandedOff(e.lock);
    close(e.lock);
    e.lock = -1;
}

// Whether the running child has ended; then what it meant.
PLAIN_ROAD bool Retirement::reaped()
{
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == 0 || (got < 0 && errno == EINTR))
        return false;
    if (pidfd_ >= 0)
        close(pidfd_);
    pid_ = -1;
    pidfd_ = -1;
    if (lazy_)
        return true;
    if (phase_ == Phase::Limits) {
        limitsEnded(got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return true;
    }
    char why[160];
    bool ok = got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (counts_ && onRetire_ && phase_ == Phase::Handing && !ok)
        (terminated_ > 0 ? counts_->timedOut : counts_->failed)++;
    if (got < 0)
        snprintf(why, sizeof why, "was lost: %s", strerror(errno));
    else if (terminated_ > 0)
        snprintf(why, sizeof why, "ran longer than --retire-timeout=%lld and was ended", timeoutSeconds_);
    else if (WIFSIGNALED(status))
        snprintf(why, sizeof why, "was killed by signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
    else
        snprintf(why, sizeof why, "ended with status %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    if (ok && onRetire_ && phase_ == Phase::Handing) {
        // What the command made goes to disk before it counts as done.
        pid_t pid = fork();
        if (pid == 0)
            syncMade(running_.name);
        if (pid > 0) {
            pid_ = pid;
            pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            phase_ = Phase::Syncing;
            return true;
        }
    }
    handled(ok || phase_ == Phase::Syncing, ok ? nullptr : why);
    return true;
}

// No command and no limit: every file retired meanwhile is synced by one
// child, which nothing waits for.
PLAIN_ROAD void Retirement::startSync()
{
    if (queued_ == 0)
        return;
    pid_t pid = fork();
    if (pid == 0)
        syncRetired(&queue_[0].name, sizeof(Entry), queued_, overflow_, nullptr);
    if (pid < 0)
        return; // tried again at the next retirement
    pid_ = pid;
    queued_ = 0;
    overflow_ = false;
}

void Retirement::startNext(const char *current)
{
    double now = monotonic();
    for (size_t i = 0; pid_ < 0 && i < queued_;) {
        if (queue_[i].due > now) {
            i++;
            continue;
        }
        Entry e = queue_[i];
        memmove(&queue_[i], &queue_[i + 1], (--queued_ - i) * sizeof(Entry));
        if (!start(e))
            applyLimits(current); // a file whose command could not start counts as it is
    }
}

PLAIN_ROAD void Retirement::unqueue(const char *name)
{
    size_t kept = 0;
    for (size_t i = 0; i < queued_; i++) {
        if (strcmp(queue_[i].name, name) != 0)
            queue_[kept++] = queue_[i];
        else
            release(queue_[i], false);
    }
    queued_ = kept;
}

// --retire-timeout: SIGTERM to the command's group, then SIGKILL.
PLAIN_ROAD void Retirement::timeOut()
{
    if (pid_ < 0 || phase_ != Phase::Handing || !onRetire_ || timeoutSeconds_ <= 0)
        return;
    double now = monotonic();
    if (terminated_ == 0 && now - started_ >= static_cast<double>(timeoutSeconds_)) {
        kill(-pid_, SIGTERM);
        kill(pid_, SIGTERM);
        terminated_ = now;
    } else if (terminated_ > 0 && now - terminated_ >= KillAfter) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
    }
}

PLAIN_ROAD void Retirement::tend(const char *current)
{
    timeOut();
    while (pid_ >= 0) {
        Phase was = phase_;
        if (!reaped())
            break;
        if (pid_ < 0 && was != Phase::Limits)
            applyLimits(current);
    }
    // The plain copy's retired files are only synced: the rest of the
    // hand-off's code stays unmapped.
    if (!lazy_) {
        startLimits(current);
        startNext(current);
    } else if (pid_ < 0)
        startSync();
    if (pid_ < 0 && limits_.byAge() && time(nullptr) - limitsAt_ >= IdleLimits)
        applyLimits(current);
}

PLAIN_ROAD void Retirement::opened(const char *current, time_t end, const char *retired, const FileId &id)
{
    // A name that comes back is no longer retired: it waits for its next
    // retirement. One whose command runs may lose what is appended now.
    unqueue(current);
    if (onRetire_ && handing() && strcmp(running_.name, current) == 0)
        say("--on-retire: %s is open again while its command runs", current);
    if (!retired && retiredOnTime_) {
        // The file before was retired as its period ended: this one now counts.
        retiredOnTime_ = false;
        applyLimits(current);
    }
    if (!retired && !firstOpened_)
        takeUpLeftOpen(current);
    // The file retired is owed before the next one is recorded open: a
    // run killed between the two records would otherwise leave the journal
    // naming neither, and that file never handed off.
    if (retired)
        enqueue(retired, false, &id);
    if (journal_.full())
        beginJournalAfresh(current, end);
    else
        journal_.opened(current, end);
    // No hand-off starts now to have the journal on disk with the file's
    // opening: a sync of its own does, or a power cut before the next
    // retirement leaves a file that no run hands off.
    if (onRetire_ && !retired)
        syncDetached(nullptr);
    tend(current);
    if (retired)
        syncWaiting(retired);
}

// The run's first open: what the run before left open is retired now,
// unless this run goes on appending to it. Whatever ran before (a limits
// pass after an owed file was found held or gone) leaves this to do.
PLAIN_ROAD void Retirement::takeUpLeftOpen(const char *current)
{
    firstOpened_ = true;
    const char *left = journal_.lastOpen();
    if (left && strcmp(left, current) != 0 && !held(left))
        enqueue(left, false);
    applyLimits(current);
}

// The journal past its bound: begun afresh with what is owed now.
void Retirement::beginJournalAfresh(const char *current, time_t end)
{
    if (!journal_.begin()) {
        journal_.opened(current, end); // begun afresh at a later open
        return;
    }
    for (size_t i = 0; i < queued_; i++)
        journal_.retired(queue_[i].name);
    if (handing())
        journal_.retired(running_.name);
    journal_.opened(current, end);
    journal_.commit();
}

void Retirement::retiredNow(const char *name, const FileId &id)
{
    retiredOnTime_ = true;
    enqueue(name, false, &id);
    tend(nullptr);
    syncWaiting(name);
}

// A file left waiting behind a running command goes to disk now, not when
// its turn comes (a command may take minutes). Its hand-off syncs it again.
PLAIN_ROAD void Retirement::syncWaiting(const char *name)
{
    if (!onRetire_ || !handing() || strcmp(running_.name, name) == 0)
        return;
    for (size_t i = 0; i < queued_; i++) {
        if (strcmp(queue_[i].name, name) == 0) {
            syncDetached(&queue_[i]);
            return;
        }
    }
}

// The entry's file, if any, and then the journal that says it is owed, on
// disk, by a grandchild that nothing waits for: its parent ends at once.
void Retirement::syncDetached(const Entry *entry)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (fork() == 0)
            syncRetired(entry ? &entry->name : nullptr, sizeof(Entry), entry ? 1 : 0, false, journal_.path());
        _exit(0);
    }
    while (pid > 0 && waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

int Retirement::fd(int &timeout) const
{
    double wait = -1;
    double now = monotonic();
    auto sooner = [&wait](double s) {
        if (s < 0)
            s = 0;
        if (wait < 0 || s < wait)
            wait = s;
    };
    if (pid_ >= 0 && pidfd_ < 0)
        sooner(1);
    if (pid_ >= 0 && phase_ == Phase::Handing && onRetire_ && timeoutSeconds_ > 0)
        sooner((terminated_ > 0 ? terminated_ + KillAfter : started_ + static_cast<double>(timeoutSeconds_)) - now);
    for (size_t i = 0; pid_ < 0 && i < queued_; i++)
        sooner(queue_[i].due - now);
    if (pid_ < 0 && limitsOwed_)
        sooner(limitsDue_ - now);
    if (limits_.byAge())
        sooner(static_cast<double>(limitsAt_ + IdleLimits - time(nullptr)));
    // Looked at again within a day at most: no wait overflows an int of ms.
    if (wait > 86400)
        wait = 86400;
    timeout = wait < 0 ? -1 : static_cast<int>(wait * 1000) + 1;
    return pidfd_;
}

PLAIN_ROAD void Retirement::finish(const char *current)
{
    if (lazy_) {
        // Not waited for: the syncs finish on their own.
        tend(current);
        pid_ = -1;
        startSync();
        return;
    }
    time_t t0 = time(nullptr);
    double m0 = monotonic();
    tend(current);
    for (;;) {
        // What waits for a later try is left to the next run; what another
        // instance holds, past a moment, to that instance.
        bool settling = monotonic() - m0 < RetireHeldSettle;
        bool due = false;
        for (size_t i = 0; i < queued_; i++)
            due = due || (queue_[i].tries == 0 && (!queue_[i].other || settling));
        // A pass still owed, unless it waits for files another holds.
        due = due || (limitsOwed_ && limitsLeftTries_ == 0);
        if (pid_ < 0 && !due)
            break;
        // Either clock may end the wait: the wall clock is the one the rest
        // of the program follows, the monotonic one cannot be set back.
        double waited = static_cast<double>(time(nullptr) - t0);
        if (monotonic() - m0 > waited)
            waited = monotonic() - m0;
        if (waited >= RetireFinishWait) {
            if (handing())
                say("--on-retire: end of input, stopped waiting after %d s: still running for %s", RetireFinishWait,
                    running_.name);
            for (size_t i = 0; i < queued_; i++)
                say("--on-retire: end of input, stopped waiting: not run for %s", queue_[i].name);
            if (counts_)
                counts_->skipped += queued_;
            queued_ = 0;
            pid_ = -1; // left to finish on its own
            return;
        }
        awaitInput(false, pidfd_, 250);
        tend(current);
    }
    for (size_t i = 0; i < queued_; i++)
        if (!queue_[i].other)
            say("--on-retire: end of input: %s is left for the next run to try again", queue_[i].name);
    queued_ = 0;
}

void Retirement::drop()
{
    const char *why = stopped() ? "SIGUSR1" : "ending";
    if (handing() && onRetire_ && stopped())
        say("--on-retire: SIGUSR1: the command for %s is left to finish", running_.name);
    for (size_t i = 0; i < queued_; i++)
        say("--on-retire: %s: not run for %s", why, queue_[i].name);
    if (counts_ && onRetire_)
        counts_->skipped += queued_;
    queued_ = 0;
}
