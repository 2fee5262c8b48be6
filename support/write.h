// SPDX-License-Identifier: BSD-2-Clause
// The full write: however many calls a file takes, giving way to SIGUSR1.
// It decides nothing; its caller does.
#pragma once

#include "input.h"

#include <cstddef>

#include <sys/types.h>
#include <unistd.h>

enum class Wrote {
    Stored,  // all of it
    Failed,  // less, errno set
    Stopped, // SIGUSR1 cut it short where the rest would have had to wait
};

// After a first write that did not take all n bytes: the rest, or why not.
// fSignalled: SIGUSR1 had come before that write.
Wrote writeRest(int fd, const char *p, size_t n, ssize_t nWritten, bool fSignalled, size_t &stored);

// Writes n bytes to fd; `stored` is how many reached it. One call is the
// rule, so it costs the chunk's road no call of its own.
inline Wrote writeAll(int fd, const char *p, size_t n, size_t &stored)
{
    bool fSignalled = stopped();
    ssize_t nWritten = write(fd, p, n);
    if (nWritten == static_cast<ssize_t>(n)) {
        stored = n;
        return Wrote::Stored;
    }
    return writeRest(fd, p, n, nWritten, fSignalled, stored);
}
