// SPDX-License-Identifier: BSD-2-Clause
#include "clock.h"

bool Clock::localTime(time_t t, struct tm &tm)
{
    if (converted_ && t == last_)
        return true;
    struct tm now;
    if (!localtime_r(&t, &now))
        return converted_;
    tm = now;
    last_ = t;
    converted_ = true;
    return true;
}

time_t preciseTime()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}
