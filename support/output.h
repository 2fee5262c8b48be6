// SPDX-License-Identifier: BSD-2-Clause
// The road of a chunk when options are given: cut, retire, open, write.
#pragma once

#include "cut.h"
#include "hold.h"
#include "options.h"

#include <cstddef>
#include <ctime>

struct Output {
    const Options &opt;
    const char *szLogRoot;
    time_t tRotation;
    int &nLogFD;
    time_t &tLogEnd;

    char base[1024];     // the template's expansion for the open file's period
    char name[1040];     // the open file: base, or base.N under --size
    unsigned number = 0; // N
    CutState cut = {};   // what the open file holds
    bool fDue = false;   // a rotation waits for the end of a line
    bool fLinkFailed = false;
    char retiredName[1040] = {}; // closed; retired once the next file has another name
    bool fRetiredPending = false;

    // Something besides input needs watching while the loop waits (a
    // command to reap, a retry to make): the wait is then awaitInput's.
    bool fAwait = false;

    // A failure under --retry: what failed, errno's value for it, and the
    // status it would have ended with (2 open, 5 write).
    bool fStuck = false;
    const char *failedName = nullptr;
    int failedErrno = 0;
    int failedStatus = 0;
    Hold hold = {};         // what waits, in order, behind the failure
    bool fSameName = false; // the next open is of `name` again, in its period
    struct tm lastTm = {};  // the last chunk's, for a retry whose time will not convert
};

// Checks at start-up what the options need; ends with status 1 when they
// cannot work.
void setUpOutput(const Output &out);

// Stores n bytes (n may be 0 after an interrupted read), rotating first when
// fRotate says so. Returns how many were stored: n, or fewer under --retry
// when a file could not be opened or written (fStuck is then set), and
// nothing while fStuck stays set: held input goes first. Without --retry
// such a failure ends the program as the plain copy does.
size_t deliver(Output &out, const char *p, size_t n, bool fRotate, time_t curTime, const struct tm &curTm);

// --retry: n bytes that deliver could not store (fStuck) wait in memory,
// behind what waits already.
void holdRest(Output &out, const char *p, size_t n);

// Waits until standard input is readable (or SIGUSR1), tending meanwhile
// to what fAwait stands for and to a running --on-retire command. Called
// before a read when fAwait is set, and when a read finds no input (while
// a command runs, reads do not block, so a busy stream costs no wait).
// While input is held, it also makes the tries, and returns only once there
// is room to take in another read.
void awaitInput(Output &out);

// Once a second at most: what the options check by the clock.
void tick(Output &out, time_t curTime);

// --retry: tries until everything held is stored, however long it takes
// (before a read failure ends the program).
void storeHeld(Output &out);

// The end of input: what the options still owe before status 3, held
// input included, however long it takes to store.
void finish(Output &out);
