// SPDX-License-Identifier: BSD-2-Clause
// What happens to a file once it is retired: --on-retire's command queue and
// the limits of --keep, --max-age and --max-total. Nothing of it is set up,
// or allocated, unless one of them is given.
#pragma once

#include "names.h"
#include "options.h"
#include "stats.h"

#include <cstddef>

#include <sys/types.h>

// Commands waiting for their turn; past this the command is skipped.
constexpr size_t RetireQueueBound = 64;

// How long the end of input waits for the commands still owed, in seconds.
constexpr int RetireFinishWait = 60;

class Retirement {
public:
    // Checks at start-up what the options need (a template whose names can
    // be recognised); ends with status 1 and a message when they cannot work.
    void setUp(const Options &opt, const char *szLogRoot);
    bool active() const { return active_; }
    // A command runs.
    bool busy() const { return pid_ >= 0; }
    // --stats: where the commands are counted.
    void count(CommandCounts *counts) { counts_ = counts; }

    // `current` was opened; `retired` is the file that this retired, or
    // null when nothing was (the first open of the run, or the same name
    // again). The first open applies the limits to what earlier runs left.
    void opened(const char *current, const char *retired);

    // Reaps a command that ended, applies the limits and starts the next.
    void tend(const char *current);

    // What the wait must watch: a descriptor that turns readable when the
    // running command ends, or -1; `timeout` (ms) is set when a command must
    // be looked at without one.
    int fd(int &timeout) const;

    // At the end of input: waits, within RetireFinishWait, for the commands queued.
    void finish(const char *current);

    // At exit (SIGUSR1 or a failure): names the queued files whose commands will not run.
    void drop();

private:
    void applyLimits(const char *current);
    void remove(const char *path) const;
    bool held(const char *path) const;
    bool spawn(const char *name);
    bool reaped();
    void startNext(const char *current);
    void unqueue(const char *name);

    bool active_ = false;
    bool limits_ = false;
    bool limitsApplied_ = false; // once at least: the first open applies them
    long long keep_ = 0;
    long long maxAgeDays_ = 0;
    long long maxTotal_ = 0;
    const char *onRetire_ = nullptr;
    TemplateNames names_;
    using Name = char[1040];
    Name *queue_ = nullptr; // retired, waiting for the command
    size_t queued_ = 0;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    CommandCounts *counts_ = nullptr;
    // cppcheck-suppress uninitMemberVarPrivate
    Name running_; // the file the running command has, written before it is read
};
