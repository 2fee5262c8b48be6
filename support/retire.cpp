// SPDX-License-Identifier: BSD-2-Clause
#include "retire.h"

void setUpRetirement(const Options &, const char *) {}

void retired(const Options &, const char *, const char *, const char *) {}

void tendRetirement(const Options &, const char *, const char *) {}

void finishRetirement(const Options &, const char *, const char *) {}

void dropRetirement() {}
