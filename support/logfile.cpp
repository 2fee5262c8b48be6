// SPDX-License-Identifier: BSD-2-Clause
#include "logfile.h"

#include "beneath.h"

#include "names.h"
#include "plain.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "message.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The --size number an entry carries if it is a part of base, as the
// limits count parts; -1 if it is none.
long entryNumber(const char *entry, const char *leaf, bool &plain)
{
    size_t len = strlen(leaf);
    unsigned number;
    bool compressed;
    if (strncmp(entry, leaf, len) != 0 || !partSuffix(entry + len, number, compressed))
        return -1;
    plain = !compressed;
    return static_cast<long>(number);
}

// Created by this open, the mode and group asked for; a file that exists
// is appended to as it is, if it is this user's own.
int openOwned(int dir, const char *leaf, const char *name, const NewFiles &own, Foreign &what, struct stat *st)
{
    mode_t first = own.mode >= 0 ? 0600 : 0666;
    for (int tries = 0; tries < 2; tries++) {
        int fd = openOwn(dir, leaf, O_WRONLY | O_CREAT | O_EXCL | O_APPEND, first, what, st);
        if (fd < 0 && errno == EEXIST) {
            fd = openOwn(dir, leaf, O_WRONLY | O_APPEND, 0, what, st);
            if (fd >= 0 || errno != ENOENT)
                return fd;
            continue; // gone meanwhile: made afresh
        }
        if (fd < 0)
            return fd;
        // One that already has the group (from a setgid directory) is left as it is.
        static bool told = false;
        struct stat made;
        bool has = fstat(fd, &made) == 0 && made.st_gid == static_cast<gid_t>(own.gid);
        if (own.gid >= 0 && !has && fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(own.gid)) != 0 && !told) {
            say("--group: cannot give %s its group: %s", name, strerror(errno));
            told = true;
        }
        if (own.mode >= 0)
            fchmod(fd, static_cast<mode_t>(own.mode));
        return fd;
    }
    return -1;
}

// Whether this process may give files group gid: root, or a group of its
// own; or they get it anyway, made in a setgid directory of that group.
bool mayGive(gid_t gid, const char *firstName)
{
    char dir[PATH_MAX];
    const char *leaf;
    struct stat st;
    if (firstName) {
        splitPath(firstName, dir, sizeof dir, leaf);
        if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISGID) && st.st_gid == gid)
            return true;
    }
    if (geteuid() == 0 || getegid() == gid)
        return true;
    gid_t groups[256];
    int n = getgroups(256, groups);
    for (int i = 0; i < n; i++)
        if (groups[i] == gid)
            return true;
    return false;
}

// Whether `link`, which holds `linked`, already names a later file of the
// same name than `pointTo`, whose --size suffix is its last `suffix` bytes:
// another instance moved on first, and the link never goes back.
bool linksLater(int dir, const char *link, const char *linked, const char *pointTo, size_t suffix)
{
    size_t base = strlen(pointTo) - suffix;
    if (strncmp(linked, pointTo, base) != 0 || linked[base] != '.')
        return false;
    char *digitsEnd;
    unsigned long theirs = strtoul(linked + base + 1, &digitsEnd, 10);
    unsigned long ours = suffix > 0 ? strtoul(pointTo + base + 1, nullptr, 10) : 0;
    struct stat st;
    return *digitsEnd == '\0' && linked[base + 1] >= '0' && linked[base + 1] <= '9' && theirs > ours &&
           fstatat(dir, link, &st, 0) == 0;
}

} // namespace

PLAIN_ROAD bool expandsEmpty(const char *szTemplate, const struct tm *tm)
{
    // A probe far larger than any name: what does not fit here is no name.
    char probe[65536];
    return strftime(probe, sizeof probe, szTemplate, tm) == 0;
}

