// SPDX-License-Identifier: BSD-2-Clause
#include "beneath.h"

#include "message.h"
#include "plain.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr size_t MostPath = 1040;

// This process's user, asked once: it does not change.
PLAIN_ROAD uid_t ownUid()
{
    static auto uid = static_cast<uid_t>(-1); // no user has it
    if (uid == static_cast<uid_t>(-1))
        uid = geteuid();
    return uid;
}

// openat2's walk: beneath the directory, no link at all; -1 with errno
// ENOSYS where the kernel does not have it.
int openBeneath(int dir, const char *rel, int flags)
{
#ifdef SYS_openat2
    struct open_how how = {};
    how.flags = static_cast<unsigned long long>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, dir, rel, &how, sizeof how));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// A directory that --mkdir made: the group, then the mode, which a change
// of group may have narrowed. Execute where read is given; the parents
// keep u+wx, so that the next level can be made in them.
void ownDirectory(int fd, const char *path, const Beneath::Make &make, bool parent, mode_t mask)
{
    if (make.gid >= 0 && fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(make.gid)) != 0) {
        static bool told = false;
        if (!told)
            say("--group: cannot give %s its group: %s", path, strerror(errno));
        told = true;
    }
    if (make.mode >= 0) {
        auto mode = static_cast<mode_t>(make.mode | ((make.mode & 0444) >> 2));
        fchmod(fd, parent ? mode | 0300 : mode);
    } else if (parent && (mask & 0300) != 0) {
        fchmod(fd, (0777 & ~mask) | 0300);
    }
}

// mkdir -p by name for the directory given on the command line itself,
// whose path is the operator's.
bool makeByName(const char *root, const Beneath::Make &make, char *failed, size_t size)
{
    mode_t mask = umask(0);
    umask(mask);
    char dir[MostPath];
    snprintf(dir, sizeof dir, "%s", root);
    for (char *p = dir + 1;; p++) {
        if (*p != '/' && *p != '\0')
            continue;
        bool parent = *p == '/';
        *p = '\0';
        if (mkdir(dir, make.mode >= 0 ? 0700 : 0777) == 0) {
            int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                ownDirectory(fd, dir, make, true, mask);
                close(fd);
            }
        } else if (errno != EEXIST) {
            snprintf(failed, size, "%s", dir);
            return false;
        }
        if (!parent)
            return true;
        *p = '/';
    }
}

