// SPDX-License-Identifier: BSD-2-Clause
// --stats=FILE: the counters of the run, kept in FILE in Prometheus's text
// exposition format for node exporter's textfile collector. FILE is written
// by a short-lived child, to a temporary name in its directory and renamed
// over it, so that a stalled disk holds up the child, never the read loop.
// Nothing of it is set up unless the option is given.
#pragma once

#include "beneath.h"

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
};

// How long the end waits for a writer, in milliseconds, each time.
constexpr int LastWait = 1000;

class Stats {
public:
    // FILE and the template its lines are labelled with. Takes over SIGHUP
    // (a write at once) and arranges the write at the end.
    void setUp(const char *file, const char *szLogRoot);

    // A chunk read at `now`, by the loop's clock.
    void read(size_t n, time_t now)
    {
        readBytes_ += n;
        readChunks_++;
        now_ = now;
    }
    // The clock of a retry.
    void at(time_t now) { now_ = now; }
    void stored(size_t n)
    {
        stored_ += n;
        lastWrite_ = now_;
    }
    void opened() { opened_++; }
    void retired(Retired why);
    void failed(Failure kind);
    void held(size_t n)
    {
        held_ = n;
        if (n > heldPeak_)
            heldPeak_ = n;
    }
    CommandCounts commands;

    // Once a second while input flows.
    void tick() { write(); }
    // A write waits for the one under way: the loop's wait watches fd().
    bool pending() const { return pending_ || hungUp(); }
    // SIGHUP has come, and FILE is owed at once.
    static bool hungUp();
    // What the wait watches besides: fd, or the writer's pidfd while a
    // write waits for it (ms shortened where none can be watched).
    int watch(int fd, int &ms) const;
    // Reaps the writer that ended, starts the write that waited for it, and
    // writes at once after a SIGHUP.
    void tend();
    // After an interrupted read: whether SIGHUP interrupted it (FILE is
    // then written, and the read is simply tried again).
    bool hangUp();

    // At exit: waits a little for the writer under way, then writes the last time.
    void last();

private:
    void write();
    bool reap();
    bool awaitWriter(int ms);
    [[noreturn]] void writeFile() const;

    const char *file_ = nullptr;
    char *temporary_ = nullptr;
    Beneath dir_;           // FILE's directory
    char *label_ = nullptr; // template="…", escaped
    long long started_ = 0;

    unsigned long long readBytes_ = 0;
    unsigned long long readChunks_ = 0;
    unsigned long long stored_ = 0;
    unsigned long long opened_ = 0;
    unsigned long long retired_[5] = {};
    unsigned long long failures_[3] = {};
    size_t held_ = 0;
    size_t heldPeak_ = 0;
    time_t lastWrite_ = 0;
    time_t now_ = 0;

    pid_t pid_ = -1; // the writer, until reaped
    int pidfd_ = -1;
    bool pending_ = false;
    bool told_ = false; // a failure to write FILE, told until it works again
};
