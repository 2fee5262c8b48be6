// SPDX-License-Identifier: BSD-2-Clause
#include "output.h"

#include "logfile.h"
#include "message.h"
#include "period.h"
#include "retire.h"
#include "stop.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A failure to open or write: under --retry it is held, otherwise it ends
// the program with the plain copy's status and message. A name too long
// will not heal: it ends the program either way.
bool fail(Output &out, const char *name, int status)
{
    if (!out.opt.retry || errno == ENAMETOOLONG) {
        sayFailure(name);
        exit(status);
    }
    out.fStuck = true;
    out.failedName = name;
    out.failedErrno = errno;
    out.failedStatus = status;
    return false;
}

void retireOpen(Output &out)
{
    if (close(out.nLogFD) != 0 && errno != EINTR)
        sayFailure(out.name);
    out.nLogFD = -1;
    snprintf(out.retiredName, sizeof out.retiredName, "%s", out.name);
    out.fRetiredPending = true;
}

// Opens file `number` of out.base; the period is already set.
bool openNumbered(Output &out, unsigned number)
{
    if (!numberedName(out.name, sizeof out.name, out.base, number)) {
        errno = ENAMETOOLONG;
        sayFailure(out.base);
        exit(2);
    }
    out.number = number;
    const char *failed = out.name;
    for (;;) {
        out.nLogFD = openAppend(out.name, out.opt.mkdir, failed);
        if (out.nLogFD >= 0 || errno != EINTR)
            break;
        if (gotUSR1)
            exit(0);
    }
    if (out.nLogFD < 0)
        return fail(out, failed, 2);

    out.fSameName = false;
    out.cut = {};
    struct stat st;
    if (out.opt.size > 0 && fstat(out.nLogFD, &st) == 0)
        out.cut.size = st.st_size;

    if (out.opt.link) {
        if (replaceLink(out.opt.link, out.name)) {
            out.fLinkFailed = false;
        } else if (!out.fLinkFailed) {
            say("%s: cannot point the link at %s: %s", out.opt.link, out.name, strerror(errno));
            out.fLinkFailed = true;
        }
    }
    const char *gone = nullptr;
    if (out.fRetiredPending) {
        out.fRetiredPending = false;
        if (strcmp(out.retiredName, out.name) != 0)
            gone = out.retiredName;
    }
    retired(out.opt, out.szLogRoot, gone, out.name);
    return true;
}

// Opens the file of a new period: named from the time, or under --align
// from the period's start.
bool openNext(Output &out, time_t curTime, const struct tm &curTm)
{
    struct tm tmName = curTm;
    if (out.opt.align) {
        time_t tStart = alignedStart(curTime, out.tRotation);
        struct tm tmStart;
        if (localtime_r(&tStart, &tmStart))
            tmName = tmStart;
        out.tLogEnd = alignedEnd(curTime, out.tRotation);
    } else if (__builtin_add_overflow(curTime, out.tRotation, &out.tLogEnd)) {
        out.tLogEnd = std::numeric_limits<time_t>::max();
    }
    if (strftime(out.base, sizeof out.base, out.szLogRoot, &tmName) == 0 && out.szLogRoot[0] != '\0') {
        out.base[0] = '\0';
        if (!expandsEmpty(out.szLogRoot, &tmName)) {
            errno = ENAMETOOLONG;
            sayFailure(out.szLogRoot);
            exit(2);
        }
    }
    return openNumbered(out, out.opt.size > 0 ? sizeNumber(out.base, out.opt.size) : 0);
}

// The file of a new period, or after a size cut or --reopen the same name
// again within its period.
bool openLog(Output &out, time_t curTime, const struct tm &curTm)
{
    return out.fSameName ? openNumbered(out, out.number) : openNext(out, curTime, curTm);
}

// Returns how many of the n bytes were stored: all, or under --retry
// fewer, the part a failing write took in counted.
size_t writePiece(Output &out, const char *p, size_t n)
{
    if (n == 0)
        return 0;
    size_t written = writeOut(out.nLogFD, p, n);
    // Only the cuts look at what the file holds.
    if (out.opt.wholeLines || out.opt.size > 0)
        advance(out.cut, p, written);
    if (written < n)
        fail(out, out.name, 5);
    return written;
}