unsigned sizeNumber(const Beneath &beneath, const char *base, long long cap)
{
    const char *leaf;
    char failed[8];
    int dir = beneath.parent(base, leaf, nullptr, failed, sizeof failed);
    // An empty name or one ending in a slash has no numbers: every entry
    // would match it. Its open fails as it does without the option.
    int readable = dir >= 0 && base[0] != '\0' && base[strlen(base) - 1] != '/'
                       ? openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                       : -1;
    DIR *d = readable >= 0 ? fdopendir(readable) : nullptr;
    if (!d) {
        if (readable >= 0)
            close(readable);
        Beneath::done(dir);
        return 0;
    }
    long highest = -1;
    bool highestPlain = false;
    while (const struct dirent *e = readdir(d)) {
        bool plain = false;
        long n = entryNumber(e->d_name, leaf, plain);
        if (n > highest || (n == highest && !plain)) {
            highest = n;
            highestPlain = plain && n == highest;
        }
    }
    closedir(d);
    // Continued only while it has room; what is there is looked at, never followed.
    char name[PATH_MAX];
    struct stat st;
    bool room = highest >= 0 && highestPlain &&
                numberedName(name, static_cast<size_t>(snprintf(name, sizeof name, "%s", leaf)), sizeof name,
                             static_cast<unsigned>(highest)) &&
                fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size < cap;
    Beneath::done(dir);
    if (highest < 0)
        return 0;
    return room ? static_cast<unsigned>(highest) : static_cast<unsigned>(highest) + 1;
}

PLAIN_ROAD bool numberedName(char *name, size_t nBase, size_t size, unsigned number)
{
    if (nBase >= size)
        return false;
    if (number == 0) {
        name[nBase] = '\0';
        return true;
    }
    int n = snprintf(name + nBase, size - nBase, ".%u", number);
    return n >= 0 && static_cast<size_t>(n) < size - nBase;
}

NewFiles newFiles(long long mode, const char *group, const char *firstName)
{
    NewFiles own;
    own.mode = static_cast<int>(mode);
    if (!group)
        return own;
    char *rest;
    errno = 0;
    unsigned long number = strtoul(group, &rest, 10);
    bool numeric = *group >= '0' && *group <= '9' && *rest == '\0' && errno == 0 && number < 0xFFFFFFFFUL;
    const struct group *gr = numeric ? nullptr : getgrnam(group);
    if (!numeric && !gr) {
        say("--group=%s: no such group; files get the default group", group);
        return own;
    }
    auto gid = numeric ? static_cast<gid_t>(number) : gr->gr_gid;
    if (!mayGive(gid, firstName)) {
        say("--group=%s: this process may not give that group; files get the default group", group);
        return own;
    }
    own.gid = static_cast<int>(gid);
    return own;
}

namespace {

// The way below the directory, one component at a time where it must be:
// for a link on the way (perhaps the operator's, above the template's
// directory), a FIFO, directories to make, --mode or --group. Called with
// errno as the fast way left it, when it was tried.
[[gnu::noinline]] int openBelow(const Beneath &beneath, const char *name, bool makeDirs, const NewFiles &own,
                                char *failedDir, size_t size, Foreign &what, struct stat *st)
{
    // What the fast way told for good stands.
    if (!own.any() && errno != ELOOP && errno != ENXIO && errno != ENOSYS && (errno != ENOENT || !makeDirs))
        return -1;
    const char *leaf;
    int dir = beneath.parent(name, leaf, nullptr, failedDir, size);
    // A link on the way below is no directory of ours: --mkdir moves it aside.
    if (dir < 0 && (errno == ENOENT || errno == ELOOP) && makeDirs) {
        Beneath::Make make{own.mode, own.gid};
        dir = beneath.parent(name, leaf, &make, failedDir, size);
    }
    if (dir < 0)
        return -1;
    int fd = own.any() ? openOwned(dir, leaf, name, own, what, st)
                       : openOwn(dir, leaf, O_WRONLY | O_CREAT | O_APPEND, 0666, what, st);
    int saved = errno;
    Beneath::done(dir);
    errno = saved;
    return fd;
}

} // namespace

