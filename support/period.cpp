// SPDX-License-Identifier: BSD-2-Clause
#include "period.h"

#include <limits>

namespace {

// The UTC offset in force at t; 0 when t has no local time.
long offsetAt(time_t t)
{
    struct tm tm;
    return localtime_r(&t, &tm) ? tm.tm_gmtoff : 0;
}

time_t floorMultiple(time_t w, time_t period)
{
    time_t q = w / period;
    if (w % period != 0 && w < 0)
        q--;
    return q * period;
}

// The first instant in (lo, hi] whose offset differs from lo's, given that
// hi's does: offsets change rarely, so within one period there is one change.
time_t firstChange(time_t lo, time_t hi)
{
    long off = offsetAt(lo);
    while (hi - lo > 1) {
        time_t mid = lo + (hi - lo) / 2;
        if (offsetAt(mid) == off)
            lo = mid;
        else
            hi = mid;
    }
    return hi;
}

} // namespace

time_t alignedEnd(time_t t, time_t period)
{
    constexpr time_t tMax = std::numeric_limits<time_t>::max();
    for (;;) {
        long off = offsetAt(t);
        time_t wall = t + off;
        time_t next = floorMultiple(wall, period);
        if (next > tMax - period - off)
            return tMax;
        next += period;
        time_t end = next - off;
        if (offsetAt(end) == off)
            return end;
        // The clock changes on the way: the boundary follows the new offset.
        time_t change = firstChange(t, end);
        if ((change + offsetAt(change)) % period == 0)
            return change;
        t = change;
    }
}

time_t alignedStart(time_t t, time_t period)
{
    // Midnight by mktime: the seconds since it are not the clock's reading
    // on a day the clock changes.
    struct tm tm;
    time_t midnight = t;
    if (localtime_r(&t, &tm)) {
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        tm.tm_isdst = -1;
        time_t m = mktime(&tm);
        if (m != -1 && m <= t)
            midnight = m;
    }
    for (;;) {
        long off = offsetAt(t);
        time_t start = floorMultiple(t + off, period) - off;
        if (start <= midnight)
            return midnight > start ? midnight : start;
        if (offsetAt(start) == off)
            return start;
        time_t change = firstChange(start, t);
        if ((change + offsetAt(change)) % period == 0)
            return change;
        t = change - 1;
    }
}
