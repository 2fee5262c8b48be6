// SPDX-License-Identifier: BSD-2-Clause
#include "retire.h"

#include "input.h"
#include "message.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using File = TemplateNames::File;

// The one set up, for the names an exit owes.
Retirement *inUse = nullptr;

bool sameTime(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool earlier(const timespec &a, const timespec &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// Newest first: by the time the name encodes when it encodes a day, else
// by modification time; then by the --size number.
int newerFirst(const void *x, const void *y, void *timedp)
{
    const File &a = *static_cast<const File *>(x);
    const File &b = *static_cast<const File *>(y);
    bool timed = *static_cast<bool *>(timedp);
    if (timed && a.info.time != b.info.time)
        return a.info.time > b.info.time ? -1 : 1;
    if (!timed && !sameTime(a.st.st_mtim, b.st.st_mtim))
        return earlier(b.st.st_mtim, a.st.st_mtim) ? -1 : 1;
    if (a.info.number != b.info.number)
        return a.info.number > b.info.number ? -1 : 1;
    return -strcmp(a.path, b.path);
}

// In the forked child: every disposition back to the default (SIGPIPE,
// which we ignore, among them; also the C library's internal signals, which
// its own sigaction refuses and its posix_spawn leaves ignored), no signal
// blocked, /dev/null as input, our standard error as output, nothing else open.
[[noreturn]] void execCommand(const char *command, const char *name)
{
    // A zeroed kernel sigaction is SIG_DFL with no flags on every layout.
    unsigned long zero[8] = {};
    for (int sig = 1; sig < _NSIG; sig++)
        syscall(SYS_rt_sigaction, sig, zero, nullptr, (_NSIG - 1) / 8);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int nNull = open("/dev/null", O_RDONLY);
    if (nNull < 0 || (nNull != 0 && dup2(nNull, 0) != 0) || dup2(2, 1) != 1)
        _exit(127);
    if (close_range(3, ~0U, 0) != 0)
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
    const char *argv[] = {"/bin/sh", "-c", command, "logcycle", name, nullptr};
    execv("/bin/sh", const_cast<char *const *>(argv));
    _exit(127);
}

const char *limitName(long long keep, long long maxAgeDays)
{
    return keep > 0 ? "--keep" : maxAgeDays > 0 ? "--max-age" : "--max-total";
}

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

} // namespace

void Retirement::setUp(const Options &opt, const char *szLogRoot)
{
    keep_ = opt.keep;
    maxAgeDays_ = opt.maxAgeDays;
    maxTotal_ = opt.maxTotal;
    onRetire_ = opt.onRetire;
    limits_ = keep_ > 0 || maxAgeDays_ > 0 || maxTotal_ > 0;
    if (!limits_ && !onRetire_)
        return;
    active_ = true;
    const char *why;
    if (limits_ && !names_.compile(szLogRoot, opt.size > 0, why)) {
        sayFatal("%s: cannot tell which files %s made: %s", limitName(keep_, maxAgeDays_), szLogRoot, why);
        end(Usage);
    }
    if (!onRetire_)
        return;
    // The file is the command's $1: one that never names it runs on nothing
    // (a compressor then reads its standard input, /dev/null).
    if (!strstr(onRetire_, "$1") && !strstr(onRetire_, "$@") && !strstr(onRetire_, "${1"))
        say("warning: --on-retire: the command never names its file ($1, $@ or ${1}): %s", onRetire_);
    queue_ = static_cast<Name *>(malloc(RetireQueueBound * sizeof(Name)));
    if (!queue_) {
        sayFatal("--on-retire: %s", strerror(errno));
        end(Usage);
    }
    // An ignored SIGCHLD (or SA_NOCLDWAIT) left by the parent would have
    // the kernel reap the commands before their status could be read.
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);
    inUse = this;
    atexit(dropAtExit);
}

// Never touched by the limits: the files a command has yet to see.
bool Retirement::held(const char *path) const
{
    if (pid_ >= 0 && strcmp(path, running_) == 0)
        return true;
    for (size_t i = 0; i < queued_; i++)
        if (strcmp(path, queue_[i]) == 0)
            return true;
    return false;
}

void Retirement::applyLimits(const char *current)
{
    if (!limits_)
        return;
    limitsApplied_ = true;
    TemplateNames::Files files = names_.scan();
    bool timed = names_.timed();
    qsort_r(files.at, files.count, sizeof(File), newerFirst, &timed);
    enum : unsigned char { Fixed = 1, Drop = 2 };
    auto *mark = static_cast<unsigned char *>(calloc(files.count + 1, 1));
    if (!mark) {
        TemplateNames::release(files);
        return; // tried again at the next retirement
    }

    // Never touched: the open file, and those a command has yet to see.
    struct stat open;
    bool haveOpen = current && stat(current, &open) == 0;
    long long slots = keep_;
    for (size_t i = 0; i < files.count; i++) {
        const File &f = files.at[i];
        if ((haveOpen && f.st.st_dev == open.st_dev && f.st.st_ino == open.st_ino) || held(f.path)) {
            mark[i] = Fixed;
            slots--;
        }
    }

    time_t now = time(nullptr);
    long long maxAge = 0;
    if (maxAgeDays_ > 0 && __builtin_mul_overflow(maxAgeDays_, 86400LL, &maxAge))
        maxAge = 0; // beyond any age
    for (size_t i = 0; i < files.count; i++) {
        if (mark[i] == Fixed)
            continue;
        if (keep_ > 0 && slots-- <= 0)
            mark[i] = Drop;
        const File &f = files.at[i];
        long long age = static_cast<long long>(now) - (timed ? f.info.time : f.st.st_mtim.tv_sec);
        if (maxAge > 0 && age > maxAge)
            mark[i] = Drop;
    }
    if (maxTotal_ > 0) {
        long long total = 0;
        for (size_t i = 0; i < files.count; i++)
            if (mark[i] != Drop)
                total += files.at[i].st.st_size;
        for (size_t i = files.count; i-- > 0 && total > maxTotal_;) {
            if (mark[i] != 0)
                continue;
            mark[i] = Drop;
            total -= files.at[i].st.st_size;
        }
    }
    for (size_t i = 0; i < files.count; i++)
        if (mark[i] == Drop)
            remove(files.at[i].path);
    free(mark);
    TemplateNames::release(files);
}