// --reopen: the open file was deleted, or its name now leads elsewhere
// (renamed away, replaced): the name is opened again.
void reopenIfGone(Output &out)
{
    struct stat open;
    struct stat named;
    if (fstat(out.nLogFD, &open) != 0)
        return;
    bool exists = stat(out.name, &named) == 0;
    if (!exists && errno != ENOENT && errno != ENOTDIR)
        return; // nothing known: the name may be fine
    if (exists && named.st_dev == open.st_dev && named.st_ino == open.st_ino && open.st_nlink > 0)
        return;
    const char *what = open.st_nlink > 0 ? "was renamed" : exists ? "was replaced" : "was deleted";
    say("%s %s; opening the name again", out.name, what);
    if (close(out.nLogFD) != 0 && errno != EINTR)
        sayFailure(out.name);
    out.nLogFD = -1;
    out.fSameName = true;
    openNumbered(out, out.number);
}

// Feeds what is held through deliver again, from the front, at the time
// of the try: held bytes go to the file open when they can be written.
void retryHeld(Output &out)
{
    if (out.opt.reopen && out.nLogFD >= 0)
        reopenIfGone(out);
    time_t now = time(nullptr);
    struct tm tmNow;
    if (!localtime_r(&now, &tmNow))
        tmNow = out.lastTm;
    out.fStuck = false;
    out.hold.consume(deliver(out, out.hold.data(), out.hold.size(), false, now, tmNow));
    tendRetirement(out.opt, out.szLogRoot, out.nLogFD >= 0 ? out.name : nullptr);
    if (out.fStuck)
        out.hold.failedAgain();
    else
        out.hold.end(out.name);
}

// Tries again whenever a try is due, and waits in between: until nothing
// is held, or with `input` until standard input is readable and there is
// room to hold another read. A full buffer leaves input in the pipe, so
// that the writer waits. SIGUSR1 is let into the wait only with ppoll, so
// that it cannot slip in between the test of the flag and a wait of up to
// 30 s; a try runs with it open, as a blocked write must give way to it.
void rideOut(Output &out, bool input)
{
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    while (out.hold.active()) {
        int wait = out.hold.untilDue();
        if (wait == 0) {
            retryHeld(out);
            continue;
        }
        // A running --on-retire command is watched meanwhile.
        int timeout;
        int fd = retirementFd(timeout);
        if (timeout >= 0 && timeout < wait)
            wait = timeout;
        struct pollfd pfd[2] = {{input && out.hold.roomForRead() ? 0 : -1, POLLIN, 0}, {fd, POLLIN, 0}};
        struct timespec ts = {wait / 1000, wait % 1000 * 1000000L};
        sigset_t open;
        sigprocmask(SIG_BLOCK, &usr1, &open);
        sigdelset(&open, SIGUSR1);
        int ready = gotUSR1 ? 0 : ppoll(pfd, 2, &ts, &open);
        sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
        if (gotUSR1)
            exit(0); // what is held is lost
        if (ready > 0 && pfd[0].revents != 0)
            return;
        tendRetirement(out.opt, out.szLogRoot, out.nLogFD >= 0 ? out.name : nullptr);
    }
}

// --syslog: a directory the first log cannot be made in is told at once,
// for servers whose loggers have no standard error; logging goes on.
void warnIfUnwritable(const Output &out)
{
    time_t now = time(nullptr);
    if (out.opt.align)
        now = alignedStart(now, out.tRotation);
    struct tm tmNow;
    char name[1024];
    if (!localtime_r(&now, &tmNow) || strftime(name, sizeof name, out.szLogRoot, &tmNow) == 0)
        return; // the first record reports it
    char dir[PATH_MAX];
    int trouble = directoryTrouble(name, out.opt.mkdir, dir, sizeof dir);
    if (trouble != 0)
        say("warning: %s: %s, so %s cannot be opened now", dir, strerror(trouble), name);
}

} // namespace

