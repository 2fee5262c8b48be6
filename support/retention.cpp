// SPDX-License-Identifier: BSD-2-Clause
#include "retention.h"

#include "message.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace {

using File = TemplateNames::File;

bool sameTime(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool earlier(const timespec &a, const timespec &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// Newest first: by the time the name encodes when it encodes a day, else
// by modification time; then by the --size number.
int newerFirst(const void *x, const void *y, void *timedp)
{
    const File &a = *static_cast<const File *>(x);
    const File &b = *static_cast<const File *>(y);
    bool timed = *static_cast<bool *>(timedp);
    if (timed && a.info.time != b.info.time)
        return a.info.time > b.info.time ? -1 : 1;
    if (!timed && !sameTime(a.st.st_mtim, b.st.st_mtim))
        return earlier(b.st.st_mtim, a.st.st_mtim) ? -1 : 1;
    if (a.info.number != b.info.number)
        return a.info.number > b.info.number ? -1 : 1;
    return -strcmp(a.path, b.path);
}

// A compressed file whose original is still there is being written (or was
// cut off): it is not a file of its own until the original is gone.
bool beingMade(const TemplateNames::Files &files, const File &f)
{
    if (!f.info.compressed)
        return false;
    size_t len = strlen(f.path);
    for (size_t i = 0; i < files.count; i++) {
        const File &o = files.at[i];
        if (!o.info.compressed && o.info.number == f.info.number && strlen(o.path) < len &&
            strncmp(o.path, f.path, strlen(o.path)) == 0 && f.path[strlen(o.path)] == '.' &&
            !strchr(f.path + strlen(o.path) + 1, '.'))
            return true;
    }
    return false;
}

const char *limitName(const Options &opt)
{
    return opt.keep > 0 ? "--keep" : opt.maxAgeDays > 0 ? "--max-age" : "--max-total";
}

} // namespace

bool Limits::setUp(const Options &opt, const char *szLogRoot)
{
    any_ = given(opt);
    if (!any_)
        return false;
    name_ = limitName(opt);
    keep_ = opt.keep;
    maxTotal_ = opt.maxTotal;
    if (opt.maxAgeDays > 0 && __builtin_mul_overflow(opt.maxAgeDays, 86400LL, &maxAge_))
        maxAge_ = 0; // beyond any age
    const char *why;
    if (!names_.compile(szLogRoot, opt.size > 0, why)) {
        sayFatal("%s: cannot tell which files %s made: %s", limitName(opt), szLogRoot, why);
        end(Usage);
    }
    lock_.setUp(szLogRoot, fixedDirLen(szLogRoot));
    beneath_.setUpTemplate(szLogRoot);
    return true;
}

Limits::Outcome Limits::apply(const struct stat *current, const timespec *since,
                              bool (*held)(const char *path, void *by), void *by)
{
    if (!any_)
        return Done;
    // From the scan to the last deletion.
    DirLock::Got locked = lock_.take();
    if (locked == DirLock::Busy)
        return Busy;
    TemplateNames::Files files = names_.scan();
    bool timed = names_.timed();
    if (files.count > 1)
        qsort_r(files.at, files.count, sizeof(File), newerFirst, &timed);
    enum : unsigned char { Fixed = 1, Drop = 2, Skip = 3 };
    auto *mark = static_cast<unsigned char *>(calloc(files.count + 1, 1));
    if (!mark) {
        TemplateNames::release(files);
        if (locked == DirLock::Taken)
            lock_.release();
        return Done; // tried again at the next retirement
    }

    // Never touched: the open file, and those a command has yet to see.
    long long slots = keep_;
    for (size_t i = 0; i < files.count; i++) {
        const File &f = files.at[i];
        if (beingMade(files, f)) {
            mark[i] = Skip;
        } else if ((current && f.st.st_dev == current->st_dev && f.st.st_ino == current->st_ino) ||
                   (since && earlier(*since, f.st.st_mtim)) || held(f.path, by)) {
            mark[i] = Fixed;
            slots--;
        }
    }

    time_t now = time(nullptr);
    for (size_t i = 0; i < files.count; i++) {
        if (mark[i] != 0)
            continue;
        if (keep_ > 0 && slots-- <= 0)
            mark[i] = Drop;
        const File &f = files.at[i];
        long long age = static_cast<long long>(now) - (timed ? f.info.time : f.st.st_mtim.tv_sec);
        if (maxAge_ > 0 && age > maxAge_)
            mark[i] = Drop;
    }
    if (maxTotal_ > 0) {
        long long total = 0;
        for (size_t i = 0; i < files.count; i++)
            if (mark[i] != Drop && mark[i] != Skip)
                total += files.at[i].st.st_size;
        for (size_t i = files.count; i-- > 0 && total > maxTotal_;) {
            if (mark[i] != 0)
                continue;
            mark[i] = Drop;
            total -= files.at[i].st.st_size;
        }
    }
    Outcome outcome = Done;
    for (size_t i = 0; i < files.count; i++)
        if (mark[i] == Drop && !remove(files.at[i], held, by))
            outcome = Left;
    free(mark);
    TemplateNames::release(files);
    if (locked == DirLock::Taken)
        lock_.release();
    return outcome;
}

// Only what no instance holds: a file another still writes, or hands off, is
// left for a later pass once it is let go: false then. Reached below the
// template's directory without following a link, and only if it is still
// the file the scan found there: its directory's descriptor is what the
// name is deleted from.
bool Limits::remove(const TemplateNames::File &f, bool (*held)(const char *path, void *by), void *by) const
{
    const char *leaf;
    char failed[8];
    int dir = beneath_.parent(f.path, leaf, nullptr, failed, sizeof failed);
    struct stat st;
    if (dir < 0 || fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != f.st.st_dev ||
        st.st_ino != f.st.st_ino || !S_ISREG(st.st_mode)) {
        Beneath::done(dir);
        return true; // gone, or no longer what was claimed: looked at again next pass
    }
    Claim how;
    int claimed = claimAt(dir, leaf, how);
    // Held as the scan began, or retired since by the instance that last
    // let go of it, which says so before it lets go.
    if (how == Claim::Held || held(f.path, by)) {
        if (claimed >= 0)
            close(claimed);
        Beneath::done(dir);
        return how != Claim::Held;
    }
    int gone = unlinkat(dir, leaf, 0);
    int why = errno;
    if (claimed >= 0)
        close(claimed);
    Beneath::done(dir);
    if (gone != 0) {
        if (why != ENOENT)
            say("cannot delete %s: %s", f.path, strerror(why));
        return true;
    }
    if (how == Claim::Stranger)
        say("%s: locked by another user's process, which may not stop the limits: deleted all the same", f.path);
    // Directories the template makes go with their last file; rmdir leaves
    // any that still hold something.
    removeMadeDirs(f.path);
    return true;
}

// Directories the template makes above a deleted file, deepest first, each
// removed from the descriptor of the one above it, while they are empty.
void Limits::removeMadeDirs(const char *path) const
{
    char dir[PATH_MAX];
    snprintf(dir, sizeof dir, "%s", path);
    size_t root = names_.rootLength();
    for (char *slash = strrchr(dir, '/'); slash && slash >= dir + root; slash = strrchr(dir, '/')) {
        *slash = '\0';
        const char *leaf;
        char failed[8];
        int above = beneath_.parent(dir, leaf, nullptr, failed, sizeof failed);
        bool removed = above >= 0 && unlinkat(above, leaf, AT_REMOVEDIR) == 0;
        Beneath::done(above);
        if (!removed)
            return;
    }
}
