// SPDX-License-Identifier: BSD-2-Clause
#include "cut.h"

#include <cstring>

namespace {

bool waitsForLineEnd(const CutState &file)
{
    return file.midLine && file.sinceNewline < LongestLine;
}

const char *lastNewline(const char *p, size_t n)
{
    return static_cast<const char *>(memrchr(p, '\n', n));
}

const char *firstNewline(const char *p, size_t n)
{
    return static_cast<const char *>(memchr(p, '\n', n));
}

} // namespace

Cut cutForRotation(const CutState &file, const char *p, size_t n, bool wholeLines)
{
    if (!wholeLines || !waitsForLineEnd(file))
        return {0, true};
    const char *nl = firstNewline(p, n);
    if (!nl)
        return {n, false}; // the line goes on: the rotation stays due
    return {static_cast<size_t>(nl - p) + 1, true};
}

Cut cutForSize(const CutState &file, const char *p, size_t n, long long cap, bool wholeLines)
{
    long long room = cap > file.size ? cap - file.size : 0;
    if (static_cast<long long>(n) <= room)
        return {n, false};
    if (!wholeLines)
        return {static_cast<size_t>(room), true};

    size_t roomBytes = static_cast<size_t>(room);
    if (waitsForLineEnd(file)) {
        const char *nl = firstNewline(p, n);
        if (!nl)
            return {n, false};
        size_t lineEnd = static_cast<size_t>(nl - p) + 1;
        // A line begun here is finished here, within the cap or not.
        if (lineEnd > roomBytes)
            return {lineEnd, true};
    }
    if (const char *nl = lastNewline(p, roomBytes))
        return {static_cast<size_t>(nl - p) + 1, true};
    // The next line would not fit, or the one going on is no line at all:
    // it starts the next file.
    if (file.size > 0 && (!file.midLine || file.sinceNewline >= LongestLine))
        return {0, true};
    // A line longer than the cap gets a file of its own, up to its end.
    const char *nl = firstNewline(p, n);
    return {nl ? static_cast<size_t>(nl - p) + 1 : n, nl != nullptr};
}

void advance(CutState &file, const char *p, size_t n)
{
    if (n == 0)
        return;
    file.size += static_cast<long long>(n);
    if (const char *nl = lastNewline(p, n))
        file.sinceNewline = static_cast<long long>(p + n - nl - 1);
    else
        file.sinceNewline += static_cast<long long>(n);
    file.midLine = p[n - 1] != '\n';
}
