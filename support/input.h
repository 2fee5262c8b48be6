// SPDX-License-Identifier: BSD-2-Clause
// Standard input and the signal that ends the program: the SIGUSR1
// handler, the wait, the read. The only unit that touches descriptor 0.
#pragma once

#include <csignal>
#include <cstddef>

#include <unistd.h>

// The most one read brings.
constexpr size_t ReadMost = 65536;

// From here on SIGUSR1 ends the program with status 0, also when the
// parent handed it over blocked or ignored.
void installUSR1handler();

// Set once SIGUSR1 has come: the one global a signal handler needs.
extern volatile sig_atomic_t gotUSR1;

// Whether SIGUSR1 has come: what is under way then gives way to it.
inline bool stopped()
{
    return gotUSR1 != 0;
}

inline ssize_t readInput(char *buf, size_t size)
{
    return read(0, buf, size);
}

enum class Woke { Input, Other, Timeout };

// Waits until standard input is readable (when `input`), `fd` is (when not
// -1), or `ms` milliseconds have passed (-1: no limit). SIGUSR1 during the
// wait ends the program, as it would a blocked read.
Woke awaitInput(bool input, int fd, int ms);
