// SPDX-License-Identifier: BSD-2-Clause
#include "cut.h"

#include "plain.h"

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

PLAIN_ROAD Cut cutForRotation(const CutState &file, const char *p, size_t n, bool wholeLines)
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

    if (const char *nl = lastNewline(p, static_cast<size_t>(room)))
        return {static_cast<size_t>(nl - p) + 1, true};
    // No line ends within the cap. The next line starts the next file...
    if (file.size > 0 && !file.midLine)
        return {0, true};
    // ...but one already begun here is finished here, and a line longer
    // than the cap fills a file of its own: past the cap only as long as it
    // is a line, within LongestLine of its beginning.
    long long begun = file.midLine ? file.sinceNewline : 0;
    size_t reach = static_cast<size_t>(room > LongestLine - begun ? room : LongestLine - begun);
    if (const char *nl = firstNewline(p, n < reach ? n : reach))
        return {static_cast<size_t>(nl - p) + 1, true};
    if (n <= reach)
        return {n, false}; // the line goes on: the cut waits for its end
    return {reach, true};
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
