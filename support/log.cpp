// SPDX-License-Identifier: BSD-2-Clause
#include "log.h"

#include "clock.h"
#include "input.h"
#include "logfile.h"
#include "period.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// --syslog: a directory the first log cannot be made in is told at once,
// for servers whose loggers have no standard error; logging goes on.
void warnIfUnwritable(const char *szLogRoot, time_t tRotation, const Options &opt)
{
    time_t now = time(nullptr);
    if (opt.align)
        now = alignedStart(now, tRotation);
    struct tm tmNow;
    char name[1024];
    if (!localtime_r(&now, &tmNow) || strftime(name, sizeof name, szLogRoot, &tmNow) == 0)
        return; // the first record reports it
    char dir[PATH_MAX];
    int trouble = directoryTrouble(name, opt.mkdir, dir, sizeof dir);
    if (trouble != 0)
        say("warning: %s: %s, so %s cannot be opened now", dir, strerror(trouble), name);
}

} // namespace

void Log::setUp(const char *szLogRoot, time_t tRotation, const Options &opt)
{
    szLogRoot_ = szLogRoot;
    tRotation_ = tRotation;
    opt_ = opt;
    fCuts_ = opt.wholeLines || opt.size > 0 || opt.retry;
    fOnTime_ = opt.onRetire || opt.link || opt.keep > 0 || opt.maxAgeDays > 0 || opt.maxTotal > 0;
    // Every retired file is synced, off the read loop: set up whatever is given.
    retire_.setUp(opt, szLogRoot);
    if (!opt.any)
        return;
    fShare_ = true;
    if (opt.link)
        linkLock_.setUp(opt.link, fixedDirLen(opt.link));
    if (opt.syslog) {
        useSyslog();
        warnIfUnwritable(szLogRoot, tRotation, opt);
    }
    // Told once, as a later failure of the link is; logging matters more
    // than the link, and a server may not restart a logger that ends.
    if (opt.link && !linkNameUsable(opt.link)) {
        say("--link: %s exists and is not a symbolic link; logging goes on without the link", opt.link);
        fLinkFailed_ = true;
    }
    newFiles_ = newFiles(opt.mode, opt.group);
    if (opt.stats) {
        retire_.count(&stats_.commands);
        stats_.setUp(opt.stats, szLogRoot);
    }
}

void Log::store(const char *p, size_t n, bool fRotate, time_t curTime, const struct tm &curTm)
{
    const bool fOptions = opt_.any;
    if (fOptions)
        takeIn(n, fRotate, curTime, curTm);
    fDue_ = fDue_ || fRotate;
    // Held input goes first: what comes meanwhile waits behind it.
    size_t stored = !fOptions ? road<false>(p, n, curTime, curTm) : fStuck_ ? 0 : road<true>(p, n, curTime, curTm);
    if (fOptions)
        settle(p, n, stored, curTime);
    if (stopped())
        end(Signalled);
}

void Log::takeIn(size_t n, bool fRotate, time_t curTime, const struct tm &curTm)
{
    if (curTime != lastTick_)
        tick(curTime);
    if (opt_.stats) {
        if (n > 0)
            stats_.read(n, curTime);
        if (fRotate && !fDue_)
            dueWhy_ = tLogEnd <= curTime ? Retired::Period : n == 0 ? Retired::Interrupted : Retired::Day;
    }
    if (opt_.retry)
        lastTm_ = curTm;
}

void Log::settle(const char *p, size_t n, size_t stored, time_t curTime)
{
    if (fStuck_)
        holdRest(p + stored, n - stored);
    if (opt_.syncSeconds > 0 && stored > 0 && !fUnsynced_) {
        fUnsynced_ = true;
        unsyncedSince_ = curTime;
    }
}

