// SPDX-License-Identifier: BSD-2-Clause
// What happens to a file once it is retired: --on-retire's command queue and
// the limits of --keep, --max-age and --max-total.
#pragma once

#include "options.h"

#include <cstddef>
#include <ctime>

// Commands waiting for their turn; past this the command is skipped.
constexpr size_t RetireQueueBound = 64;

// How long the end of input waits for the commands still owed, in seconds.
constexpr int RetireFinishWait = 60;

// Checks at start-up what the options need (a template whose names can be
// recognised); ends with status 1 and a message when they cannot work.
void setUpRetirement(const Options &opt, const char *szLogRoot);

// Called at every open, once the file `current` is open. `name` is the file
// this retired, as it was opened, or null when nothing was retired (the
// first open of the run, or the same name again): the first open applies
// the limits to what earlier runs left.
void retired(const Options &opt, const char *szLogRoot, const char *name, const char *current);

// Reaps a command that ended, applies the limits and starts the next; called
// at most once a second while input flows, and when the wait sees a command end.
void tendRetirement(const Options &opt, const char *szLogRoot, const char *current);

// What the wait for input must watch besides it: a descriptor that turns
// readable when the running command ends, or -1. `timeout` (ms) is set when
// a command must be looked at without one.
int retirementFd(int &timeout);

// At the end of input: waits, within RetireFinishWait, for the commands queued.
void finishRetirement(const Options &opt, const char *szLogRoot, const char *current);

// At exit (SIGUSR1 or a failure): names the queued files whose commands will not run.
void dropRetirement();
