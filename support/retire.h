// SPDX-License-Identifier: BSD-2-Clause
// What happens to a file once it is retired: --on-retire's command queue and
// the limits of --keep, --max-age and --max-total.
#pragma once

#include "options.h"

#include <ctime>

// Checks at start-up what the options need (a template whose names can be
// recognised); ends with status 1 and a message when they cannot work.
void setUpRetirement(const Options &opt, const char *szLogRoot);

// A file that will receive no more: its name as it was opened. `current` is
// the file now open, which is never touched.
void retired(const Options &opt, const char *szLogRoot, const char *name, const char *current);

// Reaps finished commands and starts the next; called at most once a second
// and whenever a file is retired.
void tendRetirement(const Options &opt, const char *szLogRoot, const char *current);

// At the end of input: waits, within a bound, for the commands queued.
void finishRetirement(const Options &opt, const char *szLogRoot, const char *current);

// On SIGUSR1: names the queued files whose commands will not run.
void dropRetirement();