void Retirement::remove(const char *path) const
{
    if (unlink(path) != 0) {
        if (errno != ENOENT)
            say("cannot delete %s: %s", path, strerror(errno));
        return;
    }
    // Directories the template makes go with their last file; rmdir leaves
    // any that still hold something.
    names_.removeMadeDirs(path);
}

// /bin/sh -c CMD logcycle FILE, in the background.
bool Retirement::spawn(const char *name)
{
    pid_t pid = fork();
    if (pid == 0)
        execCommand(onRetire_, name);
    if (pid < 0) {
        say("--on-retire: cannot run the command for %s: %s", name, strerror(errno));
        if (counts_)
            counts_->failed++;
        return false;
    }
    if (counts_)
        counts_->run++;
    pid_ = pid;
    // Not yet reaped, so the pid cannot have been reused: the pidfd is its.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    snprintf(running_, sizeof running_, "%s", name);
    return true;
}

// Whether the running command has ended; reports a failure.
bool Retirement::reaped()
{
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == 0 || (got < 0 && errno == EINTR))
        return false;
    if (counts_ && (got < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0))
        counts_->failed++;
    if (got < 0)
        say("--on-retire: lost the command for %s: %s", running_, strerror(errno));
    else if (WIFSIGNALED(status))
        say("--on-retire: the command for %s was killed by signal %d (%s)", running_, WTERMSIG(status),
            strsignal(WTERMSIG(status)));
    else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        say("--on-retire: the command for %s ended with status %d", running_, WEXITSTATUS(status));
    if (pidfd_ >= 0)
        close(pidfd_);
    pid_ = -1;
    pidfd_ = -1;
    running_[0] = '\0';
    return true;
}

void Retirement::startNext(const char *current)
{
    bool failed = false;
    while (pid_ < 0 && queued_ > 0) {
        char name[sizeof running_];
        memcpy(name, queue_[0], sizeof name);
        memmove(queue_[0], queue_[1], --queued_ * sizeof *queue_);
        failed = !spawn(name) || failed;
    }
    // A file whose command could not start counts as it is.
    if (pid_ < 0 && failed)
        applyLimits(current);
}

void Retirement::unqueue(const char *name)
{
    size_t kept = 0;
    for (size_t i = 0; i < queued_; i++)
        if (strcmp(queue_[i], name) != 0)
            memmove(queue_[kept++], queue_[i], sizeof *queue_);
    queued_ = kept;
}

void Retirement::tend(const char *current)
{
    while (pid_ >= 0 && reaped()) {
        applyLimits(current);
        startNext(current);
    }
}

void Retirement::opened(const char *current, const char *retired)
{
    // A name that comes back is no longer retired: it waits for its next
    // retirement. One whose command runs may lose what is appended now.
    if (onRetire_) {
        unqueue(current);
        if (pid_ >= 0 && strcmp(running_, current) == 0)
            say("--on-retire: %s is open again while its command runs", current);
    }
    if (!retired) {
        if (!limitsApplied_)
            applyLimits(current);
        return;
    }
    if (!onRetire_) {
        applyLimits(current);
        return;
    }
    // Queued before anything is reaped: the limits applied then must not
    // take the file from its command.
    if (queued_ >= RetireQueueBound) {
        say("--on-retire: %zu files already wait, skipped the command for %s", queued_, retired);
        if (counts_)
            counts_->skipped++;
    } else
        snprintf(queue_[queued_++], sizeof *queue_, "%s", retired);
    tend(current);
    startNext(current);
}

int Retirement::fd(int &timeout) const
{
    timeout = pid_ >= 0 && pidfd_ < 0 ? 1000 : -1;
    return pidfd_;
}

void Retirement::finish(const char *current)
{
    if (!onRetire_)
        return;
    time_t t0 = time(nullptr);
    double m0 = monotonic();
    tend(current);
    while (pid_ >= 0) {
        // Either clock may end the wait: the wall clock is the one the rest
        // of the program follows, the monotonic one cannot be set back.
        double waited = static_cast<double>(time(nullptr) - t0);
        if (monotonic() - m0 > waited)
            waited = monotonic() - m0;
        if (waited >= RetireFinishWait) {
            say("--on-retire: end of input, stopped waiting after %d s: still running for %s", RetireFinishWait,
                running_);
            for (size_t i = 0; i < queued_; i++)
                say("--on-retire: end of input, stopped waiting: not run for %s", queue_[i]);
            if (counts_)
                counts_->skipped += queued_;
            queued_ = 0;
            pid_ = -1; // left to finish on its own
            return;
        }
        awaitInput(false, pidfd_, 250);
        tend(current);
    }
}

void Retirement::drop()
{
    const char *why = stopped() ? "SIGUSR1" : "ending";
    if (pid_ >= 0 && stopped())
        say("--on-retire: SIGUSR1: the command for %s is left to finish", running_);
    for (size_t i = 0; i < queued_; i++)
        say("--on-retire: %s: not run for %s", why, queue_[i]);
    if (counts_)
        counts_->skipped += queued_;
    queued_ = 0;
}
