// SPDX-License-Identifier: BSD-2-Clause
// The log's steps that run once a period or less: set-up, naming and
// opening a file, retiring it, failures and the end. Compiled for size;
// the chunk's road, in log.cpp, for speed.
#include "log.h"

#include "clock.h"
#include "input.h"
#include "logfile.h"
#include "period.h"
#include "plain.h"
#include "retention.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How many names in a row may hold what is not logcycle's own before the
// open fails.
constexpr int MostForeign = 64;

// To syslog: a directory the first log cannot be made in is told at once,
// for servers whose loggers have no standard error; logging goes on.
[[gnu::noinline]] void warnIfUnwritable(const char *szLogRoot, time_t tRotation, const Options &opt)
{
    char name[1024];
    time_t periodEnd;
    if (periodName(szLogRoot, tRotation, opt.align, time(nullptr), name, sizeof name, periodEnd) == 0)
        return; // the first record reports it
    char dir[PATH_MAX];
    int trouble = directoryTrouble(name, opt.mkdir, dir, sizeof dir);
    if (trouble != 0)
        say("warning: %s: %s, so %s cannot be opened now", dir, strerror(trouble), name);
}

} // namespace

PLAIN_ROAD void Log::setUp(const char *szLogRoot, time_t tRotation, const Options &opt)
{
    szLogRoot_ = szLogRoot;
    tRotation_ = tRotation;
    beneath_.setUpTemplate(szLogRoot);
    warnIfShared(szLogRoot);
    opt_ = opt;
    fCuts_ = opt.wholeLines || opt.size > 0 || opt.retry;
    fOnTime_ = opt.onRetire || opt.link || Limits::given(opt);
    // Every retired file is synced, off the read loop: set up whatever is given.
    retire_.setUp(opt, szLogRoot);
    if (syslogInUse())
        warnIfUnwritable(szLogRoot, tRotation, opt);
    if (opt.any)
        setUpOptions(szLogRoot, opt);
}

void Log::setUpOptions(const char *szLogRoot, const Options &opt)
{
    fShare_ = true;
    if (opt.link) {
        linkLock_.setUp(opt.link, fixedDirLen(opt.link));
        // Below the template's directory, nothing on the way is followed.
        linkBeneath_.setUp(opt.link, beneathLen(opt.link, szLogRoot));
    }
    // Told once, as a later failure of the link is; logging matters more
    // than the link, and a server may not restart a logger that ends.
    if (opt.link && !linkNameUsable(linkBeneath_, opt.link)) {
        say("--link: %s exists and is not a symbolic link; logging goes on without the link", opt.link);
        fLinkFailed_ = true;
    }
    char first[1024];
    time_t periodEnd;
    bool named =
        opt.group && periodName(szLogRoot, tRotation_, opt.align, time(nullptr), first, sizeof first, periodEnd) > 0;
    newFiles_ = newFiles(opt.mode, opt.group, named ? first : nullptr);
    if (opt.stats) {
        retire_.count(&stats_.commands);
        stats_.setUp(opt.stats, szLogRoot, opt.mkdir);
    }
}

// The number after a full file: once others are known to write, the highest
// that exists, so that no instance goes back to a number another has left.
unsigned Log::nextNumber()
{
    if (!fShared_)
        return number_ + 1;
    // Not memcpy: its checked form's resolver, run by the loader at every
    // start, sits among pages of the C library no other program here uses.
    char base[sizeof buf2_];
    snprintf(base, sizeof base, "%.*s", static_cast<int>(nBase_), buf2_);
    unsigned highest = sizeNumber(beneath_, base, opt_.size);
    return highest > number_ ? highest : number_ + 1;
}

