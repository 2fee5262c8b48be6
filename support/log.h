// SPDX-License-Identifier: BSD-2-Clause
// The open log and the road of a chunk into it: name the file, open it,
// cut the chunk, write, retire. The plain copy takes the same steps as
// every option; an option is a branch inside the step it changes.
#pragma once

#include "cut.h"
#include "hold.h"
#include "logfile.h"
#include "message.h"
#include "options.h"
#include "retire.h"
#include "share.h"
#include "stats.h"
#include "write.h"

#include <climits>
#include <cstddef>
#include <ctime>

class Log {
public:
    // What the loop's decision reads; only this unit writes them.
    int nLogFD = -1;  // the open log, -1 when none is
    time_t tLogEnd{}; // when its period ends

    // Checks at start-up what the options need; ends with status 1 when
    // they cannot work. Nothing of an option is set up without it. Not
    // inlined, as finish() and holdRest() are not: their buffers would
    // otherwise lie in main's frame, among the loop's stack pages.
    [[gnu::noinline]] void setUp(const char *szLogRoot, time_t tRotation, const Options &opt);

    // Something besides input needs watching (held input to retry, a
    // child to reap, a period's end to retire the file at, a sync owed,
    // metrics to write): the loop then waits here before it reads.
    bool waiting() const
    {
        return opt_.any && (hold_.active() || retire_.busy() || retire_.byAge() || stats_.pending() || fLinkOwed_ ||
                            (nLogFD >= 0 && ((fOnTime_ && !fOnTimeSeen_) || fUnsynced_)));
    }
    // How much the next read may bring: under --retry, while holding, no
    // more than the buffer has room for.
    size_t readRoom(size_t most) const { return hold_.active() ? hold_.room(most) : most; }
    // Returns once standard input is readable and may be taken in; dayEnd
    // is when the local day changes.
    void await(time_t dayEnd)
    {
        if (opt_.stats)
            stats_.tend();
        rideOut(true, dayEnd);
    }

    // A read interrupted by SIGHUP under --stats: FILE is written, and the
    // read is to be tried again, the log left open.
    bool hangUp() { return opt_.stats && stats_.hangUp(); }

    // Stores the n bytes of a chunk (none after an interrupted read),
    // rotating first when fRotate says so.
    void store(const char *p, size_t n, bool fRotate, time_t curTime, const struct tm &curTm);

    // What is owed before the program ends: held input, however long it
    // takes to store, and at the end of input the commands still queued.
    [[gnu::noinline]] void finish(Status why);

private:
    // What only the options need, apart from the plain copy's pages.
    [[gnu::noinline]] void setUpOptions(const char *szLogRoot, const Options &opt);
    // Every chunk's: taken into store() and the retry, so that the plain copy
    // costs no call. Its one source is built twice: with the options' branches
    // (fOptions), and for the plain copy with all of them known to be off,
    // which then costs no test of theirs.
    template <bool fOptions>
    [[gnu::always_inline]] inline size_t road(const char *p, size_t n, time_t curTime, const struct tm &curTm);
    // The chunk on its road: what is left of it, and how much is stored.
    struct Piece {
        const char *rest;
        size_t left;
        size_t stored;
    };
    template <bool fOptions> [[gnu::always_inline]] inline bool put(Piece &chunk, size_t take);
    template <bool fOptions> [[gnu::always_inline]] inline size_t writePiece(const char *p, size_t n);
    // The options' part of a chunk, on their road only: what they note as it
    // comes, what they do with what was and was not stored, and what they
    // keep of each write.
    [[gnu::always_inline]] inline void takeIn(size_t n, bool fRotate, time_t curTime, const struct tm &curTm);
    [[gnu::always_inline]] inline void settle(const char *p, size_t n, size_t stored, time_t curTime);
    [[gnu::always_inline]] inline void account(const char *p, size_t written, Wrote w);
    // Once a period: kept out of the chunk's road, which then needs no stack
    // guard of its own.
    [[gnu::noinline]] void retireOpen(Retired why);
    [[gnu::noinline]] bool openLog(time_t curTime, const struct tm &curTm);
    void nameLog(time_t curTime, const struct tm &curTm);
    bool openNumbered(unsigned number);
    [[gnu::noinline]] void tellForeign(Foreign what, unsigned next);
    unsigned nextNumber();
    void seeOthers();
    void pointLink();
    void settleLink();
    [[gnu::noinline]] void dropHeld();
    [[gnu::noinline]] void letGoShared();
    [[gnu::noinline]] void noteIdleEmpty();
    [[gnu::noinline]] bool dropIdleEmpty();
    bool fail(const char *name, bool dir, Status status);
    [[gnu::noinline]] void takeBackFresh();
    [[gnu::noinline]] void holdRest(const char *p, size_t n);
    void closeFailed();
    void tick(time_t curTime);
    [[gnu::noinline]] void reopenIfGone();
    void retryHeld();
    void rideOut(bool input, time_t dayEnd = 0);
    int untilDue(time_t dayEnd);
    [[gnu::noinline]] time_t syncDue() const;
    void retireOnTime(time_t dayEnd);
    void syncOpen();
    const char *current() const { return nLogFD >= 0 ? buf2_ : nullptr; }

