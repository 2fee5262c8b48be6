// SPDX-License-Identifier: BSD-2-Clause
// logcycle: copy standard input into log files named from a strftime
// template, starting a fresh file when the rotation period has run out or
// the local day of the month has changed.

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "logfile.h"
#include "message.h"
#include "options.h"
#include "output.h"
#include "stop.h"

// The one global a signal handler needs: set once SIGUSR1 has arrived.
volatile sig_atomic_t gotUSR1 = 0;

// Closing standard input makes the loop's next read fail at once (EBADF),
// also for a read already blocked in the kernel; the loop then sees the
// flag. Only the first signal closes it: after that, descriptor 0 may be a
// freshly opened log.
static void USR1handler(int sig)
{
    (void)sig;
    if (gotUSR1)
        return;
    int savedErrno = errno;
    gotUSR1 = 1;
    close(0);
    errno = savedErrno;
}

static void usage(const char *szProg)
{
    fprintf(stderr, "%s <logfile template> <rotation time in seconds> [locale]\n\n", szProg);
    fprintf(stderr, "Add this:\n\nTransferLog \"|%s /some/where.%%Y%%m%%d 86400\"\n\n", szProg);
    fprintf(stderr, "to corvex.conf. The generated name will be /some/where.nnnn where nnnn is the\n");
    fprintf(stderr, "system time at which the log nominally starts (N.B. this time will always be a\n");
    fprintf(stderr, "multiple of the rotation time, so you can synchronize cron scripts with it).\n");
    fprintf(stderr, "At the end of each rotation time a new log is started.\n");
    fprintf(stderr, "The time is converted according to the format specification for strftime\n");
    fprintf(stderr, "given in the logfile template using the optional LC_TIME locale.\n");
    fprintf(stderr, "It can also be used for ErrorLog");
    exit(1);
}

static void installUSR1handler()
{
    struct sigaction sa = {};
    sa.sa_handler = USR1handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a blocked open or write must give way to the signal
    sigaction(SIGUSR1, &sa, nullptr);

    // A parent may hand us SIGUSR1 blocked; it must still end us.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
}

