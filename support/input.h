// SPDX-License-Identifier: BSD-2-Clause
// Standard input and the signal that ends the program: the SIGUSR1
// handler, the wait, the read. The only unit that touches descriptor 0.
#pragma once

#include <csignal>
#include <cstddef>
#include <ctime>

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

// The pipe logcycle reads, and when it reads it: a bigger pipe absorbs the
// stalls of a logger held up (a busy disk, a busy machine), and a read that
// waits a moment after a short one takes many records in one wake-up.
class Input {
public:
    // Start-up: enlarges standard input, a pipe or a FIFO, to 1 MiB or the
    // system's limit for users if that is lower, or to pipeSize (> 0) as
    // asked, which only then is said when it fails. latencyMs bounds how
    // long a record may wait in the pipe to be gathered; 0: never.
    [[gnu::noinline]] void setUp(long long pipeSize, long long latencyMs);

    ssize_t read(char *buf, size_t size)
    {
        ssize_t nRead = ::read(0, buf, size);
        if (latencyMs_ > 0)
            sawRead(nRead, size);
        return nRead;
    }

    // Whether the last read was short, so that the next may gather.
    bool gathering() const { return fShort_; }
    // Waits for more input to gather: no longer than the latency, than half
    // the time the pipe takes to fill at the rate just seen, or than until
    // `deadline` (a period's end, the day's), to the millisecond. SIGUSR1
    // ends the wait at once.
    void gather(time_t deadline);

private:
    void sawRead(ssize_t nRead, size_t size);

    long long latencyMs_ = 0;
    long long pipeSize_ = 65536;
    bool fShort_ = false;
    double lastRead_ = 0;       // when the last read returned, on the monotonic clock
    double bytesPerSecond_ = 0; // the rate the last short read saw
};

enum class Woke { Input, Other, Timeout };

// Waits until standard input is readable (when `input`), `fd` is (when not
// -1), or `ms` milliseconds have passed (-1: no limit); with `hangUp`, or
// until standard input has ended. SIGUSR1 during the wait ends the program,
// as it would a blocked read. Woke::Input only when `fd` is not readable.
Woke awaitInput(bool input, int fd, int ms, bool hangUp = false);
