// SPDX-License-Identifier: BSD-2-Clause
#include "output.h"

#include "logfile.h"
#include "message.h"
#include "period.h"
#include "retire.h"
#include "stop.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A failure to open or write: under --retry it is held, otherwise it ends
// the program with the plain copy's status and message.
bool fail(Output &out, const char *name, int status)
{
    if (!out.opt.retry) {
        sayFailure(name);
        exit(status);
    }
    out.fStuck = true;
    out.failedName = name;
    out.failedErrno = errno;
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

bool writePiece(Output &out, const char *p, size_t n)
{
    if (n == 0)
        return true;
    if (!writeAll(out.nLogFD, p, n))
        return fail(out, out.name, 5);
    // Only the cuts look at what the file holds.
    if (out.opt.wholeLines || out.opt.size > 0)
        advance(out.cut, p, n);
    return true;
}

} // namespace

void setUpOutput(const Output &out)
{
    if (out.opt.link && !linkNameUsable(out.opt.link)) {
        say("--link: %s exists and is not a symbolic link", out.opt.link);
        exit(1);
    }
    if (out.opt.syslog)
        useSyslog();
    setUpRetirement(out.opt, out.szLogRoot);
}

size_t deliver(Output &out, const char *p, size_t n, bool fRotate, time_t curTime, const struct tm &curTm)
{
    const Options &opt = out.opt;
    size_t stored = 0;
    out.fDue = out.fDue || fRotate;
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
            if (!writePiece(out, p, c.take))
                return stored;
            p += c.take;
            n -= c.take;
            stored += c.take;
            if (!c.retire)
                return stored;
            retireOpen(out);
            out.fDue = false;
            if (c.take > 0 && n == 0)
                return stored; // the next file is opened by the next chunk
        }
        if (out.nLogFD < 0 && !openNext(out, curTime, curTm))
            return stored;
        if (n == 0)
            return stored;

        Cut c = opt.size > 0 ? cutForSize(out.cut, p, n, opt.size, opt.wholeLines) : Cut{n, false};
        if (!writePiece(out, p, c.take))
            return stored;
        p += c.take;
        n -= c.take;
        stored += c.take;
        // Full: the next number, within the same period, once there is
        // something to put in it.
        if (!c.retire || n == 0)
            return stored;
        retireOpen(out);
        if (!openNumbered(out, out.number + 1))
            return stored;
    }
}

void awaitInput(Output &out)
{
    out.fAwait = false;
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
    tendRetirement(out.opt, out.szLogRoot, out.nLogFD >= 0 ? out.name : nullptr);
}

void finish(Output &out)
{
    finishRetirement(out.opt, out.szLogRoot, out.nLogFD >= 0 ? out.name : nullptr);
}
