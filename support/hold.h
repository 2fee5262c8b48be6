// SPDX-License-Identifier: BSD-2-Clause
// --retry: input held in memory, in order, while no log can be opened or
// written; when to try again (a back-off on the monotonic clock), and the
// messages that say so.
#pragma once

#include "input.h"

#include <cstddef>
#include <ctime>

// At the end of input (or a read failure) what is held is tried every
// second for at most this long, then dropped: a stop under a service
// manager (systemd waits 90 s by default) ends before it kills.
constexpr int EndOfInputHold = 30; // seconds

class Hold {
public:
    // Nothing allocated until begin(): end() gives the memory back, and an
    // exit while holding leaves it to the system.
    Hold() = default;
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

    // The first failure: says what failed (e.g. "cannot write logs/x: No
    // space left on device") and that input is held; at most `capacity`
    // bytes are read while holding, or as many as memory allows (told
    // once). False if not even one read's worth of memory is there.
    bool begin(const char *failure, size_t capacity);
    bool active() const { return active_; }

    const char *data() const { return buf_ + front_; }
    size_t size() const { return end_ - front_; }
    // Whether another read may be taken in without passing the capacity,
    // and how much of `most` it may bring.
    bool roomForRead() const { return size() < capacity_; }
    size_t room(size_t most) const
    {
        size_t left = size() < capacity_ ? capacity_ - size() : 0;
        return left < most ? left : most;
    }
    // Appends n bytes: the rest of the chunk that failed, or a read of at
    // most room() bytes.
    void put(const char *p, size_t n);
    // The first n bytes are stored.
    void consume(size_t n) { front_ += n; }

    // Milliseconds until the next try is due; 0 when it is.
    int untilDue() const;
    // The try failed: the next one comes a second later for the first 60
    // tries, then after twice the wait, at most 30 s.
    void failedAgain();
    // Everything held is stored: says so, with `name`, and lets go of the memory.
    void end(const char *name);
    // Input has ended: a try now, then every second, until EndOfInputHold
    // seconds from now.
    [[gnu::noinline]] void lastTries();
    // Whether those seconds are over.
    [[gnu::noinline]] bool overdue() const;
    // Nothing could be stored in time: says how much is dropped, and lets
    // go of the memory; the bytes dropped.
    size_t drop();

private:
    char *buf_ = nullptr;
    size_t allocated_ = 0;
    size_t capacity_ = 0;
    size_t front_ = 0;
    size_t end_ = 0;
    size_t total_ = 0; // held since the failure
    bool active_ = false;
    struct timespec since_ = {};
    struct timespec due_ = {};
    int wait_ = 0;  // seconds before the next try
    int tries_ = 0; // failed since the first failure
    bool ending_ = false;
    struct timespec deadline_ = {}; // once ending_
};
