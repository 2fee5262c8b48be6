// SPDX-License-Identifier: BSD-2-Clause
#include "input.h"

#include "message.h"
#include "plain.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <poll.h>

volatile sig_atomic_t gotUSR1 = 0;

namespace {

// Closing standard input makes the next read fail at once (EBADF), also for
// a read already blocked in the kernel; its caller then sees the flag. Only
// the first signal closes it: after that, descriptor 0 may be a fresh log.
PLAIN_ROAD void USR1handler(int sig)
{
    (void)sig;
    if (gotUSR1)
        return;
    int savedErrno = errno;
    gotUSR1 = 1;
    close(0);
    errno = savedErrno;
}

// What an unprivileged process may make a pipe: /proc/sys/fs/pipe-max-size.
PLAIN_ROAD long long pipeMaxSize()
{
    int fd = open("/proc/sys/fs/pipe-max-size", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[32];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    long long size = 0;
    for (const char *p = text; *p >= '0' && *p <= '9' && size < (1LL << 40); p++)
        size = size * 10 + (*p - '0');
    return size;
}

PLAIN_ROAD double monotonic()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

PLAIN_ROAD sigset_t usr1Only()
{
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    return usr1;
}

// Without descriptor 0 to watch (the options' waits only), SIGUSR1 is let
// in during ppoll alone.
[[gnu::noinline]] int maskedWait(struct pollfd *pfd, int ms)
{
    sigset_t usr1 = usr1Only();
    sigset_t open;
    sigprocmask(SIG_BLOCK, &usr1, &open);
    sigdelset(&open, SIGUSR1);
    struct timespec ts = {ms / 1000, ms % 1000 * 1000000L};
    int ready = gotUSR1 ? 0 : ppoll(pfd, 2, ms >= 0 ? &ts : nullptr, &open);
    sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
    return ready;
}

} // namespace

PLAIN_ROAD void installUSR1handler()
{
    struct sigaction sa = {};
    sa.sa_handler = USR1handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a blocked open or write must give way to the signal
    sigaction(SIGUSR1, &sa, nullptr);

    // A parent may hand us SIGUSR1 blocked; it must still end us.
    sigset_t usr1 = usr1Only();
    sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
}

// Where descriptor 0 is watched, SIGUSR1 cannot slip in unseen: its handler
// closes it, which then ends the poll. Otherwise it is let in only during
// ppoll, so that it cannot come between the test of the flag and a wait of
// up to 30 s.
PLAIN_ROAD Woke awaitInput(bool input, int fd, int ms, bool hangUp)
{
    // A hang-up is reported whatever is asked: watching for nothing else, the
    // gathering wait ends when input does.
    struct pollfd pfd[2] = {{input || hangUp ? 0 : -1, static_cast<short>(input ? POLLIN : 0), 0}, {fd, POLLIN, 0}};
    int ready;
    if (input && ms < 0) {
        ready = gotUSR1 ? 0 : poll(pfd, fd >= 0 ? 2 : 1, ms);
    } else {
        // What is there already (the input a gathering wait let pile up)
        // needs no wait, and so no mask for SIGUSR1: one call, not three.
        // The gathering wait itself watches nothing: it would find nothing.
        ready = gotUSR1 || (!input && fd < 0) ? 0 : poll(pfd, 2, 0);
        // Watching descriptor 0, the wait needs no mask either: the
        // handler's close of it ends a wait begun or about to begin.
        if (ready <= 0 && ms != 0 && pfd[0].fd == 0) {
            struct timespec ts = {ms / 1000, ms % 1000 * 1000000L};
            ready = gotUSR1 ? 0 : ppoll(pfd, 2, ms >= 0 ? &ts : nullptr, nullptr);
        } else if (ready <= 0 && ms != 0) {
            ready = maskedWait(pfd, ms);
        }
    }
    if (gotUSR1)
        end(Signalled);
    // The other first: woken for input, the caller knows that nothing else
    // is ready and needs no look at it.
    if (ready > 0 && pfd[1].revents != 0)
        return Woke::Other;
    if (ready > 0 && pfd[0].revents != 0)
        return Woke::Input;
    return Woke::Timeout;
}

PLAIN_ROAD void Input::setUp(long long pipeSize, long long latencyMs)
{
    latencyMs_ = latencyMs;
    // A pipe holds 64 KiB unless asked: a logger held up for a moment
    // (a disk, a busy machine) then makes the server wait or drop lines.
    constexpr long long Default = 1 << 20;
    long long want = pipeSize;
    if (want == 0) {
        long long most = pipeMaxSize();
        want = most > 0 && most < Default ? most : Default;
    }
    int now = fcntl(0, F_GETPIPE_SZ);
    if (now >= 0 && (pipeSize == 0 ? now >= want : now == want)) {
        pipeSize_ = now;
        return;
    }
    int got = want <= INT_MAX ? fcntl(0, F_SETPIPE_SZ, static_cast<int>(want)) : -1;
    if (got < 0 && want > INT_MAX)
        errno = EINVAL;
    if (got >= 0)
        pipeSize_ = got;
    else if (now >= 0)
        pipeSize_ = now;
    if (got < 0 && pipeSize > 0)
        say("--pipe-size: cannot make standard input hold %lld bytes: %s", want, strerror(errno));
}

PLAIN_ROAD void Input::sawRead(ssize_t nRead, size_t size)
{
    double now = monotonic();
    fShort_ = nRead > 0 && static_cast<size_t>(nRead) < size;
    if (fShort_ && now > lastRead_)
        bytesPerSecond_ = static_cast<double>(nRead) / (now - lastRead_);
    lastRead_ = now;
}

PLAIN_ROAD void Input::gather(time_t deadline)
{
    fShort_ = false;
    double ms = static_cast<double>(latencyMs_);
    // Half the time the pipe takes to fill at the rate just seen, so that a
    // writer never finds it full because of the wait.
    if (bytesPerSecond_ > 0 && ms > 500 * static_cast<double>(pipeSize_) / bytesPerSecond_)
        ms = 500 * static_cast<double>(pipeSize_) / bytesPerSecond_;
    // Up to the deadline to the millisecond (rounded up), on the clock the
    // loop's second is read from. time() reads it coarse, so a tick may pass
    // after the deadline before the loop sees it: meanwhile the wait gathers
    // a millisecond at a time rather than not at all.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    long msInto = now.tv_nsec / 1000000;
    double left =
        (static_cast<double>(deadline) - static_cast<double>(now.tv_sec)) * 1000 - static_cast<double>(msInto);
    if (left < 1)
        left = 1;
    if (left < ms)
        ms = left;
    if (ms > std::numeric_limits<int>::max())
        ms = std::numeric_limits<int>::max();
    if (ms >= 1)
        awaitInput(false, -1, static_cast<int>(ms), true);
}