// Returns how many of the n bytes were stored: all, or under --retry fewer
// when a file could not be opened or written (fStuck_ is then set).
template <bool fOptions> size_t Log::road(const char *p, size_t n, time_t curTime, const struct tm &curTm)
{
    const bool fSize = fOptions && opt_.size > 0;
    Piece chunk = {p, n, 0};
    if (fSize && nLogFD >= 0)
        seeOthers();
    for (;;) {
        if (nLogFD >= 0 && fDue_) {
            // The rest of a line goes past a size cap only as far as a size
            // cut would let it.
            Cut c = cutForRotation(cut_, chunk.rest, chunk.left, opt_.wholeLines || fOwesLine_);
            if (fSize && c.take > 0) {
                Cut s = cutForSize(cut_, chunk.rest, c.take, opt_.size, opt_.wholeLines);
                if (s.take < c.take)
                    c = s;
            }
            if (!put<fOptions>(chunk, c.take) || !c.retire)
                return chunk.stored;
            retireOpen(dueWhy_);
            fDue_ = false;
            if (c.take > 0 && chunk.left == 0)
                return chunk.stored; // the next file is opened by the next chunk
        }
        if (nLogFD < 0 && !openLog(curTime, curTm))
            return chunk.stored;
        if (chunk.left == 0)
            return chunk.stored;

        Cut c = fSize ? cutForSize(cut_, chunk.rest, chunk.left, opt_.size, opt_.wholeLines) : Cut{chunk.left, false};
        // Full: the next number, within the same period, once there is
        // something to put in it.
        if (!put<fOptions>(chunk, c.take) || !c.retire || chunk.left == 0)
            return chunk.stored;
        retireOpen(Retired::Size);
        fSameName_ = true;
        number_ = nextNumber();
    }
}

// --size: what other instances on the template wrote counts toward the cap
// (one fstat a chunk).
void Log::seeOthers()
{
    struct stat st;
    if (fstat(nLogFD, &st) != 0 || st.st_size == cut_.size)
        return;
    fShared_ = fShared_ || st.st_size > cut_.size;
    cut_.size = st.st_size;
}

// The number after a full file: once others are known to write, the highest
// that exists, so that no instance goes back to a number another has left.
unsigned Log::nextNumber()
{
    if (!fShared_)
        return number_ + 1;
    char base[sizeof buf2_];
    memcpy(base, buf2_, nBase_);
    base[nBase_] = '\0';
    unsigned highest = sizeNumber(base, opt_.size);
    return highest > number_ ? highest : number_ + 1;
}

// Writes the first `take` bytes of what is left of the chunk and moves past
// them; false when they were not stored whole.
template <bool fOptions> bool Log::put(Piece &chunk, size_t take)
{
    size_t written = writePiece<fOptions>(chunk.rest, take);
    chunk.stored += written;
    if (written < take)
        return false;
    chunk.rest += take;
    chunk.left -= take;
    return true;
}

void Log::retireOpen(Retired why)
{
    // The last instance to let go of a file hands it off, on the descriptor
    // it wrote with, now held exclusively.
    if (retire_.handsOff() && letGo(nLogFD)) {
        nKeptFD_ = nLogFD;
        nLogFD = -1;
    }
    // The data is already lost when a close reports it; ending would lose more.
    if (nLogFD >= 0 && close(nLogFD) != 0 && errno != EINTR)
        closeFailed();
    nLogFD = -1;
    if (opt_.stats)
        stats_.retired(why);
    fUnsynced_ = false; // the hand-off syncs it
    snprintf(retired_, sizeof retired_, "%s", buf2_);
    fRetiredPending_ = true;
}

// The file of a new period, or after a size cut or --reopen the same name
// again within its period.
bool Log::openLog(time_t curTime, const struct tm &curTm)
{
    if (!fSameName_) {
        nameLog(curTime, curTm);
        number_ = opt_.size > 0 ? sizeNumber(buf2_, opt_.size) : 0;
    }
    return openNumbered(number_);
}

// Names the file of a new period from the time, or under --align from the
// period's start, and sets the period's end.
void Log::nameLog(time_t curTime, const struct tm &curTm)
{
    struct tm tmName = curTm;
    if (opt_.align) {
        time_t tStart = alignedStart(curTime, tRotation_);
        struct tm tmStart;
        if (localtime_r(&tStart, &tmStart))
            tmName = tmStart;
        tLogEnd = alignedEnd(curTime, tRotation_);
    } else if (__builtin_add_overflow(curTime, tRotation_, &tLogEnd)) {
        // Beyond what time_t holds a period never ends, as one that long would not.
        tLogEnd = std::numeric_limits<time_t>::max();
    }
    nBase_ = strftime(buf2_, 1024, szLogRoot_, &tmName);
    if (nBase_ == 0 && szLogRoot_[0] != '\0') {
        // Nothing written: the name did not fit, or it is empty (a
        // conversion with no text in this locale), which the open then
        // reports as such.
        buf2_[0] = '\0';
        if (!expandsEmpty(szLogRoot_, &tmName)) {
            errno = ENAMETOOLONG;
            endOn(szLogRoot_, OpenFailed);
        }
    }
}