// A symbolic link stands where --mkdir makes a directory: moved aside
// within the directory, never followed, and the directory made anew.
// Anything else in the way fails as it would.
bool moveAside(int dir, const char *name, const char *path, int upTo)
{
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    char aside[MostPath];
    for (int n = 1; n <= 9; n++) {
        snprintf(aside, sizeof aside, n == 1 ? "%s.aside" : "%s.aside.%d", name, n);
        if (renameat2(dir, name, dir, aside, RENAME_NOREPLACE) == 0) {
            say("--mkdir: %.*s is not a directory of logcycle's own; moved aside to %.*s.%s", upTo, path, upTo, path,
                aside + strlen(name) + 1);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// One component under --mkdir: opened, or made and owned through its own
// descriptor. A link put in its place, before or between the two, is moved
// aside and the directory made again, a few times at most.
int makeOne(int cur, const char *name, const Beneath::Make &make, bool parent, mode_t mask, const char *path, int upTo)
{
    for (int tries = 0; tries < 4; tries++) {
        int next = openat(cur, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next >= 0 || (errno != ENOENT && errno != ENOTDIR))
            return next;
        if (errno == ENOTDIR && !moveAside(cur, name, path, upTo))
            return -1;
        bool made = mkdirat(cur, name, make.mode >= 0 ? 0700 : 0777) == 0;
        if (!made && errno != EEXIST)
            return -1;
        next = openat(cur, name, (made ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            continue;
        struct stat st;
        // Owned only if it is the one made: another put in its place is left as it is.
        if (made && fstat(next, &st) == 0 && st.st_uid == ownUid() &&
            (make.mode >= 0 || make.gid >= 0 || (parent && (mask & 0300) != 0)))
            ownDirectory(next, path, make, parent, mask);
        return next;
    }
    errno = ELOOP;
    return -1;
}

// Kept off the plain copy's pages.
[[gnu::noinline]] void warnShared(const char *dir)
{
    say("warning: running as root in %s, which others may write: only root's own files there are written, and no "
        "link below it is followed",
        dir);
}

} // namespace

const char *foreignName(Foreign what)
{
    switch (what) {
    case Foreign::Link:
        return "a symbolic link";
    case Foreign::Fifo:
        return "another user's FIFO";
    case Foreign::Device:
        return "another user's device";
    case Foreign::OtherUser:
        return "another user's file";
    case Foreign::HardLinked:
        return "a file with another name too";
    case Foreign::NotFile:
        return "no file for a log";
    case Foreign::None:
        break;
    }
    return "a file of its own";
}

bool othersMayWrite(const struct stat &dir)
{
    return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (dir.st_uid != ownUid() && dir.st_uid != 0);
}

namespace {

// What stands at a name, once opened or looked at: this user's own, or not.
Foreign judge(const struct stat &st, int dir)
{
    bool own = st.st_uid == ownUid();
    if (S_ISREG(st.st_mode)) {
        if (!own)
            return Foreign::OtherUser;
        // A second name made by someone who may write the directory could
        // be a file of ours from anywhere.
        struct stat d;
        if (st.st_nlink > 1 && (fstat(dir, &d) != 0 || othersMayWrite(d)))
            return Foreign::HardLinked;
        return Foreign::None;
    }
    if (S_ISLNK(st.st_mode))
        return Foreign::Link;
    if (S_ISFIFO(st.st_mode))
        return own ? Foreign::None : Foreign::Fifo;
    if (S_ISCHR(st.st_mode))
        return own ? Foreign::None : Foreign::Device;
    return Foreign::NotFile;
}

// fd as what is at the name was judged: kept, blocking again if it is no
// file, or closed with EPERM.
int judged(int fd, int flags, Foreign &what, const struct stat &st, int dir)
{
    what = judge(st, dir);
    if (what != Foreign::None) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    if (!S_ISREG(st.st_mode))
        fcntl(fd, F_SETFL, flags & (O_APPEND | O_ASYNC | O_DIRECT | O_NOATIME));
    return fd;
}

// What the fast way found is not a plain file of ours (or could not be
// looked at): a file of ours with a second name is told below its
// directory, the rest judged here.
[[gnu::noinline]] int otherThanPlain(int fd, int flags, Foreign &what, struct stat &st)
{
    int trouble = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) && st.st_uid == ownUid() ? ELOOP : 0;
    if (trouble == 0)
        return judged(fd, flags, what, st, -1);
    close(fd);
    errno = trouble;
    return -1;
}

} // namespace

int openOwn(int dir, const char *leaf, int flags, mode_t mode, Foreign &what, struct stat *out)
{
    what = Foreign::None;
    struct stat st;
    int fd = openat(dir, leaf, flags | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd < 0) {
        // A link (ELOOP), a FIFO without a reader (ENXIO), a socket.
        int saved = errno;
        if ((saved != ELOOP && saved != ENXIO) || fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            errno = saved;
            return -1;
        }
        what = judge(st, dir);
        if (what != Foreign::None) {
            errno = EPERM;
            return -1;
        }
        // A FIFO of this user's own: waited on for its reader, as ever.
        fd = openat(dir, leaf, flags | O_NOFOLLOW, mode);
        if (fd < 0)
            return -1;
    }
    if (fstat(fd, &st) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    if (out)
        *out = st;
    return judged(fd, flags, what, st, dir);
}

int createTemporary(int dir, const char *leaf, mode_t mode)
{
    for (int tries = 0; tries < 2; tries++) {
        int fd = openat(dir, leaf, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        if (unlinkat(dir, leaf, 0) != 0 && errno != ENOENT)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

void splitPath(const char *path, char *dir, size_t dirSize, const char *&leaf)
{
    const char *slash = strrchr(path, '/');
    if (!slash) {
        snprintf(dir, dirSize, ".");
        leaf = path;
        return;
    }
    size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
    snprintf(dir, dirSize, "%.*s", static_cast<int>(len), path);
    leaf = slash + 1;
}

PLAIN_ROAD void warnIfShared(const char *szTemplate)
{
    if (ownUid() != 0)
        return;
    // The fixed directories: up to the last slash before the first conversion.
    char dir[MostPath];
    size_t len = 0;
    for (size_t i = 0; szTemplate[i] && szTemplate[i] != '%' && i + 1 < sizeof dir; i++) {
        dir[i] = szTemplate[i];
        if (dir[i] == '/')
            len = i == 0 ? 1 : i;
    }
    if (len == 0)
        dir[len++] = '.';
    dir[len] = '\0';
    struct stat st;
    if (stat(dir, &st) == 0 && ((st.st_mode & 022) != 0 || st.st_uid != 0))
        warnShared(dir);
}

// The fixed directories of a template: up to the last slash before its
// first conversion.
size_t beneathLen(const char *path, const char *szTemplate)
{
    const char *conversion = strchr(szTemplate, '%');
    size_t stop = conversion ? static_cast<size_t>(conversion - szTemplate) : strlen(szTemplate);
    size_t fixed = 0;
    for (size_t i = stop; i-- > 0;)
        if (szTemplate[i] == '/') {
            fixed = i == 0 ? 1 : i;
            break;
        }
    if (fixed > 0 && strncmp(path, szTemplate, fixed) == 0 && (path[fixed] == '/' || szTemplate[fixed - 1] == '/'))
        return fixed;
    const char *slash = strrchr(path, '/');
    return !slash ? 0 : slash == path ? 1 : static_cast<size_t>(slash - path);
}

PLAIN_ROAD int openOwnPath(const char *path, int flags, mode_t mode, Foreign &what, struct stat *st)
{
    what = Foreign::None;
    struct open_how how = {};
    how.flags = static_cast<unsigned long long>(flags | O_NOFOLLOW | O_NONBLOCK);
    how.mode = mode;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // Not tried again where the kernel (or a filter) does not have it.
    static bool missing = false;
    int fd = missing ? -1 : static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
    if (fd < 0) {
        if (missing || errno == ENOSYS || errno == EPERM || errno == E2BIG) {
            missing = true;
            errno = ENOSYS; // the other way
        }
        return -1;
    }
    if (fstat(fd, st) == 0 && S_ISREG(st->st_mode) && st->st_uid == ownUid() && st->st_nlink == 1)
        return fd;
    return otherThanPlain(fd, flags, what, *st);
}

size_t Beneath::rootLen() const
{
    if (len_ == Unknown)
        len_ = beneathLen(root_, root_);
    return len_;
}

int Beneath::openRoot() const
{
    rootLen();
    char root[MostPath];
    if (len_ >= sizeof root) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (len_ == 0) {
        root[0] = '.';
        root[1] = '\0';
    } else {
        // Not memcpy: see Log::nextNumber.
        for (size_t i = 0; i < len_; i++)
            root[i] = root_[i];
        root[len_] = '\0';
    }
    return open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

const char *Beneath::below(const char *path) const
{
    rootLen();
    if (len_ > 0 && (strncmp(path, root_, len_) != 0 || (path[len_] != '/' && root_[len_ - 1] != '/'))) {
        errno = EXDEV;
        return nullptr;
    }
    const char *rel = path + len_;
    while (*rel == '/')
        rel++;
    return rel;
}

void Beneath::done(int dir)
{
    if (dir >= 0)
        close(dir);
}

int Beneath::parent(const char *path, const char *&leaf, const Make *make, char *failed, size_t size) const
{
    failed[0] = '\0';
    const char *rel = below(path);
    if (!rel)
        return -1;
    const char *slash = strrchr(rel, '/');
    leaf = slash ? slash + 1 : rel;
    if (*leaf == '\0')
        leaf = "."; // a name ending in a slash: the directory itself, which no open for writing takes
    int root = openRoot();
    if (root < 0 && errno == ENOENT && make && len_ > 0) {
        char dir[MostPath];
        snprintf(dir, sizeof dir, "%.*s", static_cast<int>(len_), root_);
        if (!makeByName(dir, *make, failed, size))
            return -1;
        root = openRoot();
        // A dangling link the operator left: the first directory below is what cannot be made.
        if (root < 0)
            snprintf(failed, size, "%.*s", static_cast<int>(slash ? strcspn(rel, "/") + (rel - path) : len_), path);
    }
    if (root < 0)
        return -1;
    if (!slash)
        return root;
    return walk(root, rel, static_cast<size_t>(slash - rel), make, path, failed, size);
}

int Beneath::openReadable(const char *path) const
{
    const char *rel = below(path);
    int root = rel ? openRoot() : -1;
    if (root < 0)
        return -1;
    char failed[8];
    int dir = walk(root, rel, strlen(rel), nullptr, path, failed, sizeof failed);
    if (dir < 0)
        return -1;
    int readable = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    done(dir);
    return readable;
}

// The directory rel's first n bytes name, below root (which it takes
// over): through openat2 where it can, else a component at a time; with
// `make`, a component at a time, each missing one made.
int Beneath::walk(int root, const char *rel, size_t n, const Make *make, const char *path, char *failed,
                  size_t size) const
{
    char part[MostPath];
    if (n >= sizeof part) {
        done(root);
        errno = ENAMETOOLONG;
        return -1;
    }
    if (n == 0)
        return root;
    snprintf(part, sizeof part, "%.*s", static_cast<int>(n), rel);
    if (!make) {
        int dir = openBeneath(root, part, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG)) {
            int saved = errno;
            done(root);
            errno = saved;
            return dir;
        }
    }
    mode_t mask = 0;
    if (make) {
        mask = umask(0);
        umask(mask);
    }
    int cur = root;
    for (char *p = part; *p;) {
        char *slash = strchr(p, '/');
        bool last = !slash;
        if (slash)
            *slash = '\0';
        if (strcmp(p, "..") == 0) {
            done(cur);
            errno = EXDEV;
            return -1;
        }
        if (*p == '\0' || strcmp(p, ".") == 0) {
            if (last)
                break;
            p = slash + 1;
            continue;
        }
        // The path up to this component, for what is said of it.
        int upTo = static_cast<int>(strlen(path) - strlen(rel) + static_cast<size_t>(p - part) + strlen(p));
        int next = make ? makeOne(cur, p, *make, !last, mask, path, upTo)
                        : openat(cur, p, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            int saved = errno;
            struct stat st;
            if (saved == ENOTDIR && fstatat(cur, p, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                saved = ELOOP;
            if (make)
                snprintf(failed, size, "%.*s", upTo, path);
            done(cur);
            errno = saved;
            return -1;
        }
        done(cur);
        cur = next;
        if (last)
            break;
        p = slash + 1;
    }
    return cur;
}
