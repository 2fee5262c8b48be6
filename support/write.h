// SPDX-License-Identifier: BSD-2-Clause
// The full write: however many calls a file takes, giving way to SIGUSR1.
// It decides nothing; its caller does.
#pragma once

#include <cstddef>

enum class Wrote {
    Stored,  // all of it
    Failed,  // less, errno set
    Stopped, // SIGUSR1 cut it short where the rest would have had to wait
};

// Writes n bytes to fd; `stored` is how many reached it.
Wrote writeAll(int fd, const char *p, size_t n, size_t &stored);
