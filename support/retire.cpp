// SPDX-License-Identifier: BSD-2-Clause
#include "retire.h"

#include "match.h"
#include "message.h"
#include "stop.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Retirement {
    const Options *opt = nullptr; // set when any of these options is given
    bool limits = false;
    TemplateNames names;
    std::deque<std::string> queue; // retired, waiting for the command
    std::string running;           // the file the running command has
    pid_t pid = -1;
    int pidfd = -1;
    bool limitsApplied = false;    // once at least: the first open applies them
    bool inputNonBlocking = false; // O_NONBLOCK set on standard input by us
};

// Out of memory for its empty containers at start-up ends the program, as
// it would a moment later.
Retirement state; // NOLINT(cert-err58-cpp)

using File = TemplateNames::File;

bool sameTime(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool earlier(const timespec &a, const timespec &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// Newest first: by the time the name encodes when it encodes a date, else
// by modification time; then by the --size number.
bool newer(const File &a, const File &b, bool timed)
{
    if (timed && a.info.time != b.info.time)
        return a.info.time > b.info.time;
    if (!timed && !sameTime(a.st.st_mtim, b.st.st_mtim))
        return earlier(b.st.st_mtim, a.st.st_mtim);
    if (a.info.number != b.info.number)
        return a.info.number > b.info.number;
    return a.path > b.path;
}

void remove(const std::string &path)
{
    if (unlink(path.c_str()) != 0) {
        if (errno != ENOENT)
            say("cannot delete %s: %s", path.c_str(), strerror(errno));
        return;
    }
    // Directories the template makes go with their last file; rmdir leaves
    // any that still hold something.
    for (const std::string &dir : state.names.madeDirs(path))
        if (rmdir(dir.c_str()) != 0)
            break;
}

void applyLimits(const char *current)
{
    const Options &opt = *state.opt;
    if (!state.limits)
        return;
    state.limitsApplied = true;
    std::vector<File> files = state.names.scan();
    bool timed = state.names.timed();
    std::sort(files.begin(), files.end(), [timed](const File &a, const File &b) { return newer(a, b, timed); });

    // Never touched: the open file, and those a command has yet to see.
    struct stat open;
    bool haveOpen = current && stat(current, &open) == 0;
    auto kept = [&](const File &f) {
        if (haveOpen && f.st.st_dev == open.st_dev && f.st.st_ino == open.st_ino)
            return true;
        if (f.path == state.running)
            return true;
        return std::find(state.queue.begin(), state.queue.end(), f.path) != state.queue.end();
    };
    std::vector<bool> fixed(files.size()), drop(files.size());
    long long slots = opt.keep;
    for (size_t i = 0; i < files.size(); i++) {
        fixed[i] = kept(files[i]);
        slots -= fixed[i];
    }

    time_t now = time(nullptr);
    long long maxAge = 0;
    if (opt.maxAgeDays > 0 && __builtin_mul_overflow(opt.maxAgeDays, 86400LL, &maxAge))
        maxAge = 0; // beyond any age
    for (size_t i = 0; i < files.size(); i++) {
        if (fixed[i])
            continue;
        if (opt.keep > 0 && slots-- <= 0)
            drop[i] = true;
        long long age = static_cast<long long>(now) - (timed ? files[i].info.time : files[i].st.st_mtim.tv_sec);
        if (maxAge > 0 && age > maxAge)
            drop[i] = true;
    }
    if (opt.maxTotal > 0) {
        long long total = 0;
        for (size_t i = 0; i < files.size(); i++)
            if (!drop[i])
                total += files[i].st.st_size;
        for (size_t i = files.size(); i-- > 0 && total > opt.maxTotal;) {
            if (fixed[i] || drop[i])
                continue;
            drop[i] = true;
            total -= files[i].st.st_size;
        }
    }
    for (size_t i = 0; i < files.size(); i++)
        if (drop[i])
            remove(files[i].path);
}

// While a command runs, reads must not block, so that the wait for input
// can watch the command too; outside that, standard input is left as found.
void inputNonBlocking(bool on)
{
    if (gotUSR1 || on == state.inputNonBlocking)
        return;
    int flags = fcntl(0, F_GETFL);
    if (flags < 0 || (on && (flags & O_NONBLOCK)))
        return;
    if (fcntl(0, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0)
        state.inputNonBlocking = on;
}

// In the forked child: every disposition back to the default (SIGPIPE,
// which we ignore, among them; also the C library's internal signals, which
// its own sigaction refuses and its posix_spawn leaves ignored), no signal
// blocked, /dev/null as input, our standard error as output, nothing else open.
[[noreturn]] void execCommand(const char *name)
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
    const char *argv[] = {"/bin/sh", "-c", state.opt->onRetire, "logcycle", name, nullptr};
    execv("/bin/sh", const_cast<char *const *>(argv));
    _exit(127);
}

// /bin/sh -c CMD logcycle FILE, in the background.
bool spawn(const std::string &name)
{
    pid_t pid = fork();
    if (pid == 0)
        execCommand(name.c_str());
    if (pid < 0) {
        say("--on-retire: cannot run the command for %s: %s", name.c_str(), strerror(errno));
        return false;
    }
    state.pid = pid;
    // Not yet reaped, so the pid cannot have been reused: the pidfd is its.
    state.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    state.running = name;
    inputNonBlocking(true);
    return true;
}

// Whether the running command has ended; reports a failure.
bool reaped()
{
    int status = 0;
    pid_t got = waitpid(state.pid, &status, WNOHANG);
    if (got == 0 || (got < 0 && errno == EINTR))
        return false;
    const char *name = state.running.c_str();
    if (got < 0)
        say("--on-retire: lost the command for %s: %s", name, strerror(errno));
    else if (WIFSIGNALED(status))
        say("--on-retire: the command for %s was killed by signal %d (%s)", name, WTERMSIG(status),
            strsignal(WTERMSIG(status)));
    else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        say("--on-retire: the command for %s ended with status %d", name, WEXITSTATUS(status));
    if (state.pidfd >= 0)
        close(state.pidfd);
    state.pid = -1;
    state.pidfd = -1;
    state.running.clear();
    return true;
}

void startNext(const char *current)
{
    bool failed = false;
    while (state.pid < 0 && !state.queue.empty()) {
        std::string name = std::move(state.queue.front());
        state.queue.pop_front();
        failed = !spawn(name) || failed;
    }
    if (state.pid >= 0)
        return;
    inputNonBlocking(false);
    // A file whose command could not start counts as it is.
    if (failed)
        applyLimits(current);
}

void tend(const char *current)
{
    while (state.pid >= 0 && reaped()) {
        applyLimits(current);
        startNext(current);
    }
}

const char *limitName(const Options &opt)
{
    return opt.keep > 0 ? "--keep" : opt.maxAgeDays > 0 ? "--max-age" : "--max-total";
}

double monotonic()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

void setUpRetirement(const Options &opt, const char *szLogRoot)
{
    bool limits = opt.keep > 0 || opt.maxAgeDays > 0 || opt.maxTotal > 0;
    if (!limits && !opt.onRetire)
        return;
    state.opt = &opt;
    state.limits = limits;
    std::string why;
    if (limits && !state.names.compile(szLogRoot, opt.size > 0, why)) {
        say("%s: cannot tell which files %s made: %s", limitName(opt), szLogRoot, why.c_str());
        exit(1);
    }
    if (opt.onRetire) {
        // An ignored SIGCHLD (or SA_NOCLDWAIT) left by the parent would have
        // the kernel reap the commands before their status could be read.
        struct sigaction sa = {};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGCHLD, &sa, nullptr);
        atexit(dropRetirement);
    }
}

void retired(const Options &opt, const char *, const char *name, const char *current)
{
    if (!state.opt)
        return;
    // A name that comes back is no longer retired: it waits for its next
    // retirement. One whose command runs may lose what is appended now.
    if (current) {
        state.queue.erase(std::remove(state.queue.begin(), state.queue.end(), current), state.queue.end());
        if (state.pid >= 0 && state.running == current)
            say("--on-retire: %s is open again while its command runs", current);
    }
    if (!name) {
        if (!state.limitsApplied)
            applyLimits(current);
        return;
    }
    if (!opt.onRetire) {
        applyLimits(current);
        return;
    }
    // Queued before anything is reaped: the limits applied then must not
    // take the file from its command.
    if (state.queue.size() >= RetireQueueBound)
        say("--on-retire: %zu files already wait, skipped the command for %s", state.queue.size(), name);
    else
        state.queue.emplace_back(name);
    tend(current);
    startNext(current);
}

void tendRetirement(const Options &, const char *, const char *current)
{
    if (state.pid >= 0)
        tend(current);
}

int retirementFd(int &timeout)
{
    timeout = state.pid >= 0 && state.pidfd < 0 ? 1000 : -1;
    return state.pidfd;
}

void finishRetirement(const Options &opt, const char *, const char *current)
{
    if (!state.opt || !opt.onRetire)
        return;
    time_t t0 = time(nullptr);
    double m0 = monotonic();
    tend(current);
    while (state.pid >= 0) {
        // Either clock may end the wait: the wall clock is the one the rest
        // of the program follows, the monotonic one cannot be set back.
        double waited = std::max(static_cast<double>(time(nullptr) - t0), monotonic() - m0);
        if (waited >= RetireFinishWait) {
            say("--on-retire: end of input, stopped waiting after %d s: still running for %s", RetireFinishWait,
                state.running.c_str());
            for (const std::string &name : state.queue)
                say("--on-retire: end of input, stopped waiting: not run for %s", name.c_str());
            state.queue.clear();
            state.pid = -1; // left to finish on its own
            return;
        }
        struct pollfd pfd = {state.pidfd, POLLIN, 0};
        poll(&pfd, state.pidfd >= 0 ? 1 : 0, 250);
        if (gotUSR1)
            exit(0);
        tend(current);
    }
}

void dropRetirement()
{
    if (!state.opt)
        return;
    const char *why = gotUSR1 ? "SIGUSR1" : "ending";
    if (state.pid >= 0 && gotUSR1)
        say("--on-retire: SIGUSR1: the command for %s is left to finish", state.running.c_str());
    for (const std::string &name : state.queue)
        say("--on-retire: %s: not run for %s", why, name.c_str());
    state.queue.clear();
}