    const char *szLogRoot_ = nullptr;
    time_t tRotation_{};
    Options opt_;
    bool fCuts_ = false;       // --whole-lines, --size or --retry: the cuts look at what the file holds
    bool fOnTime_ = false;     // a file is retired as its period ends, input or not
    bool fOnTimeSeen_ = false; // and this file's end was seen to already
    bool fShare_ = false;      // an option: the open file is held against other instances' limits
    bool fShared_ = false;     // another instance was seen writing this template
    FileId retiredId_;         // what the file retired last was
    DirLock linkLock_;
    Beneath beneath_;     // the template's fixed directory: every log is reached below it
    Beneath linkBeneath_; // --link's directory

    size_t nBase_ = 0;       // the expansion's length
    unsigned number_ = 0;    // the --size number
    CutState cut_ = {};      // what the open file holds
    bool fDue_ = false;      // a rotation waits for the end of a line
    bool fSameName_ = false; // the next open is of the same name, in its period
    bool fLinkFailed_ = false;
    bool fLinkOwed_ = false; // another process held the link's lock: pointed later
    LockWait linkWait_;
    bool fIdleMade_ = false;     // the open file was made for the link at an idle period's end
    bool fRetiredEmpty_ = false; // and it was retired having taken nothing
    // --retry: the open file was made by its open and has taken nothing yet,
    // so a failed write can take it back; and the name it was opened as.
    bool fFresh_ = false;
    bool fOpenedSame_ = false;
    // --retry: a write that failed left a line begun in the open file, which
    // it is then owed before a rotation, as under --whole-lines.
    bool fOwesLine_ = false;
    bool fRetiredPending_ = false;
    Retired dueWhy_ = Retired::Period; // under --stats, why the rotation due is
    NewFiles newFiles_;
    time_t lastTick_{};
    bool fUnsynced_ = false; // --sync: the open file holds what is not on disk
    time_t unsyncedSince_{};
    pid_t syncPid_ = -1;

    // A failure under --retry: what failed, errno's value, the status it
    // would have ended with.
    bool fStuck_ = false;
    const char *failedName_ = nullptr;
    bool fFailedDir_ = false;
    int failedErrno_ = 0;
    Status failedStatus_ = OpenFailed;
    Hold hold_;
    bool fDropped_ = false; // what was held at the end could not be stored in time
    struct tm lastTm_ = {}; // the last chunk's, for a retry whose time will not convert

    Stats stats_;

    // Last, written before they are read and left untouched until then: an
    // idle logger's memory is the pages it has touched. The retirement's
    // own buffers are at its end.
    // cppcheck-suppress uninitMemberVarPrivate
    char buf2_[1024 + 16]; // the open file: the expansion, then under --size its .N
    // cppcheck-suppress uninitMemberVarPrivate
    Retirement retire_;
    // cppcheck-suppress uninitMemberVarPrivate
    char retired_[sizeof buf2_]; // closed: retired once the next file has another name
    // cppcheck-suppress uninitMemberVarPrivate
    char failedDir_[sizeof buf2_]; // the directory --mkdir could not make, above buf2_
};
