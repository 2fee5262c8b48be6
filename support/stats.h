// SPDX-License-Identifier: BSD-2-Clause
// --stats=FILE: the counters of the run, kept in FILE in Prometheus's text
// exposition format for node exporter's textfile collector. FILE is written
// by a child that lives as long as the program, to a temporary name in its
// directory and renamed over it: the loop hands it each snapshot over a
// pipe it never waits on, so that a stalled disk holds up the child, never
// the read loop. What FILE counts is every logger that writes it, through
// the record they share (tally.h), under whose lock FILE is written, so that
// two loggers never write it at once. Nothing of it is set up unless the
// option is given.
#pragma once

#include "beneath.h"
#include "tally.h"

#include <cstddef>
#include <ctime>

#include <sys/types.h>

// Why a file was retired: the period ran out, the day changed, a read was
// interrupted, --size cut it, --reopen found its name leading elsewhere.
enum class Retired { Period, Day, Interrupted, Size, Reopen };
enum class Failure { Open, Write, Close };

// What --on-retire's queue did with its commands; counted by it.
struct CommandCounts {
    unsigned long long run = 0;
    unsigned long long failed = 0;
    unsigned long long skipped = 0;
    unsigned long long timedOut = 0;
    // The limits or the link put off: another process held the directory's lock.
    unsigned long long housekeepingDelayed = 0;
    bool operator==(const CommandCounts &) const = default;
};

// How long the end waits for a writer, in milliseconds, each time.
constexpr int LastWait = 1000;

// The counters as the writer gets them: one write of the pipe, whole.
struct Snapshot {
    unsigned long long readBytes;
    unsigned long long readChunks;
    unsigned long long stored;
    unsigned long long records;
    unsigned long long opened;
    unsigned long long retired[5];
    unsigned long long failures[3];
    unsigned long long held;
    unsigned long long heldPeak;
    unsigned long long dropped;
    unsigned long long lastWrite;
    CommandCounts commands;
    unsigned long long syslogDropped;
    bool last; // the writer ends once it has written it
};

class Stats {
public:
    // FILE and the template its lines are labelled with. Takes over SIGHUP
    // (a write at once) and arranges the write at the end.
    // Under --mkdir (`mayBeMade`) a FILE whose directory the first open is
    // yet to make is first written then.
    void setUp(const char *file, const char *szLogRoot, bool mayBeMade);

    // A chunk read at `now`, by the loop's clock.
    void read(size_t n, time_t now)
    {
        readBytes_ += n;
        readChunks_++;
        now_ = now;
    }
    // The clock of a retry.
    void at(time_t now) { now_ = now; }
    // The n bytes at p written: their records are the newlines among them.
    // Out of line, as everything an option adds to the chunk's road: the
    // plain copy's pages stay as they were.
    [[gnu::noinline]] void stored(const char *p, size_t n);
    void opened()
    {
        if (opened_++ == 0 && owed_ == Owed::AtFirstOpen) {
            owed_ = Owed::Nothing;
            write();
        }
    }
    void retired(Retired why);
    void failed(Failure kind);
    void held(size_t n)
    {
        held_ = n;
        if (n > heldPeak_)
            heldPeak_ = n;
    }
    // Held under --retry and given up at the end of input.
    void dropped(size_t n) { dropped_ += n; }
    CommandCounts commands;

    // Once a second while input flows.
    void tick() { write(); }
    // While input is idle: FILE follows the commands' counts (a hand-off's
    // command started or ended).
    [[gnu::noinline]] void commandsMoved();
    // A snapshot waits for room in the writer's pipe (or SIGHUP came): the
    // loop's wait then watches for the writer's next report.
    bool pending() const { return owed_ == Owed::Retry || hungUp(); }
    // SIGHUP has come, and FILE is owed at once.
    static bool hungUp();
    // What the wait watches besides: fd, or the writer's reports while a
    // snapshot waits for room (ms shortened where none can be watched).
    int watch(int fd, int &ms) const;
    // Takes the writer's reports, sends the snapshot that waited for room,
    // and writes at once after a SIGHUP.
    void tend();
    // After an interrupted read: whether SIGHUP interrupted it (FILE is
    // then written, and the read is simply tried again).
    bool hangUp();

    // At exit: sends the last snapshot and waits a little for the writer
    // to store it and end.
    void last();

private:
    void write();
    bool send(bool last);
    bool startWriter();
    void takeReports();
    bool reap();
    void closeWriter();
    bool awaitWriter(int ms);
    [[noreturn]] void serve(int in, int out);
    size_t writeFile(const Snapshot &own, int *reports);
    bool dirThere() const;

    const char *file_ = nullptr;
    char *temporary_ = nullptr;
    Beneath dir_;           // FILE's directory
    char *label_ = nullptr; // template="…", escaped
    long long started_ = 0;
    Tally tally_; // what every logger of FILE counted

    unsigned long long readBytes_ = 0;
    unsigned long long readChunks_ = 0;
    unsigned long long stored_ = 0;
    unsigned long long records_ = 0;
    unsigned long long opened_ = 0;
    unsigned long long retired_[5] = {};
    unsigned long long failures_[3] = {};
    size_t held_ = 0;
    size_t heldPeak_ = 0;
    unsigned long long dropped_ = 0;
    CommandCounts shown_; // as the last writer took them
    time_t lastWrite_ = 0;
    time_t now_ = 0;
    time_t reportsAt_ = 0; // when the writer's reports were last taken in the wait

    pid_t pid_ = -1; // the writer, until reaped
    int pidfd_ = -1;
    int toWriter_ = -1;   // snapshots, never waited on
    int fromWriter_ = -1; // its reports: how each write went
    // The snapshot owed: none, one the full pipe had no room for, or the
    // first, once the first open has made FILE's directory.
    enum class Owed { Nothing, Retry, AtFirstOpen };
    Owed owed_ = Owed::Nothing;
    bool told_ = false;       // a failure to write FILE, told until it works again
    bool toldUnkept_ = false; // the loggers' record could not be kept: told once
};