void setUpOutput(const Output &out)
{
    if (out.opt.link && !linkNameUsable(out.opt.link)) {
        say("--link: %s exists and is not a symbolic link", out.opt.link);
        exit(1);
    }
    if (out.opt.syslog) {
        useSyslog();
        warnIfUnwritable(out);
    }
    setUpRetirement(out.opt, out.szLogRoot);
}

size_t deliver(Output &out, const char *p, size_t n, bool fRotate, time_t curTime, const struct tm &curTm)
{
    const Options &opt = out.opt;
    size_t stored = 0;
    out.fDue = out.fDue || fRotate;
    out.lastTm = curTm;
    if (out.fStuck)
        return 0;
    for (;;) {
        if (out.nLogFD >= 0 && out.fDue) {
            Cut c = cutForRotation(out.cut, p, n, opt.wholeLines);
            // The rest of a line goes past a size cap only as far as a
            // size cut would let it.
            if (opt.size > 0 && c.take > 0) {
                Cut s = cutForSize(out.cut, p, c.take, opt.size, opt.wholeLines);
                if (s.take < c.take)
                    c = s;
            }
            size_t written = writePiece(out, p, c.take);
            stored += written;
            if (written < c.take)
                return stored;
            p += c.take;
            n -= c.take;
            if (!c.retire)
                return stored;
            retireOpen(out);
            out.fDue = false;
            if (c.take > 0 && n == 0)
                return stored; // the next file is opened by the next chunk
        }
        if (out.nLogFD < 0 && !openLog(out, curTime, curTm))
            return stored;
        if (n == 0)
            return stored;

        Cut c = opt.size > 0 ? cutForSize(out.cut, p, n, opt.size, opt.wholeLines) : Cut{n, false};
        size_t written = writePiece(out, p, c.take);
        stored += written;
        if (written < c.take)
            return stored;
        p += c.take;
        n -= c.take;
        // Full: the next number, within the same period, once there is
        // something to put in it.
        if (!c.retire || n == 0)
            return stored;
        retireOpen(out);
        out.fSameName = true;
        out.number++;
    }
}

void holdRest(Output &out, const char *p, size_t n)
{
    if (!out.hold.active()) {
        const char *action = out.failedStatus == 5 ? "write" : out.failedName == out.name ? "open" : "create";
        char failure[2048];
        snprintf(failure, sizeof failure, "cannot %s %s: %s", action, out.failedName, strerror(out.failedErrno));
        if (!out.hold.begin(failure, static_cast<size_t>(out.opt.buffer))) {
            // Nowhere to hold it: the failure ends the program as without --retry.
            errno = out.failedErrno;
            sayFailure(out.failedName);
            exit(out.failedStatus);
        }
        out.fAwait = true;
    }
    out.hold.put(p, n);
}

void awaitInput(Output &out)
{
    out.fAwait = false;
    if (out.hold.active()) {
        rideOut(out, true);
        out.fAwait = out.hold.active();
        return;
    }
    for (;;) {
        int timeout;
        int fd = retirementFd(timeout);
        struct pollfd pfd[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
        int ready = poll(pfd, fd >= 0 ? 2 : 1, timeout);
        if (gotUSR1 || (ready > 0 && pfd[0].revents != 0) || (ready < 0 && errno != EINTR))
            return;
        tendRetirement(out.opt, out.szLogRoot, out.nLogFD >= 0 ? out.name : nullptr);
    }
}

void tick(Output &out, time_t)
{
    if (out.opt.reopen && out.nLogFD >= 0 && !out.fStuck)
        reopenIfGone(out);
    tendRetirement(out.opt, out.szLogRoot, out.nLogFD >= 0 ? out.name : nullptr);
}

void storeHeld(Output &out)
{
    rideOut(out, false);
}

void finish(Output &out)
{
    rideOut(out, false);
    finishRetirement(out.opt, out.szLogRoot, out.nLogFD >= 0 ? out.name : nullptr);
}