// Opens file `number` of the period's name; the period is already set.
bool Log::openNumbered(unsigned number, int tries)
{
    if (!numberedName(buf2_, nBase_, sizeof buf2_, number)) {
        buf2_[nBase_] = '\0';
        errno = ENAMETOOLONG;
        endOn(buf2_, OpenFailed);
    }
    number_ = number;
    bool existed = opt_.retry && access(buf2_, F_OK) == 0;
    for (;;) {
        nLogFD = openAppend(buf2_, opt_.mkdir, newFiles_, failedDir_, sizeof failedDir_);
        if (nLogFD >= 0 || errno != EINTR)
            break;
        if (stopped())
            end(Signalled);
    }
    if (nLogFD < 0)
        return failedDir_[0] != '\0' ? fail(failedDir_, true, OpenFailed) : fail(buf2_, false, OpenFailed);

    fFresh_ = opt_.retry && !existed;
    fOpenedSame_ = fSameName_;
    fOwesLine_ = false;
    fSameName_ = false;
    fOnTimeSeen_ = false;
    if (opt_.stats)
        stats_.opened();
    if (fCuts_) {
        cut_ = {};
        struct stat st;
        if (opt_.size > 0 && fstat(nLogFD, &st) == 0)
            cut_.size = st.st_size;
    }
    if (opt_.link)
        pointLink();
    bool gone = fRetiredPending_ && strcmp(retired_, buf2_) != 0;
    fRetiredPending_ = false;
    retire_.opened(buf2_, tLogEnd, gone ? retired_ : nullptr, nKeptFD_);
    nKeptFD_ = -1;
    // Held only now, once this instance's own holds on the name are let go.
    // Meanwhile another instance's --keep may have deleted it: opened again;
    // or another retires it: the next number, where a size cap gives one.
    Holding hold = fShare_ ? holdShared(nLogFD) : Holding::Held;
    if (hold == Holding::Held || (hold == Holding::Busy && opt_.size == 0) || tries >= 8)
        return true;
    close(nLogFD);
    nLogFD = -1;
    return openNumbered(hold == Holding::Gone ? number : number + 1, tries + 1);
}

void Log::pointLink()
{
    bool locked = linkLock_.take();
    bool replaced = replaceLink(opt_.link, buf2_, nBase_);
    if (locked)
        linkLock_.release();
    if (replaced) {
        fLinkFailed_ = false;
    } else if (!fLinkFailed_) {
        say("%s: cannot point the link at %s: %s", opt_.link, buf2_, strerror(errno));
        fLinkFailed_ = true;
    }
}

// Returns how many of the n bytes were stored: all, or under --retry
// fewer, the part a failing write took in counted.
template <bool fOptions> size_t Log::writePiece(const char *p, size_t n)
{
    if (n == 0)
        return 0;
    size_t written;
    Wrote w = writeAll(nLogFD, p, n, written);
    if (fOptions || w != Wrote::Stored)
        account(p, written, w);
    return written;
}

void Log::account(const char *p, size_t written, Wrote w)
{
    if (w == Wrote::Stopped)
        end(Signalled);
    if (fCuts_)
        advance(cut_, p, written);
    if (opt_.stats && written > 0)
        stats_.stored(written);
    if (written > 0)
        fFresh_ = false;
    // Owed until the line ends.
    fOwesLine_ = (fOwesLine_ || w == Wrote::Failed) && cut_.midLine;
    if (w == Wrote::Failed) {
        fail(buf2_, false, WriteFailed);
        takeBackFresh();
    }
}

