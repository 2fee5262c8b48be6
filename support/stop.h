// SPDX-License-Identifier: BSD-2-Clause
// What the option units share with the loop: the SIGUSR1 flag and the write
// that gives way to it.
#pragma once

#include <csignal>
#include <cstddef>

extern volatile sig_atomic_t gotUSR1;

// Writes all n bytes, however many calls the file takes, and returns how
// many were stored: n, or fewer on failure, errno set. Ends the program with
// status 0 when SIGUSR1 cuts a write short.
size_t writeOut(int fd, const char *p, size_t n);

inline bool writeAll(int fd, const char *p, size_t n)
{
    return writeOut(fd, p, n) == n;
}
