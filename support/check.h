// SPDX-License-Identifier: BSD-2-Clause
// --check: what start-up would do with this command line, told without
// reading input or making a file.
#pragma once

#include "options.h"

#include <ctime>

// Refuses what start-up would refuse, as it would; then tells whether the
// first file's directory can be written (or made, with --mkdir) by this
// user, whether --group can be given, whether --on-retire names its file,
// the first file's name, when its period ends and where messages go. Ends
// with status 0 only when nothing stands in the logger's way.
[[noreturn, gnu::cold, gnu::noinline]] void checkOnly(const char *szLogRoot, time_t tRotation, const Options &opt);
