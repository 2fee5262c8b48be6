// SPDX-License-Identifier: BSD-2-Clause
// logcycle: copy standard input into log files named from a strftime
// template, starting a fresh file when the rotation period has run out or
// the local day of the month has changed.

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include "check.h"
#include "clock.h"
#include "input.h"
#include "log.h"
#include "message.h"
#include "options.h"

namespace {

// atoi's reading of a decimal number, but saturating instead of overflowing,
// and with only blanks and tabs skipped before it: other white space reads as
// no number at all. rest: what follows the digits.
long long readPeriod(const char *sz, const char *&rest)
{
    while (*sz == ' ' || *sz == '\t')
        sz++;
    bool negative = *sz == '-';
    if (*sz == '-' || *sz == '+')
        sz++;
    long long value = 0;
    for (; *sz >= '0' && *sz <= '9'; sz++) {
        int digit = *sz - '0';
        if (value > (LLONG_MAX - digit) / 10) {
            value = LLONG_MAX;
            while (*sz >= '0' && *sz <= '9')
                sz++;
            break;
        }
        value = value * 10 + digit;
    }
    rest = sz;
    return negative ? -value : value;
}

// The rotation period: greater than zero, and beyond what time_t holds one
// that never ends, as one that long would not.
time_t rotationTime(const char *sz)
{
    const char *rest;
    long long period = readPeriod(sz, rest);
    if (period <= 0) {
        sayBare("Rotation time must be > 0");
        end(BadPeriod);
    }
    // Read as it always was (scripts may rely on it), but never silently:
    // "1d" is no day.
    if (*rest != '\0')
        say("period '%s' read as %lld second%s", sz, period, period == 1 ? "" : "s");
    return period > std::numeric_limits<time_t>::max() ? std::numeric_limits<time_t>::max()
                                                       : static_cast<time_t>(period);
}

// A read that brought no data: whether the pass goes on (an interrupted
// read retires the log), or the next read is waited for (also after a
// SIGHUP under --stats). Every other end of reading ends the program, once
// what is held is stored.
bool interrupted(Log &log, ssize_t nRead)
{
    if (stopped())
        end(Signalled);
    if (nRead == 0)
        log.finish(EndOfInput);
    // Standard input left non-blocking by whoever started us: an empty pipe
    // is then no failure, only a wait.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!log.waiting())
            awaitInput(true, -1, -1);
        return false;
    }
    if (errno == EINTR && log.hangUp())
        return false;
    if (errno != EINTR)
        log.finish(ReadFailed);
    return true;
}

// A parent may start us with standard output or error closed; a log opened
// later would then take that number and receive our error messages.
void keepStandardDescriptors()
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

} // namespace

int main(int argc, char **argv)
{
    int curDay = -1;
    int lastDay = -1;
    const char *szLogRoot;
    time_t tRotation;
    time_t curTime;
    struct tm curTm = {};
    static char buf[ReadMost]; // not on the stack: an idle logger's stays in start-up's pages
    ssize_t nRead;
    Options opt;
    Input input;
    Clock clock;
    Log log; // the open log: nLogFD, tLogEnd and its name

    // First: a server may stop its logger the moment it has started it.
    installUSR1handler();
    // A log that is a FIFO whose reader went away is a write failure, not a
    // silent death.
    signal(SIGPIPE, SIG_IGN);
    // A hangup of the terminal or of a group the server shares with its
    // loggers would lose what is in the pipe; --stats takes it over.
    signal(SIGHUP, SIG_IGN);
    keepStandardDescriptors();
    syslogUnlessHeard();

    const char *szProg = argc > 0 ? argv[0] : "logcycle";
    int nFirst = parseOptions(argc, argv, opt);
    int nArgs = argc - nFirst;
    if (nArgs < 2 || nArgs > 3)
        usage(szProg);

    szLogRoot = argv[nFirst];
    tRotation = rotationTime(argv[nFirst + 1]);

    // Taken once: localtime_r never looks at the zone again.
    tzset();
    if (nArgs == 3)
        setlocale(LC_TIME, argv[nFirst + 2]);

    if (opt.check)
        checkOnly(szLogRoot, tRotation, opt);
    input.setUp(opt.pipeSize, opt.latencyMs);
    log.setUp(szLogRoot, tRotation, opt);

    for (;;) {
        // wait: for more input after a short read, and while something
        // besides input needs watching
        if (input.gathering())
            input.gather(log.nLogFD >= 0 && log.tLogEnd < clock.dayEnd() ? log.tLogEnd : clock.dayEnd());
        if (log.waiting())
            log.await(clock.dayEnd());

        // read
        nRead = input.read(buf, log.readRoom(sizeof buf));
        if (nRead <= 0 && !interrupted(log, nRead))
            continue;

        // clock
        curTime = opt.align ? preciseTime() : time(nullptr);
        if (!clock.localTime(curTime, curTm)) {
            errno = EOVERFLOW;
            endOn(szLogRoot, OpenFailed);
        }
        curDay = curTm.tm_mday;

        // decide
        bool fRotate = log.nLogFD >= 0 && (log.tLogEnd <= curTime || nRead < 0 || curDay != lastDay);
        lastDay = curDay;

        // store
        log.store(buf, nRead > 0 ? static_cast<size_t>(nRead) : 0, fRotate, curTime, curTm);
    }
}
