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
    void open(const char *szLogRoot);
    bool isOpen() const { return fd_ >= 0; }

    // What the journal held at start-up: files retired and not handed off,
    // and the file that was open when the run before ended.
    size_t owed() const { return owedCount_; }
    const char *owedName(size_t i) const;
    // Whether `name` is owed, by the journal as last read.
    bool owes(const char *name) const;
    // Reads again what the journal on disk says is owed: in a child that
    // must not touch what another instance still hands off.
    void rereadOwed();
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
    void parse(const char *text, size_t n);
    bool accepts(const char *name, size_t len) const;
    int openTrusted(int dir, const char *leaf);
    off_t readOwed(int fd);

    int fd_ = -1;
    int old_ = -1;        // from begin() to commit(): the journal being replaced,
    off_t oldRead_ = 0;   // and how much of it is in the new one
    DirLock lock_;        // from begin() to commit(): instances on the template share the temporary name
    Beneath dir_;         // the template's directory, where the journal is
    TemplateNames names_; // the names a record may speak of
    bool compiled_ = false;
    char *owed_ = nullptr;     // names, each ending in a NUL
    size_t *owedAt_ = nullptr; // where each begins
    size_t owedCount_ = 0;
    size_t owedBytes_ = 0;
    time_t lastOpenEnd_ = 0;
    unsigned long records_ = 0; // since it was begun afresh
    // Made by open(): a logger that keeps no journal has no room for them.
    struct Text {
        char path[PATH_MAX];
        char lastOpen[1040]; // the file the last run had open, or ""
        char prefix[1040];   // where the names cannot be read back, what they begin with
    };
    Text *text_ = nullptr;
};