// A failure to open or write: under --retry it is held, otherwise it ends
// the program with the plain copy's status and message. A name too long
// will not heal: it ends the program either way.
bool Log::fail(const char *name, bool dir, Status status)
{
    if (opt_.stats) {
        int saved = errno;
        stats_.failed(status == WriteFailed ? Failure::Write : Failure::Open);
        errno = saved;
    }
    if (!opt_.retry || errno == ENAMETOOLONG)
        endOn(name, status);
    fStuck_ = true;
    failedName_ = name;
    fFailedDir_ = dir;
    failedErrno_ = errno;
    failedStatus_ = status;
    return false;
}

// --retry: a file that the failing open made and that has taken nothing
// is no file yet: removed, and opened again at the try that can write it,
// so that an outage makes one new file, not one a try.
void Log::takeBackFresh()
{
    struct stat open;
    struct stat named;
    if (!fFresh_ || fstat(nLogFD, &open) != 0 || open.st_size != 0 || stat(buf2_, &named) != 0 ||
        named.st_dev != open.st_dev || named.st_ino != open.st_ino)
        return;
    int saved = errno;
    unlink(buf2_);
    close(nLogFD);
    nLogFD = -1;
    fSameName_ = fOpenedSame_;
    errno = saved;
}

// --retry: what could not be stored waits, in order, behind what waits already.
void Log::holdRest(const char *p, size_t n)
{
    if (!hold_.active()) {
        const char *action = failedStatus_ == WriteFailed ? "write" : fFailedDir_ ? "create" : "open";
        char failure[PATH_MAX + 128];
        snprintf(failure, sizeof failure, "cannot %s %s: %s", action, failedName_, strerror(failedErrno_));
        if (!hold_.begin(failure, static_cast<size_t>(opt_.buffer))) {
            // Nowhere to hold it: the failure ends the program as without --retry.
            errno = failedErrno_;
            endOn(failedName_, failedStatus_);
        }
    }
    hold_.put(p, n);
    if (opt_.stats)
        stats_.held(hold_.size());
}

void Log::closeFailed()
{
    sayFailure(buf2_);
    if (opt_.stats)
        stats_.failed(Failure::Close);
}

// Once a second at most: what the options check by the clock.
void Log::tick(time_t curTime)
{
    lastTick_ = curTime;
    if (opt_.reopen && nLogFD >= 0 && !fStuck_)
        reopenIfGone();
    retire_.tend(current());
    if (opt_.stats)
        stats_.tick();
}

// --reopen: the open file was deleted, or its name now leads elsewhere
// (renamed away, replaced): the name is opened again.
void Log::reopenIfGone()
{
    struct stat open;
    struct stat named;
    if (fstat(nLogFD, &open) != 0)
        return;
    bool exists = stat(buf2_, &named) == 0;
    if (!exists && errno != ENOENT && errno != ENOTDIR)
        return; // nothing known: the name may be fine
    if (exists && named.st_dev == open.st_dev && named.st_ino == open.st_ino && open.st_nlink > 0)
        return;
    const char *what = open.st_nlink > 0 ? "was renamed" : exists ? "was replaced" : "was deleted";
    say("%s %s; opening the name again", buf2_, what);
    if (close(nLogFD) != 0 && errno != EINTR)
        closeFailed();
    nLogFD = -1;
    if (opt_.stats)
        stats_.retired(Retired::Reopen);
    fSameName_ = true;
    openNumbered(number_);
}

// Feeds what is held down the road again, from the front, at the time of
// the try: held bytes go to the file open when they can be written.
void Log::retryHeld()
{
    if (opt_.reopen && nLogFD >= 0)
        reopenIfGone();
    time_t now = opt_.align ? preciseTime() : time(nullptr);
    struct tm tmNow;
    if (!localtime_r(&now, &tmNow))
        tmNow = lastTm_;
    fStuck_ = false;
    if (opt_.stats)
        stats_.at(now);
    hold_.consume(road<true>(hold_.data(), hold_.size(), now, tmNow));
    retire_.tend(current());
    if (fStuck_)
        hold_.failedAgain();
    else
        hold_.end(buf2_);
    if (opt_.stats)
        stats_.held(hold_.active() ? hold_.size() : 0);
}

