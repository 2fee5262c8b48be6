// SPDX-License-Identifier: BSD-2-Clause
// The local time of the loop's clock, converted once a second.
#pragma once

#include <ctime>

class Clock {
public:
    // Sets tm to the local time of t. A busy server sends many chunks a
    // second, and the zone is fixed: the local time of a second already
    // converted is still in tm. Should t not convert, tm keeps the previous
    // local time (the open log keeps its name, the day test does not fire);
    // false when there is none, so no name for a first log.
    bool localTime(time_t t, struct tm &tm);

    // The first instant of the local day after the last one converted.
    time_t dayEnd() const { return dayEnd_; }

private:
    time_t last_ = 0;
    time_t dayEnd_ = 0;
    int day_ = 0;            // of the month, of dayEnd_'s day before
    bool converted_ = false; // tm holds the local time of last_
};

// The second by the precise clock: time() reads the coarse one, which lags
// by up to a tick, and an aligned boundary must not.
time_t preciseTime();
