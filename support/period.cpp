// SPDX-License-Identifier: BSD-2-Clause
#include "period.h"

#include <limits>

namespace {

constexpr time_t Day = 86400;
constexpr time_t tMin = std::numeric_limits<time_t>::min();
constexpr time_t tMax = std::numeric_limits<time_t>::max();

// The UTC offset in force at t; 0 when t has no local time (then t is so
// far out that t + 0 cannot overflow either).
long offsetAt(time_t t)
{
    struct tm tm;
    return localtime_r(&t, &tm) ? tm.tm_gmtoff : 0;
}

// What the clock shows at t under offset off, in seconds since its midnight.
time_t clockOf(time_t t, long off)
{
    time_t r = (t + off) % Day;
    return r < 0 ? r + Day : r;
}

bool isBoundary(time_t t, time_t period)
{
    return clockOf(t, offsetAt(t)) % period == 0;
}

// The first instant in (lo, hi] for which same() is true, given that it is
// false at lo and true at hi, and changes once in between.
template <class Same> time_t firstWhere(time_t lo, time_t hi, Same same)
{
    while (hi - lo > 1) {
        time_t mid = lo + (hi - lo) / 2;
        if (same(mid))
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}

// The first instant in (lo, hi] whose offset differs from lo's, given that
// hi's does: offsets change rarely, so within a day there is one change.
time_t firstChange(time_t lo, time_t hi)
{
    long off = offsetAt(lo);
    return firstWhere(lo, hi, [off](time_t t) { return offsetAt(t) != off; });
}

// The first instant of t's local date; by search, since midnight itself may
// be skipped or repeated.
time_t dayStart(time_t t)
{
    struct tm now;
    if (t < tMin + 2 * Day || !localtime_r(&t, &now))
        return tMin;
    auto sameDate = [&now](time_t x) {
        struct tm tm;
        return localtime_r(&x, &tm) && tm.tm_year == now.tm_year && tm.tm_yday == now.tm_yday;
    };
    return firstWhere(t - 2 * Day, t, sameDate);
}

} // namespace

time_t alignedEnd(time_t t, time_t period)
{
    for (;;) {
        long off = offsetAt(t);
        time_t tod = clockOf(t, off);
        // The next multiple on this clock, or its midnight at the latest.
        time_t step = period - tod % period;
        if (step > Day - tod)
            step = Day - tod;
        if (t > tMax - step)
            return tMax;
        time_t end = t + step;
        if (offsetAt(end) == off)
            return end;
        // The clock changes on the way: the boundary follows the new offset.
        time_t change = firstChange(t, end);
        if (isBoundary(change, period))
            return change;
        t = change;
    }
}

time_t alignedStart(time_t t, time_t period)
{
    time_t first = dayStart(t);
    for (;;) {
        long off = offsetAt(t);
        time_t start = t - clockOf(t, off) % period;
        if (start <= first)
            return first;
        if (offsetAt(start) == off)
            return start;
        // The clock changed since: was the change itself a boundary?
        time_t change = firstChange(start, t);
        if (isBoundary(change, period))
            return change;
        t = change - 1;
    }
}

size_t periodName(const char *szTemplate, time_t period, bool align, time_t now, char *name, size_t size, time_t &end)
{
    time_t start = align ? alignedStart(now, period) : now;
    if (align)
        end = alignedEnd(now, period);
    else if (__builtin_add_overflow(now, period, &end))
        end = tMax;
    struct tm tm;
    return localtime_r(&start, &tm) ? strftime(name, size, szTemplate, &tm) : 0;
}