PLAIN_ROAD int openAppend(const Beneath &beneath, const char *name, bool makeDirs, const NewFiles &own, char *failedDir,
                          size_t size, Foreign &what, struct stat *st)
{
    failedDir[0] = '\0';
    what = Foreign::None;
    // The plain case in one call: a name that no link leads through.
    if (!own.any()) {
        int fd = openOwnPath(name, O_WRONLY | O_CREAT | O_APPEND, 0666, what, st);
        if (fd >= 0 || what != Foreign::None)
            return fd;
    }
    return openBelow(beneath, name, makeDirs, own, failedDir, size, what, st);
}

int directoryTrouble(const char *name, bool makeDirs, char *dir, size_t size)
{
    const char *leaf;
    splitPath(name, dir, size, leaf);
    for (;;) {
        if (faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) == 0)
            return 0;
        int trouble = errno;
        if (trouble != ENOENT || !makeDirs || strcmp(dir, ".") == 0 || strcmp(dir, "/") == 0)
            return trouble;
        char below[PATH_MAX];
        snprintf(below, sizeof below, "%s", dir);
        splitPath(below, dir, size, leaf);
    }
}

bool replaceLink(const Beneath &beneath, const char *link, const char *target, size_t nBase)
{
    char dir[PATH_MAX];
    const char *leaf;
    splitPath(link, dir, sizeof dir, leaf);
    char targetDir[PATH_MAX];
    const char *targetLeaf;
    splitPath(target, targetDir, sizeof targetDir, targetLeaf);

    // Relative within one directory, so the pair can be moved together.
    char absolute[PATH_MAX];
    const char *pointTo = targetLeaf;
    if (strcmp(dir, targetDir) != 0) {
        pointTo = target;
        if (target[0] != '/') {
            char cwd[PATH_MAX];
            if (!getcwd(cwd, sizeof cwd))
                return false;
            int n = snprintf(absolute, sizeof absolute, "%s/%s", cwd, target);
            if (n < 0 || static_cast<size_t>(n) >= sizeof absolute) {
                errno = ENAMETOOLONG;
                return false;
            }
            pointTo = absolute;
        }
    }

    // A fixed temporary name: one left by a crash is simply replaced.
    char temporary[PATH_MAX];
    int n = snprintf(temporary, sizeof temporary, ".%s.logcycle-link", leaf);
    if (n < 0 || static_cast<size_t>(n) >= sizeof temporary) {
        errno = ENAMETOOLONG;
        return false;
    }
    char failed[8];
    int at = beneath.parent(link, leaf, nullptr, failed, sizeof failed);
    if (at < 0)
        return false;
    // rename would replace a file or an empty directory as well: only a link
    // is ours to replace (the name may have become a log since start-up).
    char linked[PATH_MAX];
    ssize_t len = readlinkat(at, leaf, linked, sizeof linked - 1);
    bool done = false;
    if (len < 0 && errno == EINVAL) {
        errno = EEXIST;
    } else if (len >= 0 && ((linked[len] = '\0'), strcmp(linked, pointTo) == 0 ||
                                                      linksLater(at, leaf, linked, pointTo, strlen(target) - nBase))) {
        done = true;
    } else if ((unlinkat(at, temporary, 0) == 0 || errno == ENOENT) && symlinkat(pointTo, at, temporary) == 0) {
        done = renameat(at, temporary, at, leaf) == 0;
        int saved = errno;
        if (!done)
            unlinkat(at, temporary, 0);
        errno = saved;
    }
    int saved = errno;
    Beneath::done(at);
    errno = saved;
    return done;
}

bool linkNameUsable(const Beneath &beneath, const char *link)
{
    // What cannot be looked at now (a missing directory, no permission) is
    // reported when the link is first made, and logging goes on.
    const char *leaf;
    char failed[8];
    int at = beneath.parent(link, leaf, nullptr, failed, sizeof failed);
    struct stat st;
    bool usable = at < 0 || fstatat(at, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode);
    Beneath::done(at);
    return usable;
}
