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

// How soon a link whose lock another held is tried again, in ms.
constexpr int LinkRetryMs = 20;

} // namespace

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
        stats_.stored(p, written);
    if (written > 0)
        fFresh_ = false;
    // Owed until the line ends.
    fOwesLine_ = (fOwesLine_ || w == Wrote::Failed) && cut_.midLine;
    if (w == Wrote::Failed) {
        fail(buf2_, false, WriteFailed);
        takeBackFresh();
    }
}

// Once a second at most: what the options check by the clock.
void Log::tick(time_t curTime)
{
    lastTick_ = curTime;
    if (opt_.reopen && nLogFD >= 0 && !fStuck_)
        reopenIfGone();
    retire_.tend(current());
    if (fLinkOwed_)
        pointLink();
    if (opt_.stats)
        stats_.tick();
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
            if (ms == 0 && hold_.overdue()) {
                dropHeld();
                continue;
            }
            if (ms == 0) {
                retryHeld();
                continue;
            }
        }
        int timeout;
        int child = retire_.fd(timeout);
        int fd = opt_.stats ? stats_.watch(child, timeout) : child;
        if (timeout >= 0 && (ms < 0 || timeout < ms))
            ms = timeout;
        int due = input ? untilDue(dayEnd) : -1;
        // What waits in the pipe goes first: its read decides the rotation.
        if (due == 0 && awaitInput(true, -1, 0) == Woke::Input)
            return;
        if (due == 0) {
            retireOnTime(dayEnd);
            if (fUnsynced_ && syncDue() <= time(nullptr))
                syncOpen();
            continue;
        }
        if (due > 0 && (ms < 0 || due < ms))
            ms = due;
        // An owed link is tried again soon: another instance holds its lock
        // for a moment.
        if (fLinkOwed_ && (ms < 0 || ms > LinkRetryMs))
            ms = LinkRetryMs;
        bool room = !hold_.active() || hold_.roomForRead();
        Woke woke = awaitInput(input && room, fd, ms);
        // A child that has not ended needs no look at every chunk: what is
        // due by the clock meanwhile the loop's tick looks at once a second.
        if (woke != Woke::Input || child < 0 || fd != child)
            retire_.tend(current());
        if (fLinkOwed_)
            pointLink();
        if (opt_.stats) {
            stats_.tend();
            stats_.commandsMoved();
        }
        if (woke == Woke::Input)
            return;
    }
}

// When --sync owes the open file's data to the disk; beyond what time_t
// holds, never.
time_t Log::syncDue() const
{
    time_t due;
    if (__builtin_add_overflow(unsyncedSince_, opt_.syncSeconds, &due))
        return std::numeric_limits<time_t>::max();
    return due;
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
    time_t synced = syncDue();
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
