// SPDX-License-Identifier: BSD-2-Clause
// --stats=FILE counts for every logger that writes FILE, not for one: during
// a graceful reload the old server's logger and the new one's write FILE at
// once, and each showing only its own counts would take the counters back
// at every reload and lose the old one's last counts when it ends. So the
// loggers of FILE keep one record of their counts together, in a file of
// logcycle's own beside it (".FILE.logcycle-state", where node exporter's
// *.prom does not look), and each adds to it what it has counted since it
// last did, under the record's lock, then writes FILE from it: FILE's
// counters never go back, across reloads, restarts and crashes (within one
// boot of the machine: the record is never synced), and what an instance
// counted last is in FILE once it has ended.
#pragma once

#include <sys/types.h>

struct Snapshot;

class Tally {
public:
    // Beside `file`, for the loggers of `label` (the samples' labels), one
    // of which started at `started`.
    void setUp(const char *file, const char *label, long long started);
    // The record's path, for messages.
    const char *path() const { return path_; }
    // Tells that the record of `file` at `path` cannot be kept (errno's
    // value `error`; EPERM: what is there is not logcycle's own).
    static void tell(const char *path, const char *file, int error);
    // For --check: whether what stands at the record's name beside `file`,
    // below the template's directories, may be kept (nothing there may);
    // told as the writer tells it.
    static bool usable(const char *file, const char *szLogRoot);

    // In the writer, with FILE's directory `dir`: `s` counted into the
    // record and `shown` what every logger of FILE has counted, `began`
    // since when. The record's lock is held until done(), so that FILE is
    // written in the order the record grew. 0, or errno's value when the
    // record could not be had or kept (not logcycle's own, no lock on this
    // file system, a full disk): `shown` is then this logger's own counts.
    int add(int dir, const Snapshot &s, Snapshot &shown, long long &began);
    // After FILE is written: the lock let go.
    void done();

private:
    int lock(int dir);

    char *path_ = nullptr;
    const char *leaf_ = nullptr;
    unsigned long long label_ = 0;
    long long started_ = 0;
    // What this logger has added, in memory every writer it starts shares,
    // so that one that replaces a writer that went adds only what is new.
    Snapshot *added_ = nullptr;
    int fd_ = -1;        // the record, locked, between add() and done()
    char boot_[40] = {}; // this boot of the machine, as the record names it
};
