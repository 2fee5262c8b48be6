// SPDX-License-Identifier: BSD-2-Clause
// What happens to a file once it is retired: it is synced to disk off the
// read loop, handed to --on-retire's command (tried again when it fails,
// ended when it outlasts --retire-timeout, recorded in a journal so that a
// crash loses no hand-off), and then the limits of --keep, --max-age and
// --max-total apply, in a child of their own, one at a time with the
// commands. Nothing of it is allocated before a file is retired.
#pragma once

#include "journal.h"
#include "names.h"
#include "retention.h"
#include "stats.h"
#include "options.h"
#include "share.h"

#include <cstddef>
#include <ctime>

#include <sys/types.h>

// Files waiting for their turn; past this a file's command is skipped.
constexpr size_t RetireQueueBound = 64;

// How long the end of input waits for the commands still owed, in seconds.
constexpr int RetireFinishWait = 60;

// A retired file another instance holds is looked at again this often (s),
// and at the end of input for this long at most: it is then that instance's.
constexpr double RetireHeldRetry = 0.25;
constexpr double RetireHeldSettle = 0.5;

// What tells a retired file from another under its name later: its device
// and inode as it was let go.
// Under --on-retire, `theirs` says another instance still held it as this
// one let go, and hands it off; else `lock`, when not -1, holds it
// exclusively until its retirement is in the journal.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;
    bool theirs = false;
    int lock = -1;
};

// Whether an --on-retire command names its file ($1, $@ or ${1...}).
bool namesItsFile(const char *command);

class Retirement {
public:
    // Checks at start-up what the options need (a template whose names can
    // be recognised); ends with status 1 and a message when they cannot work.
    // With --on-retire, takes up what the journal says an earlier run owes.
    void setUp(const Options &opt, const char *szLogRoot);
    // A child runs, or a file waits for its turn or its next try, and the
    // loop must watch it. A sync alone is not watched: it is reaped at the
    // next retirement.
    bool busy() const { return !lazy_ && (pid_ >= 0 || queued_ > 0 || limitsOwed_); }
    // --max-age: looked at while idle too.
    bool byAge() const { return limits_.byAge(); }
    // Under --on-retire: the last instance on the template to let go of a
    // file hands it off.
    bool handsOff() const { return onRetire_ != nullptr; }

    // `current` was opened, its period ending at `end`; `retired` is the
    // file that this retired, or null when nothing was (the first open of
    // the run, or the same name again), and `id` what it was. The first
    // open applies the limits to what earlier runs left. No descriptor is
    // kept for a file waiting for its turn: it is opened again then, taken
    // exclusively and checked to be the file that was retired.
    void opened(const char *current, time_t end, const char *retired, FileId &id);

    // `name` was retired as its period ended, with no file opened after it.
    void retiredNow(const char *name, FileId &id);

    // Reaps a child that ended, applies the limits and starts the next.
    void tend(const char *current);

    // What the wait must watch: a descriptor that turns readable when the
    // running child ends, or -1; `timeout` (ms) is set when something is due
    // without one (a try, a timeout, the limits of an idle hour).
    int fd(int &timeout) const;

    // At the end of input: waits, within RetireFinishWait, for the commands queued.
    void finish(const char *current);

    // At exit (SIGUSR1 or a failure): names the queued files whose commands will not run.
    void drop();

    // The open file `name` is about to be let go of: owed from its
    // period's end, whoever lets go of it last.
    void lettingGo(const char *name) { journal_.left(name); }

    // --stats: where the commands are counted.
    void count(CommandCounts *counts) { counts_ = counts; }

private:
    struct Entry {
        char name[1040];
        double due;   // on the monotonic clock
        int tries;    // failed so far
        bool journal; // recorded as retired
        bool again;   // its command may have run on it before and been cut short
        bool other;   // another instance held it at the last look
        FileId id;    // the file retired under the name
        int lock;     // while its command runs: the file held exclusively; else -1
    };
    enum class Phase { Handing, Limits };

    [[gnu::noinline]] void setUpHandOff(const Options &opt, const char *szLogRoot);
    [[gnu::noinline]] void beginJournalAfresh(const char *current, time_t end);
    void enqueue(const char *name, bool recorded, FileId *id = nullptr);
    [[gnu::noinline]] void recordRetired(Entry &e, FileId *id);
    [[gnu::noinline]] void skipped(const char *name, FileId *id) const;
    [[gnu::noinline]] static void letGo(FileId &id);
    bool held(const char *path) const;
    bool inHand(const char *path) const;
    bool stillOwed(const char *name);
    [[gnu::noinline]] void takeUp(const char *current, bool syncJournal);
    void takeLeft(const char *left);
    [[gnu::noinline]] void firstOpenHandOff(const char *current);
    void sweepEmpty(const char *current);
    int putBack(Claim &how, bool runAgain);
    void givenUp();
    static bool heldBy(const char *path, void *by);
    void applyLimits(const char *current);
    void takeUpLeftOpen(const char *current);
    void startLimits(const char *current);
    void limitsEnded(int code);
    bool handing() const { return pid_ >= 0 && phase_ != Phase::Limits; }
    bool start(const Entry &e);
    void startSync();
    void syncWaiting(const char *name);
    void syncDetached(const Entry *entry);
    bool reaped();
    void handled(bool ok, const char *why);
    void startNext(const char *current);
    void unqueue(const char *name);
    static void release(Entry &e);
    void timeOut();

    CommandCounts *counts_ = nullptr;
    bool lazy_ = true;           // no command and no limit: retired files are only synced
    bool overflow_ = false;      // more were retired than the queue holds: the next sync is of the whole file system
    bool firstOpened_ = false;   // the run's first open took up what the run before left open
    bool retiredOnTime_ = false; // with no file open after it
    time_t limitsAt_ = 0;        // when they last applied, by the loop's clock, for an idle --max-age
    bool limitsOwed_ = false;    // a pass waits for the child's slot, or for limitsDue_
    LockWait limitsWait_;        // another holds the directory's lock
    double limitsDue_ = 0;       // on the monotonic clock
    int limitsLeftTries_ = 0;    // passes again for files another held, since the last asked for
    const char *onRetire_ = nullptr;
    long long timeoutSeconds_ = 0;
    Entry *queue_ = nullptr; // retired, waiting for their turn
    size_t queued_ = 0;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    Phase phase_ = Phase::Handing;
    double started_ = 0;
    double terminated_ = 0; // when the timeout sent SIGTERM; 0: not yet
    Limits limits_;         // after what the plain copy's steps read, whose offsets stay short
    Journal journal_;
    Beneath below_;       // the template's directory, as the files are reached below it
    TemplateNames names_; // under --on-retire, for the empty files a cut left
    bool sweep_ = false;  // compiled, and not yet swept
    // Last, as it is touched only while a child runs.
    // cppcheck-suppress uninitMemberVarPrivate
    Entry running_; // the file the running child has, written before it is read
};
