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

// The one global a signal handler needs: set once SIGUSR1 has arrived.
static volatile sig_atomic_t gotUSR1 = 0;

// Closing standard input makes the loop's next read fail at once (EBADF),
// and a read already blocked fails with EINTR because the handler is
// installed without SA_RESTART; either way the loop sees the flag. Only the
// first signal closes it: after that, descriptor 0 may be a freshly opened log.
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
    sa.sa_flags = 0; // no SA_RESTART: a blocked read must give way to the signal
    sigaction(SIGUSR1, &sa, nullptr);

    // A parent may hand us SIGUSR1 blocked; it must still end us.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
}

// atoi's reading of a decimal number, but saturating instead of overflowing.
static long long readPeriod(const char *sz)
{
    while (*sz == ' ' || *sz == '\t' || *sz == '\n' || *sz == '\v' || *sz == '\f' || *sz == '\r')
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

// Opens the log, retrying an open that a signal other than SIGUSR1
// interrupts (a FIFO without a reader blocks in open).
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

// Writes the whole chunk, however many calls the file takes; false on failure.
static bool writeAll(int fd, const char *p, ssize_t n)
{
    while (n > 0) {
        ssize_t nWritten = write(fd, p, static_cast<size_t>(n));
        if (nWritten > 0) {
            p += nWritten;
            n -= nWritten;
        } else if (nWritten < 0 && errno == EINTR) {
            continue;
        } else {
            // No progress and no error: errno holds nothing of this write.
            if (nWritten == 0)
                errno = EIO;
            return false;
        }
    }
    return true;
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
    char buf2[1024];
    ssize_t nRead;

    keepStandardDescriptors();

    if (argc < 3 || argc > 4)
        usage(argc > 0 ? argv[0] : "logcycle");

    installUSR1handler();

    szLogRoot = argv[1];
    long long period = readPeriod(argv[2]);
    if (period <= 0) {
        fprintf(stderr, "Rotation time must be > 0\n");
        exit(6);
    }
    tRotation = static_cast<time_t>(period);

    // Taken once: localtime_r below never looks at the zone again.
    tzset();
    if (argc == 4)
        setlocale(LC_TIME, argv[3]);

    for (;;) {
        nRead = read(0, buf, sizeof buf);
        if (nRead <= 0) {
            if (gotUSR1)
                exit(0);
            if (nRead == 0)
                exit(3);
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waitForInput();
                continue;
            }
            if (errno != EINTR)
                exit(4);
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
                perror(szLogRoot);
                exit(2);
            }
        }
        curDay = curTm.tm_mday;

        if (nLogFD >= 0 && (tLogEnd <= curTime || nRead < 0 || curDay != lastDay)) {
            close(nLogFD);
            nLogFD = -1;
        }
        lastDay = curDay;

        if (nLogFD < 0) {
            if (strftime(buf2, sizeof buf2, szLogRoot, &curTm) == 0 && szLogRoot[0] != '\0') {
                errno = ENAMETOOLONG;
                perror(szLogRoot);
                exit(2);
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
            if (!writeAll(nLogFD, buf, nRead)) {
                perror(buf2);
                exit(5);
            }
            if (gotUSR1)
                exit(0);
        }
    }
}
