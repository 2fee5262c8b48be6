// SPDX-License-Identifier: BSD-2-Clause
// Loggers on one template (the old and the new one of a graceful restart)
// cooperate through flock(2) alone: a writer holds a shared lock on its open
// file; whoever retires or deletes a file takes it exclusively, without
// waiting, on a descriptor of its own, and leaves alone what is held. The
// link and the limits are changed under an exclusive lock on a directory,
// by one instance at a time.
#pragma once

// A writer's hold on the file it has just opened, taken before anything
// else is done: until then another instance may delete it or hand it off.
// Gone: it was deleted meanwhile; Busy: another holds it exclusively, to
// delete it or hand it off. A failure of the lock itself (a file system
// without locks) leaves the file looking unheld, as it was without the hold.
enum class Holding { Held, Gone, Busy };
Holding holdShared(int fd);

// The writer lets go of its file: true when no other instance holds it, and
// fd then holds it exclusively; false when another still does, and the
// hold on fd may be gone.
bool letGo(int fd);

enum class Claim { Taken, Held, Gone, Stranger, Foreign };
// Opens `path` on a descriptor of its own and takes it exclusively without
// waiting: the descriptor when Taken, else -1. A file that cannot be opened
// for another reason counts as Taken with -1: nothing holds it that we know.
// Stranger: only processes of other users hold it (a reader may lock what it
// may open), which keeps nothing: the descriptor, without the lock. Foreign:
// what is there is no regular file of this user's (a link put in its place,
// a FIFO, another user's file): -1, and it is never to be handed on.
int claim(const char *path, Claim &how);
// The same for `path` relative to the directory `dir`.
int claimAt(int dir, const char *path, Claim &how);

// The persistent mark that a file was handed off: its access time set to a
// fixed distance past its modification time. An append moves the
// modification time and so clears it; nothing here reads access times, and
// reads under relatime leave an access time past the modification time.
bool handedOff(int fd);
void markHandedOff(int fd);

// An exclusive lock on a directory: what one instance at a time may change
// there. Tried without waiting, for a moment at most: anyone who may read
// the directory may hold it. The directory stays open between uses.
class DirLock {
public:
    // The directory of `path`'s first `len` bytes ("." for none); copied.
    void setUp(const char *path, unsigned long len);
    // False when the lock could not be had (no directory, a signal, held
    // past a moment, which is told once): the caller then goes on without
    // it, as a single instance would.
    bool take();
    void release();

private:
    char *dir_ = nullptr;
    int fd_ = -1;
    bool told_ = false; // held past the moment at the last try
    bool saidOnce_ = false;
};

// How many of a template's first bytes name its fixed directories, up to
// the last slash before its first conversion: the same for every instance
// given that template.
unsigned long fixedDirLen(const char *szTemplate);
