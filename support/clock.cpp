// SPDX-License-Identifier: BSD-2-Clause
#include "clock.h"

#include "plain.h"

PLAIN_ROAD bool Clock::localTime(time_t t, struct tm &tm)
{
    if (converted_ && t == last_)
        return true;
    // A failed conversion must leave the caller's tm untouched.
    struct tm now;
    if (!localtime_r(&t, &now))
        return converted_;
    tm = now;
    last_ = t;
    converted_ = true;
    if (now.tm_mday != day_) {
        day_ = now.tm_mday;
        struct tm next = now;
        // mktime carries 32 December over into 1 January.
        next.tm_mday++;
        next.tm_hour = next.tm_min = next.tm_sec = 0;
        // Summer time may change overnight, so mktime decides it afresh.
        next.tm_isdst = -1;
        dayEnd_ = mktime(&next);
    }
    return true;
}

time_t preciseTime()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds are dropped: no second is reported before it begins.
    return ts.tv_sec;
}