PLAIN_ROAD void Log::retireOpen(Retired why)
{
    if (fIdleMade_)
        noteIdleEmpty();
    // What the file was, so that its hand-off, which opens it again, can
    // tell it from another that has taken its name meanwhile.
    struct stat st;
    retiredId_ = retire_.handsOff() && fstat(nLogFD, &st) == 0 ? FileId{st.st_dev, st.st_ino, true} : FileId{};
    if (fShare_)
        letGoShared();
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

// The writer's shared hold let go before the close: a child forked a
// moment before (a sync, the limits, a command) holds a copy of the
// descriptor until it is scheduled, and with it the hold, which would make
// the file's hand-off find it held and put it back in the queue.
//
// Under --on-retire the last instance to let go of a file hands it off,
// the others leave it to that one; that one keeps it exclusively, on a
// descriptor of its own, until the journal says it is owed, so that no
// other takes it up and hands it off in between. Each says first that the
// file is owed from its period's end: should the last one be killed, any
// instance takes it up then.
void Log::letGoShared()
{
    if (retire_.handsOff() && retiredId_.known) {
        retire_.lettingGo(buf2_);
        retiredId_.theirs = !lastToLetGo(nLogFD);
        retiredId_.lock = retiredId_.theirs ? -1 : fcntl(nLogFD, F_DUPFD_CLOEXEC, 0);
        if (retiredId_.lock >= 0)
            return;
    }
    ::flock(nLogFD, LOCK_UN);
}

// The file of a new period, or after a size cut or --reopen the same name
// again within its period.
PLAIN_ROAD bool Log::openLog(time_t curTime, const struct tm &curTm)
{
    if (!fSameName_) {
        nameLog(curTime, curTm);
        number_ = opt_.size > 0 ? sizeNumber(beneath_, buf2_, opt_.size) : 0;
    }
    return openNumbered(number_);
}

// Names the file of a new period from the time, or under --align from the
// period's start, and sets the period's end.
PLAIN_ROAD void Log::nameLog(time_t curTime, const struct tm &curTm)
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
// What stands at a name and is not this user's own is left as it is, and
// the next number taken.
PLAIN_ROAD bool Log::openNumbered(unsigned number)
{
    for (int tries = 0, foreign = 0;; tries++) {
        if (!numberedName(buf2_, nBase_, sizeof buf2_, number)) {
            buf2_[nBase_] = '\0';
            errno = ENAMETOOLONG;
            endOn(buf2_, OpenFailed);
        }
        number_ = number;
        bool existed = opt_.retry && faccessat(AT_FDCWD, buf2_, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
        Foreign what;
        struct stat st;
        for (;;) {
            nLogFD = openAppend(beneath_, buf2_, opt_.mkdir, newFiles_, failedDir_, sizeof failedDir_, what, &st);
            if (nLogFD >= 0 || errno != EINTR)
                break;
            if (stopped())
                end(Signalled);
        }
        if (nLogFD < 0 && what != Foreign::None && foreign++ < MostForeign) {
            tellForeign(what, ++number);
            continue;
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
            if (opt_.size > 0)
                cut_.size = st.st_size;
        }
        if (opt_.link)
            pointLink();
        bool gone = fRetiredPending_ && strcmp(retired_, buf2_) != 0;
        fRetiredPending_ = false;
        if (fRetiredEmpty_)
            gone = gone && !dropIdleEmpty();
        retire_.opened(buf2_, tLogEnd, gone ? retired_ : nullptr, retiredId_);
        // Held only now, once this instance's own holds on the name are let go.
        // Meanwhile another instance's --keep may have deleted it: opened again;
        // or another retires it: the next number, where a size cap gives one.
        Holding hold = fShare_ ? holdShared(nLogFD) : Holding::Held;
        if (hold == Holding::Held || (hold == Holding::Busy && opt_.size == 0) || tries >= 8)
            return true;
        close(nLogFD);
        nLogFD = -1;
        if (hold != Holding::Gone)
            number++;
    }
}

// Said once for each name: what is there stays, untouched, and the log goes
// on under the next number.
void Log::tellForeign(Foreign what, unsigned next)
{
    char nextName[sizeof buf2_];
    snprintf(nextName, sizeof nextName, "%.*s", static_cast<int>(nBase_), buf2_);
    if (!numberedName(nextName, nBase_, sizeof nextName, next))
        nextName[nBase_] = '\0';
    say("%s is %s, not a file of logcycle's own: left as it is; logging goes on in %s", buf2_, foreignName(what),
        nextName);
}

void Log::pointLink()
{
    // Never waited for: the link is pointed once the lock is let go, tried
    // again at each turn of the loop.
    DirLock::Got locked = linkLock_.take();
    if (locked == DirLock::Busy) {
        if (opt_.stats && !linkWait_.waiting())
            stats_.commands.housekeepingDelayed++;
        if (linkWait_.busy())
            say("--link: another process holds the lock on %s; %s is pointed at %s once it lets go", linkLock_.dir(),
                opt_.link, buf2_);
        fLinkOwed_ = true;
        return;
    }
    if (linkWait_.ended())
        say("--link: the lock on %s was let go; %s points at %s", linkLock_.dir(), opt_.link, buf2_);
    fLinkOwed_ = false;
    bool replaced = replaceLink(linkBeneath_, opt_.link, buf2_, nBase_);
    if (locked == DirLock::Taken)
        linkLock_.release();
    if (replaced) {
        fLinkFailed_ = false;
    } else if (!fLinkFailed_) {
        say("%s: cannot point the link at %s: %s", opt_.link, buf2_, strerror(errno));
        fLinkFailed_ = true;
    }
}

// At the end: the link is pointed if the lock can be had within a second;
// past that it is left as it is.
void Log::settleLink()
{
    for (int i = 0; fLinkOwed_ && i < 100; i++) {
        pointLink();
        if (fLinkOwed_)
            awaitInput(false, -1, 10);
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
    const char *leaf;
    char failed[8];
    if (!fFresh_)
        return;
    int saved = errno;
    int dir = beneath_.parent(buf2_, leaf, nullptr, failed, sizeof failed);
    bool same = dir >= 0 && fstat(nLogFD, &open) == 0 && open.st_size == 0 &&
                fstatat(dir, leaf, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == open.st_dev &&
                named.st_ino == open.st_ino;
    // Whoever deletes takes the file exclusively first: another instance
    // that has opened it since writes on into it, and it is no longer ours
    // to take back. A failed conversion has let go of the shared hold.
    if (same && fShare_ && ::flock(nLogFD, LOCK_EX | LOCK_NB) != 0) {
        same = false;
        fFresh_ = false;
        holdShared(nLogFD);
    }
    if (same) {
        unlinkat(dir, leaf, 0);
        close(nLogFD);
        nLogFD = -1;
        fSameName_ = fOpenedSame_;
    }
    Beneath::done(dir);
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

// --reopen: the open file was deleted, or its name now leads elsewhere
// (renamed away, replaced): the name is opened again.
void Log::reopenIfGone()
{
    struct stat open;
    struct stat named;
    if (fstat(nLogFD, &open) != 0)
        return;
    // Looked at, never followed: a link put in its place is a replacement.
    bool exists = lstat(buf2_, &named) == 0;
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

// The period is over and no input came: the file is retired now, unless
// the next one would have its name, or a line in it is not yet whole.
void Log::retireOnTime(time_t dayEnd)
{
    time_t now = time(nullptr);
    if (!fOnTime_ || fOnTimeSeen_ || nLogFD < 0 || (tLogEnd > now && dayEnd > now))
        return;
    // Looked at once a period: what stays open waits for the next record.
    fOnTimeSeen_ = true;
    // The link's file, made at the last period's end, has taken nothing:
    // it stays until a record comes, and no empty file is handed off.
    struct stat st;
    if (fIdleMade_ && fstat(nLogFD, &st) == 0 && st.st_size == 0)
        return;
    if (opt_.wholeLines && cut_.midLine && cut_.sinceNewline < LongestLine)
        return;
    struct tm tm;
    char next[sizeof buf2_];
    time_t at = opt_.align ? alignedStart(now, tRotation_) : now;
    size_t n = localtime_r(&at, &tm) ? strftime(next, 1024, szLogRoot_, &tm) : 0;
    bool sameName = n == nBase_ && strncmp(next, buf2_, n) == 0;
    if (sameName && opt_.size == 0)
        return; // the same name again: nothing is retired
    retireOpen(tLogEnd <= now ? Retired::Period : Retired::Day);
    fDue_ = false;
    // A hand-off or a limit may take the retired file away at once: the
    // link moves first, to the next file, made now (which hands the retired
    // one off once the link names it).
    struct tm tmNow;
    if (!sameName && opt_.link && (opt_.onRetire || Limits::given(opt_)) && localtime_r(&now, &tmNow)) {
        fRetiredPending_ = true;
        fIdleMade_ = openLog(now, tmNow);
    } else {
        fRetiredPending_ = false;
        retire_.retiredNow(retired_, retiredId_);
    }
    if (opt_.stats)
        stats_.tick(); // no input may come for a while: FILE shows the hand-off now
}

// The file made for the link at an idle period's end, retired: whether it
// took nothing, so that it is removed rather than handed off.
void Log::noteIdleEmpty()
{
    struct stat st;
    fRetiredEmpty_ = fstat(nLogFD, &st) == 0 && st.st_size == 0;
    fIdleMade_ = false;
}

// Removes the retired empty file once the link names the next one: true
// when it is gone. One that has taken data since (another instance's) is
// handed off as any other.
bool Log::dropIdleEmpty()
{
    fRetiredEmpty_ = false;
    struct stat st;
    return lstat(retired_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && unlink(retired_) == 0;
}

// --retry at the end of input: nothing could be stored in EndOfInputHold
// seconds, and what is held is dropped.
void Log::dropHeld()
{
    size_t dropped = hold_.drop();
    fDropped_ = true;
    if (opt_.stats) {
        stats_.dropped(dropped);
        stats_.held(0);
    }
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
        // Its name too: a file made since its directory was last synced is
        // not on disk by its data alone.
        const char *leaf;
        char failed[8];
        int dir = beneath_.parent(buf2_, leaf, nullptr, failed, sizeof failed);
        int readable = dir >= 0 ? openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        if (readable >= 0)
            fsync(readable);
        _exit(0);
    }
}

PLAIN_ROAD void Log::finish(Status why)
{
    // What is held is tried for a bounded time; dropped, the end tells the
    // failure as the plain program's would have.
    if (hold_.active())
        hold_.lastTries();
    rideOut(false);
    if (fLinkOwed_)
        settleLink();
    if (why == EndOfInput)
        retire_.finish(current());
    end(fDropped_ ? failedStatus_ : why);
}
