// SPDX-License-Identifier: BSD-2-Clause
#include "hold.h"

#include "message.h"

#include <cstdlib>
#include <cstring>

namespace {

// A try costs one failing open or write: every second for the first
// minute, so that an outage that short (a cleanup job freeing space, a
// volume mounted late) costs at most a second more; then doubling, to one
// every 30 s.
constexpr int FirstWait = 1; // seconds
constexpr int QuickTries = 60;
constexpr int LongestWait = 30;

// The monotonic clock: the wall clock may stand still or jump.
struct timespec now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

struct timespec later(struct timespec t, int seconds)
{
    t.tv_sec += seconds;
    return t;
}

long long msBetween(const struct timespec &from, const struct timespec &to)
{
    return (to.tv_sec - from.tv_sec) * 1000LL + (to.tv_nsec - from.tv_nsec) / 1000000;
}

// The hold in use, for the one line an early end owes (SIGUSR1, a name
// that will not heal): every exit passes here, wherever it was called.
const Hold *inUse = nullptr;
bool registered = false;
// The size of a buffer short of --buffer last told: told once, not at each outage.
size_t toldShort = 0;

void tellLost()
{
    if (inUse && inUse->size() > 0)
        say("%zu bytes held are lost", inUse->size());
}

} // namespace

bool Hold::begin(const char *failure, size_t capacity)
{
    // The chunk that failed is held whole, even where the capacity is smaller.
    size_t wanted = capacity > ReadMost ? capacity : ReadMost;
    size_t bytes = wanted;
    buf_ = static_cast<char *>(malloc(bytes));
    // What memory allows (a limit of the address space, say): halved until
    // it is had, down to one read; past it, reading stops as when full.
    while (!buf_ && bytes > ReadMost) {
        bytes = bytes / 2 > ReadMost ? bytes / 2 : ReadMost;
        buf_ = static_cast<char *>(malloc(bytes));
    }
    if (!buf_)
        return false;
    allocated_ = bytes;
    capacity_ = capacity < bytes ? capacity : bytes;
    front_ = end_ = total_ = 0;
    active_ = true;
    since_ = now();
    wait_ = FirstWait;
    tries_ = 0;
    due_ = later(since_, wait_);
    if (!registered)
        registered = atexit(tellLost) == 0;
    inUse = this;
    say("%s; holding input and retrying", failure);
    if (bytes < wanted && bytes != toldShort) {
        say("--buffer: only %zu bytes could be had", bytes);
        toldShort = bytes;
    }
    return true;
}

void Hold::put(const char *p, size_t n)
{
    if (end_ + n > allocated_) {
        memmove(buf_, buf_ + front_, size());
        end_ -= front_;
        front_ = 0;
    }
    memcpy(buf_ + end_, p, n);
    end_ += n;
    total_ += n;
}

int Hold::untilDue() const
{
    long long ms = msBetween(now(), ending_ && msBetween(deadline_, due_) > 0 ? deadline_ : due_);
    // Rounded up: a wait that ends early would only wake to wait again.
    return ms <= 0 ? 0 : static_cast<int>(ms) + 1;
}

void Hold::failedAgain()
{
    if (++tries_ >= QuickTries && !ending_)
        wait_ = wait_ * 2 > LongestWait ? LongestWait : wait_ * 2;
    due_ = later(now(), wait_);
}

void Hold::end(const char *name)
{
    long long ms = msBetween(since_, now());
    say("%s: written again; held %zu bytes for %lld.%lld s", name, total_, ms / 1000, ms % 1000 / 100);
    free(buf_);
    buf_ = nullptr;
    inUse = nullptr;
    allocated_ = capacity_ = front_ = end_ = 0;
    active_ = false;
}

void Hold::lastTries()
{
    ending_ = true;
    wait_ = FirstWait;
    due_ = now();
    deadline_ = later(due_, EndOfInputHold);
}

bool Hold::overdue() const
{
    return ending_ && msBetween(now(), deadline_) <= 0;
}

size_t Hold::drop()
{
    size_t dropped = size();
    long long ms = msBetween(since_, now());
    say("input ended and nothing could be stored for %d s: %zu bytes held for %lld.%lld s are dropped", EndOfInputHold,
        dropped, ms / 1000, ms % 1000 / 100);
    free(buf_);
    buf_ = nullptr;
    inUse = nullptr;
    allocated_ = capacity_ = front_ = end_ = 0;
    active_ = false;
    return dropped;
}
