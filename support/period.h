// SPDX-License-Identifier: BSD-2-Clause
// Periods that follow the local clock (--align): a period of P seconds ends
// at the first instant t at which (t + the UTC offset in force at t) is a
// multiple of P, so they count from local midnight for periods that divide
// a day, across daylight-saving changes too.
#pragma once

#include <ctime>

// The first boundary after t.
time_t alignedEnd(time_t t, time_t period);

// The boundary at or before t, but never before t's local midnight: after
// the day change cut a file, the next one is named from the new day.
time_t alignedStart(time_t t, time_t period);
