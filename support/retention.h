// SPDX-License-Identifier: BSD-2-Clause
// --keep, --max-age and --max-total: which of the template's files go.
#pragma once

#include "beneath.h"
#include "names.h"
#include "options.h"
#include "share.h"

class Limits {
public:
    // Whether any limit is given; ends with status 1 and a message when the
    // template's files cannot be told. Called once given() says one is, as
    // apply() once any() does: neither is inlined into the plain copy's
    // steps, so their code stays on the options' pages.
    [[gnu::noinline]] bool setUp(const Options &opt, const char *szLogRoot);
    [[gnu::always_inline]] static bool given(const Options &opt)
    {
        return opt.keep > 0 || opt.maxAgeDays > 0 || opt.maxTotal > 0;
    }
    bool any() const { return any_; }
    bool byAge() const { return maxAge_ > 0; }

    // Deletes what the limits no longer keep, one instance on the template
    // at a time. Never touched: the open file `current` (its device and
    // inode), the files `held` says a command has yet to see, any file
    // another instance holds, and any written after `since` (null: none),
    // which came after the pass was decided on. One written in the same
    // tick of the file system's clock is not: an old file another instance
    // wrote last a moment before would otherwise outlast every pass of a
    // fast stream. A file opened since is held by its writer. Run in a child: a
    // large directory takes seconds. Busy: another holds the directory's
    // lock, nothing was done; Left: a file the limits drop was held by
    // another, and stays for now.
    enum Outcome { Done, Busy, Left };
    [[gnu::noinline]] Outcome apply(const struct stat *current, const timespec *since,
                                    bool (*held)(const char *path, void *by), void *by);
    // The option that names the limits, for messages.
    const char *name() const { return name_; }
    // The directory whose lock the limits take.
    const char *lockedDir() const { return lock_.dir(); }
    bool lockToldStrangers() const { return lock_.toldStrangers(); }
    void markLockToldStrangers() { lock_.markToldStrangers(); }

private:
    bool remove(const TemplateNames::File &f, bool (*held)(const char *path, void *by), void *by) const;
    void removeMadeDirs(const char *path) const;

    bool any_ = false;
    const char *name_ = "";
    long long keep_ = 0;
    long long maxAge_ = 0; // seconds; 0: none
    long long maxTotal_ = 0;
    TemplateNames names_;
    DirLock lock_;
    Beneath beneath_;
};
