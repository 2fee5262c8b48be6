// SPDX-License-Identifier: BSD-2-Clause
// --on-retire's journal: which files were retired and which were handed
// off, so that a run after a crash, a SIGKILL or a power cut hands off what
// the one before it left. One per template, in its first directory, under a
// name no template's file has (a leading dot and the template's hash).
#pragma once

#include "beneath.h"
#include "names.h"
#include "share.h"

#include <climits>
#include <cstddef>
#include <ctime>

#include <sys/types.h>

class Journal {
public:
    // Opens the journal, reads what it says is owed and starts it afresh
    // with that. A journal that is missing or damaged is begun anew: the
    // files of earlier runs then count as handed off.
    // With `later`, a directory that does not exist yet (--mkdir makes it
    // with the first file) leaves it to openLater(), once that file is open.
    void open(const char *szLogRoot, bool later = false);
    void openLater();
    bool isOpen() const { return fd_ >= 0; }

    // What the journal held at start-up: files retired and not handed off,
    // and the file that was open when the run before ended.
    size_t owed() const { return owedCount_; }
    const char *owedName(size_t i) const;
    // When an owed file may be handed off: 0 for one retired; for one an
    // instance left open as its input ended, the end of its period, before
    // which a run on the template may append to it again.
    time_t owedFrom(size_t i) const { return owedFrom_[i]; }
    // Whether `name` is owed, by the journal as last read.
    bool owes(const char *name) const;
    // Reads again what the journal on disk says is owed: in a child that
    // must not touch what another instance still hands off. False when it
    // cannot be read, and so nothing known of what they owe.
    bool rereadOwed();
    // The journal is the one record of what was handed off, kept by every
    // instance on the template: catchUp() reads what they appended since
    // the last look (all of it once the journal was begun afresh). False
    // when it could not be read (none kept, or no descriptor to be had).
    bool catchUp();
    [[gnu::always_inline]] const char *lastOpen() const
    {
        return text_ && text_->lastOpen[0] ? text_->lastOpen : nullptr;
    }
    time_t lastOpenEnd() const { return lastOpenEnd_; }

    // Without a journal nothing is recorded, and none of its code runs: the
    // test stays in the caller.
    [[gnu::always_inline]] void opened(const char *name, time_t until)
    {
        if (isOpen())
            record('O', name, until);
    }
    [[gnu::always_inline]] void retired(const char *name)
    {
        if (isOpen())
            record('R', name, 0);
    }
    [[gnu::always_inline]] void handed(const char *name)
    {
        if (isOpen())
            record('D', name, 0);
    }

    // The open file at the end of input: owed from the end of its period
    // on, by whichever instance on the template is then running, or the
    // next run.
    void left(const char *name);

    // Where a retired file's copy is kept while its command runs, so that a
    // power cut between the command's removal of the file and its output
    // reaching the disk loses nothing: hidden beside the journal, named by
    // the file's hash. The directory, a descriptor to close with
    // Beneath::done(), and the copy's name in it; -1 when no journal is kept.
    int keptAt(const char *name, char *leaf, size_t size) const;
    // At the start: the copies of files the journal owes nothing go.
    void dropStaleKept();
    // Whether another process (a hand-off that runs on) holds the copy.
    bool keptHeld(const char *name) const;
    // In the hand-off's own process, whose descriptors are its own: `name`
    // handed off, said before the copy is let go.
    void handedHere(const char *name);

    // The journal's path, for the child that syncs it with a retired file;
    // nullptr when none is kept.
    const char *path() const { return isOpen() ? text_->path : nullptr; }

    // Past its bound the journal is begun afresh: begin(), then what is owed
    // recorded again, then commit(); begin() is false, and nothing is to be
    // done, while another process holds the directory's lock.
    bool full() const;
    bool begin();
    void commit();

private:
    void record(char kind, const char *name, time_t until);
    void start();
    size_t parse(const char *text, size_t n);
    size_t takeRecords(const char *text, size_t n);
    bool accepts(const char *name, size_t len) const;
    int openTrusted(int dir, const char *leaf, bool setAside = true);
    int openReading();
    off_t readOwed(int fd);
    void take(char kind, const char *name, size_t len, long long until);
    void keepOwed(const char *name, size_t len, time_t from);

    int fd_ = -1;
    int old_ = -1;        // from begin() to commit(): the journal being replaced,
    off_t oldRead_ = 0;   // and how much of it is in the new one
    DirLock lock_;        // from begin() to commit(): instances on the template share the temporary name
    Beneath dir_;         // the template's directory, where the journal is
    TemplateNames names_; // the names a record may speak of
    bool compiled_ = false;
    char *owed_ = nullptr;     // names, each ending in a NUL
    size_t *owedAt_ = nullptr; // where each begins
    time_t *owedFrom_ = nullptr;
    size_t owedRoom_ = 0; // entries owedAt_ and owedFrom_ hold
    size_t owedCount_ = 0;
    size_t owedBytes_ = 0;
    time_t lastOpenEnd_ = 0;
    unsigned long records_ = 0; // since it was begun afresh
    bool later_ = false;        // to be opened once its directory is made
    dev_t seenDev_ = 0;         // the journal catchUp() read last, and how far
    ino_t seenIno_ = 0;
    off_t seenAt_ = 0;
    time_t ownOpenEnd_ = 0; // the period's end of this instance's last file opened
    // Made by open(): a logger that keeps no journal has no room for them.
    struct Text {
        char path[PATH_MAX];
        char lastOpen[1040]; // the file the last run had open, or ""
        char prefix[1040];   // where the names cannot be read back, what they begin with
        char ownOpen[1040];  // this instance's last file opened, or ""
    };
    Text *text_ = nullptr;
};
