// SPDX-License-Identifier: BSD-2-Clause
// Periods that follow the local clock (--align): a period of P seconds ends
// when the clock's time of day is a multiple of P. The count starts afresh
// at each local midnight, so a period that does not divide a day has a
// shorter last one (7 hours: 21:00 to 24:00, then 00:00 to 07:00); for the
// periods that divide a day this is (t + the UTC offset at t) mod P = 0. A
// skipped hour has no boundary of its own, a repeated one has its twice.
#pragma once

#include <cstddef>
#include <ctime>

// The first boundary after t.
time_t alignedEnd(time_t t, time_t period);

// The last boundary at or before t, which names the file opened at t: never
// before the first instant of t's local day, even where midnight is skipped.
time_t alignedStart(time_t t, time_t period);

// The name of a file opened at `now` from the template (under align, the
// period's start names it) and when its period ends, as the loop would give
// them; 0 when the time does not convert or the name does not fit.
size_t periodName(const char *szTemplate, time_t period, bool align, time_t now, char *name, size_t size, time_t &end);