// atoi's reading of a decimal number, but saturating instead of overflowing,
// and with only blanks and tabs skipped before it: other white space reads as
// no number at all.
static long long readPeriod(const char *sz)
{
    while (*sz == ' ' || *sz == '\t')
        sz++;
    bool negative = *sz == '-';
    if (*sz == '-' || *sz == '+')
        sz++;
    long long value = 0;
    for (; *sz >= '0' && *sz <= '9'; sz++) {
        int digit = *sz - '0';
        if (value > (LLONG_MAX - digit) / 10)
            return negative ? -LLONG_MAX : LLONG_MAX;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

// A parent may start us with standard output or error closed; a log opened
// later would then take that number and receive our error messages.
static void keepStandardDescriptors()
{
    for (int fd = 1; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int nNull = open("/dev/null", O_RDWR);
        if (nNull >= 0 && nNull != fd) {
            dup2(nNull, fd);
            close(nNull);
        }
    }
}

// Standard input may have been left non-blocking by whoever started us: an
// empty pipe is then no failure, only a wait. SIGUSR1 ends the wait, either
// by interrupting it or by closing descriptor 0 before it starts.
static void waitForInput()
{
    struct pollfd pfd = {0, POLLIN, 0};
    poll(&pfd, 1, -1);
}

// Opens the log, retrying an interrupted open unless SIGUSR1 did it (a FIFO
// without a reader blocks in open).
static int openLog(const char *szName)
{
    for (;;) {
        int fd = open(szName, O_WRONLY | O_CREAT | O_APPEND, 0666);
        if (fd >= 0 || errno != EINTR)
            return fd;
        if (gotUSR1)
            exit(0);
    }
}

size_t writeOut(int fd, const char *p, size_t n)
{
    bool fGiveWay = false;
    size_t nWanted = n;
    while (n > 0) {
        bool fSignalled = gotUSR1;
        ssize_t nWritten = write(fd, p, n);
        // SIGUSR1 during the write: it may be blocked for good (a FIFO whose
        // reader stalled), so the rest is written only where it needs no wait.
        // A signal that came before the write lets the chunk be written.
        if (!fSignalled && gotUSR1 && !fGiveWay) {
            fGiveWay = true;
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        if (nWritten > 0) {
            p += nWritten;
            n -= static_cast<size_t>(nWritten);
        } else if (nWritten < 0 && errno == EINTR) {
            continue;
        } else if (nWritten < 0 && fGiveWay && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            exit(0);
        } else {
            // No progress and no error: errno holds nothing of this write.
            if (nWritten == 0)
                errno = EIO;
            break;
        }
    }
    return nWanted - n;
}

int main(int argc, char **argv)
{
    int nLogFD = -1;
    int curDay = -1;
    int lastDay = -1;
    const char *szLogRoot;
    time_t tRotation;
    time_t tLogEnd = 0;
    time_t curTime;
    time_t lastTime = 0;
    bool fConverted = false; // curTm holds the local time of lastTime
    struct tm curTm = {};
    char buf[65536];
    static_assert(sizeof buf == ReadMost);
    char buf2[1024];
    ssize_t nRead;

    Options opt;
    Output out = {opt, nullptr, 0, nLogFD, tLogEnd, {}, {}};
    time_t lastTick = 0;

    keepStandardDescriptors();

    const char *szProg = argc > 0 ? argv[0] : "logcycle";
    int nFirst = parseOptions(argc, argv, opt, usage);
    int nArgs = argc - nFirst;
    if (nArgs < 2 || nArgs > 3)
        usage(szProg);

    installUSR1handler();
    // A log that is a FIFO whose reader went away is a write failure, not a
    // silent death.
    signal(SIGPIPE, SIG_IGN);

    szLogRoot = argv[nFirst];
    long long period = readPeriod(argv[nFirst + 1]);
    if (period <= 0) {
        fprintf(stderr, "Rotation time must be > 0\n");
        exit(6);
    }
    // Beyond what time_t holds a period never ends, as one that long would not.
    tRotation =
        period > std::numeric_limits<time_t>::max() ? std::numeric_limits<time_t>::max() : static_cast<time_t>(period);

    // Taken once: localtime_r below never looks at the zone again.
    tzset();
    if (nArgs == 3)
        setlocale(LC_TIME, argv[nFirst + 2]);

    if (opt.any) {
        out.szLogRoot = szLogRoot;
        out.tRotation = tRotation;
        setUpOutput(out);
    }

    for (;;) {
        if (opt.any && out.fAwait)
            awaitInput(out);
        nRead = read(0, buf, sizeof buf);
        if (nRead <= 0) {
            if (gotUSR1)
                exit(0);
            if (nRead == 0) {
                if (opt.any)
                    finish(out);
                exit(3);
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (opt.any)
                    awaitInput(out);
                else
                    waitForInput();
                continue;
            }
            if (errno != EINTR) {
                if (opt.any)
                    storeHeld(out);
                exit(4);
            }
        }

        curTime = time(nullptr);
        // A busy server sends many chunks a second, and the zone is fixed:
        // the local time of a second already converted is still in curTm.
        // Should a time not convert, the previous local time stands in: the
        // open log keeps its name and the day test does not fire. Without a
        // previous one there is no name to give the first log.
        if (!fConverted || curTime != lastTime) {
            struct tm tmNow;
            if (localtime_r(&curTime, &tmNow)) {
                curTm = tmNow;
                lastTime = curTime;
                fConverted = true;
            } else if (!fConverted) {
                errno = EOVERFLOW;
                sayFailure(szLogRoot);
                exit(2);
            }
        }
        curDay = curTm.tm_mday;

        bool fRotate = nLogFD >= 0 && (tLogEnd <= curTime || nRead < 0 || curDay != lastDay);
        lastDay = curDay;

        if (opt.any) {
            if (curTime != lastTick) {
                lastTick = curTime;
                tick(out, curTime);
            }
            size_t n = nRead > 0 ? static_cast<size_t>(nRead) : 0;
            size_t stored = deliver(out, buf, n, fRotate, curTime, curTm);
            // --retry: what could not be stored waits, in order, behind what waits already.
            if (out.fStuck)
                holdRest(out, buf + stored, n - stored);
            if (gotUSR1)
                exit(0);
            continue;
        }

        if (fRotate) {
            // The data is already lost when a close reports it; ending would lose more.
            if (close(nLogFD) != 0 && errno != EINTR)
                perror(buf2);
            nLogFD = -1;
        }

        if (nLogFD < 0) {
            if (strftime(buf2, sizeof buf2, szLogRoot, &curTm) == 0 && szLogRoot[0] != '\0') {
                // Nothing written: the name did not fit, or it is empty (a
                // conversion with no text in this locale), which the open
                // then reports as such.
                buf2[0] = '\0';
                if (!expandsEmpty(szLogRoot, &curTm)) {
                    errno = ENAMETOOLONG;
                    perror(szLogRoot);
                    exit(2);
                }
            }
            if (__builtin_add_overflow(curTime, tRotation, &tLogEnd))
                tLogEnd = std::numeric_limits<time_t>::max();
            nLogFD = openLog(buf2);
            if (nLogFD < 0) {
                perror(buf2);
                exit(2);
            }
        }

        if (nRead > 0) {
            if (!writeAll(nLogFD, buf, static_cast<size_t>(nRead))) {
                perror(buf2);
                exit(5);
            }
            if (gotUSR1)
                exit(0);
        }
    }
}
