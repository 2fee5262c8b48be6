// SPDX-License-Identifier: BSD-2-Clause
#include "input.h"

#include "message.h"

#include <cerrno>
#include <csignal>

#include <poll.h>

volatile sig_atomic_t gotUSR1 = 0;

namespace {

// Closing standard input makes the next read fail at once (EBADF), also for
// a read already blocked in the kernel; its caller then sees the flag. Only
// the first signal closes it: after that, descriptor 0 may be a fresh log.
void USR1handler(int sig)
{
    (void)sig;
    if (gotUSR1)
        return;
    int savedErrno = errno;
    gotUSR1 = 1;
    close(0);
    errno = savedErrno;
}

sigset_t usr1Only()
{
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    return usr1;
}

} // namespace

void installUSR1handler()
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

// Where input is watched without a deadline, SIGUSR1 cannot slip in unseen:
// its handler closes descriptor 0, which then ends the poll. Otherwise it is
// let in only during ppoll, so that it cannot come between the test of the
// flag and a wait of up to 30 s.
Woke awaitInput(bool input, int fd, int ms)
{
    struct pollfd pfd[2] = {{input ? 0 : -1, POLLIN, 0}, {fd, POLLIN, 0}};
    int ready;
    if (input && ms < 0) {
        ready = gotUSR1 ? 0 : poll(pfd, fd >= 0 ? 2 : 1, ms);
    } else {
        sigset_t usr1 = usr1Only();
        sigset_t open;
        sigprocmask(SIG_BLOCK, &usr1, &open);
        sigdelset(&open, SIGUSR1);
        struct timespec ts = {ms / 1000, ms % 1000 * 1000000L};
        ready = gotUSR1 ? 0 : ppoll(pfd, 2, ms >= 0 ? &ts : nullptr, &open);
        sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
    }
    if (gotUSR1)
        end(Signalled);
    if (ready > 0 && pfd[0].revents != 0)
        return Woke::Input;
    if (ready > 0 && pfd[1].revents != 0)
        return Woke::Other;
    return Woke::Timeout;
}
