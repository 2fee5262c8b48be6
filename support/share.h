// SPDX-License-Identifier: BSD-2-Clause
// Loggers on one template (the old and the new one of a graceful restart)
// cooperate through flock(2) and the journal: a writer holds a shared lock
// on its open file; whoever retires or deletes a file takes it exclusively,
// without waiting, on a descriptor of its own, and leaves alone what is
// held; the journal alone says what was handed off. The
// link and the limits are changed under an exclusive lock on a directory,
// by one instance at a time, and never waited for: a lock another holds is
// tried again later.
#pragma once

// A writer's hold on the file it has just opened, taken before anything
// else is done: until then another instance may delete it or hand it off.
// Gone: it was deleted meanwhile; Busy: another holds it exclusively, to
// delete it or hand it off. A failure of the lock itself (a file system
// without locks) leaves the file looking unheld, as it was without the hold.
enum class Holding { Held, Gone, Busy };
Holding holdShared(int fd);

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

// Whether the writer that holds `fd` shared is the last instance to let go
// of the file, which is then its to hand off: the hold is turned
// exclusive, without waiting (held by another, it is let go instead).
bool lastToLetGo(int fd);

// An exclusive lock on a directory, taken without waiting: what one
// instance at a time may change there. The directory is open only while it
// is held: a low limit of descriptors spares one.
class DirLock {
public:
    // The directory of `path`'s first `len` bytes ("." for none); copied.
    void setUp(const char *path, unsigned long len);
    // Taken; Busy: another process holds it; None: there is no lock to be
    // had (no directory, a file system without locks), and the caller goes
    // on without it, as a single instance would.
    enum Got { Taken, Busy, None };
    Got take();
    void release();
    const char *dir() const { return dir_; }
    // A lock only strangers hold was told: by a child's pass too, which
    // says so in its status.
    bool toldStrangers() const { return toldStrangers_; }
    void markToldStrangers() { toldStrangers_ = true; }

private:
    char *dir_ = nullptr;
    int fd_ = -1;
    bool toldStrangers_ = false;
};

// A stretch of tries that found a DirLock busy. Another instance holds it
// for a moment, or for a pass over a large directory (seconds); past
// LockPatience seconds the holder is told of, once.
constexpr double LockPatience = 5;
class LockWait {
public:
    bool waiting() const { return since_ >= 0; }
    // The lock was busy again: true when the stretch has now lasted past
    // the patience, and is to be told.
    bool busy();
    // The lock was had: true when the stretch had been told.
    bool ended();

private:
    double since_ = -1; // on the monotonic clock; -1: not waiting
    bool told_ = false;
};

// How many of a template's first bytes name its fixed directories, up to
// the last slash before its first conversion: the same for every instance
// given that template.
unsigned long fixedDirLen(const char *szTemplate);