// Tries again whenever a try is due and tends a running child, waiting in
// between: with `input` until standard input is readable and may be taken
// in (a full buffer leaves input in the pipe, so that the writer waits),
// retiring the file as its period ends and syncing it when --sync says so;
// without input until nothing is held.
void Log::rideOut(bool input, time_t dayEnd)
{
    while (hold_.active() || (input && waiting())) {
        int ms = -1;
        if (hold_.active()) {
            ms = hold_.untilDue();
            if (ms == 0) {
                retryHeld();
                continue;
            }
        }
        int timeout;
        int fd = retire_.fd(timeout);
        if (opt_.stats)
            fd = stats_.watch(fd, timeout);
        if (timeout >= 0 && (ms < 0 || timeout < ms))
            ms = timeout;
        int due = input ? untilDue(dayEnd) : -1;
        // What waits in the pipe goes first: its read decides the rotation.
        if (due == 0 && awaitInput(true, -1, 0) == Woke::Input)
            return;
        if (due == 0) {
            retireOnTime(dayEnd);
            if (fUnsynced_ && unsyncedSince_ + static_cast<time_t>(opt_.syncSeconds) <= time(nullptr))
                syncOpen();
            continue;
        }
        if (due > 0 && (ms < 0 || due < ms))
            ms = due;
        bool room = !hold_.active() || hold_.roomForRead();
        Woke woke = awaitInput(input && room, fd, ms);
        retire_.tend(current());
        if (opt_.stats)
            stats_.tend();
        if (woke == Woke::Input)
            return;
    }
}

// Milliseconds until the open file's period ends (when it is retired on
// time) or its data is owed to the disk; 0 when that is now, -1: never.
int Log::untilDue(time_t dayEnd)
{
    if (nLogFD < 0 || fStuck_)
        return -1;
    time_t due = std::numeric_limits<time_t>::max();
    if (fOnTime_ && !fOnTimeSeen_)
        due = tLogEnd < dayEnd ? tLogEnd : dayEnd;
    time_t synced = unsyncedSince_ + static_cast<time_t>(opt_.syncSeconds);
    if (fUnsynced_ && synced < due)
        due = synced;
    if (due == std::numeric_limits<time_t>::max())
        return retire_.byAge() ? 1000 : -1;
    time_t now = time(nullptr);
    if (due <= now)
        return 0;
    // Looked at again each second: the clock may have been set meanwhile.
    return 1000;
}

// The period is over and no input came: the file is retired now, unless
// the next one would have its name, or a line in it is not yet whole.
void Log::retireOnTime(time_t dayEnd)
{
    time_t now = time(nullptr);
    if (!fOnTime_ || fOnTimeSeen_ || nLogFD < 0 || (tLogEnd > now && dayEnd > now))
        return;
    // Looked at once a period: what stays open waits for the next record.
    fOnTimeSeen_ = true;
    if (opt_.wholeLines && cut_.midLine && cut_.sinceNewline < LongestLine)
        return;
    struct tm tm;
    char next[sizeof buf2_];
    time_t at = opt_.align ? alignedStart(now, tRotation_) : now;
    size_t n = localtime_r(&at, &tm) ? strftime(next, 1024, szLogRoot_, &tm) : 0;
    if (n == nBase_ && strncmp(next, buf2_, n) == 0 && opt_.size == 0)
        return; // the same name again: nothing is retired
    retireOpen(tLogEnd <= now ? Retired::Period : Retired::Day);
    fDue_ = false;
    fRetiredPending_ = false;
    retire_.retiredNow(retired_, nKeptFD_);
    nKeptFD_ = -1;
}

// --sync: the open file's data to disk, in a child, so the loop never waits.
void Log::syncOpen()
{
    if (syncPid_ > 0 && waitpid(syncPid_, nullptr, WNOHANG) == 0) {
        unsyncedSince_++; // the last is still at it: looked at again in a second
        return;
    }
    fUnsynced_ = false;
    syncPid_ = fork();
    if (syncPid_ == 0) {
        fdatasync(nLogFD);
        _exit(0);
    }
}

void Log::finish(Status why)
{
    rideOut(false);
    if (why == EndOfInput)
        retire_.finish(current());
    end(why);
}
