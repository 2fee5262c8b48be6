// SPDX-License-Identifier: BSD-2-Clause
#include "logfile.h"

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

// Splits path into its directory ("." for none) and its last component.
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

// A group given at start-up that the system refuses later is told once.
// One that already has the group (from a setgid directory) is left as it is.
void giveGroup(int fd, const char *path, int gid)
{
    static bool told = false;
    struct stat st;
    bool has = (fd >= 0 ? fstat(fd, &st) : fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW)) == 0 &&
               st.st_gid == static_cast<gid_t>(gid);
    if (has)
        return;
    int done = fd >= 0 ? fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(gid))
                       : chown(path, static_cast<uid_t>(-1), static_cast<gid_t>(gid));
    if (done != 0 && !told) {
        say("--group: cannot give %s its group: %s", path, strerror(errno));
        told = true;
    }
}

// A directory --mkdir made: the group, then the mode, which a change of
// group may have narrowed. Execute where read is given; the parents keep
// u+wx, so that the next level can be made in them.
void ownDirectory(const char *dir, const NewFiles &own, bool parent)
{
    if (own.gid >= 0)
        giveGroup(-1, dir, own.gid);
    if (own.mode >= 0) {
        auto mode = static_cast<mode_t>(own.mode | ((own.mode & 0444) >> 2));
        chmod(dir, parent ? mode | 0300 : mode);
    }
}

// Created by this open, the mode and group asked for; a file that exists
// is appended to as it is. A dangling link is followed as the plain open
// would, and what it leads to is new.
PLAIN_ROAD int openOwned(const char *name, const NewFiles &own)
{
    mode_t first = own.mode >= 0 ? 0600 : 0666;
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_APPEND, first);
    if (fd < 0 && errno == EEXIST) {
        fd = open(name, O_WRONLY | O_APPEND);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = open(name, O_WRONLY | O_CREAT | O_APPEND, first);
    }
    if (fd < 0)
        return fd;
    if (own.gid >= 0)
        giveGroup(fd, name, own.gid);
    if (own.mode >= 0)
        fchmod(fd, static_cast<mode_t>(own.mode));
    return fd;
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

// mkdir -p for the directories above name: 0777 less the umask, and the
// ones above the last keep u+wx so that the next level can be made in them.
// dir receives the directory that failed.
bool makeParents(const char *name, const NewFiles &own, char *dir, size_t dirSize)
{
    mode_t mask = umask(0);
    umask(mask);
    snprintf(dir, dirSize, "%s", name);
    char *last = strrchr(dir, '/');
    if (!last || last == dir)
        return true;
    *last = '\0';
    for (char *p = dir + 1;; p++) {
        if (*p != '/' && *p != '\0')
            continue;
        bool parent = *p == '/';
        *p = '\0';
        if (mkdir(dir, own.mode >= 0 ? 0700 : 0777) == 0) {
            if (own.any())
                ownDirectory(dir, own, parent);
            else if (parent && (mask & 0300) != 0)
                chmod(dir, (0777 & ~mask) | 0300);
        } else if (errno != EEXIST) {
            return false;
        }
        if (!parent)
            return true;
        *p = '/';
    }
}

// Whether `link`, which holds `linked`, already names a later file of the
// same name than `pointTo`, whose --size suffix is its last `suffix` bytes:
// another instance moved on first, and the link never goes back.
bool linksLater(const char *link, const char *linked, const char *pointTo, size_t suffix)
{
    size_t base = strlen(pointTo) - suffix;
    if (strncmp(linked, pointTo, base) != 0 || linked[base] != '.')
        return false;
    char *digitsEnd;
    unsigned long theirs = strtoul(linked + base + 1, &digitsEnd, 10);
    unsigned long ours = suffix > 0 ? strtoul(pointTo + base + 1, nullptr, 10) : 0;
    struct stat st;
    return *digitsEnd == '\0' && linked[base + 1] >= '0' && linked[base + 1] <= '9' && theirs > ours &&
           stat(link, &st) == 0;
}

} // namespace

PLAIN_ROAD bool expandsEmpty(const char *szTemplate, const struct tm *tm)
{
    // A probe far larger than any name: what does not fit here is no name.
    char probe[65536];
    return strftime(probe, sizeof probe, szTemplate, tm) == 0;
}

unsigned sizeNumber(const char *base, long long cap)
{
    char dir[PATH_MAX];
    const char *leaf;
    splitPath(base, dir, sizeof dir, leaf);
    // An empty name or one ending in a slash has no numbers: every entry
    // would match it. Its open fails as it does without the option.
    if (*leaf == '\0')
        return 0;
    DIR *d = opendir(dir);
    if (!d)
        return 0;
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
    if (highest < 0)
        return 0;
    if (highestPlain) {
        // Continued only while it has room.
        char name[PATH_MAX];
        size_t nBase = strlen(base);
        struct stat st;
        if (nBase < sizeof name) {
            memcpy(name, base, nBase);
            if (numberedName(name, nBase, sizeof name, static_cast<unsigned>(highest)) && stat(name, &st) == 0 &&
                S_ISREG(st.st_mode) && st.st_size < cap)
                return static_cast<unsigned>(highest);
        }
    }
    return static_cast<unsigned>(highest) + 1;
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

PLAIN_ROAD int openAppend(const char *name, bool makeDirs, const NewFiles &own, char *failedDir, size_t size)
{
    failedDir[0] = '\0';
    for (bool madeDirs = false;; madeDirs = true) {
        int fd = own.any() ? openOwned(name, own) : open(name, O_WRONLY | O_CREAT | O_APPEND, 0666);
        if (fd >= 0 || errno == EINTR || errno != ENOENT || !makeDirs || madeDirs)
            return fd;
        if (!makeParents(name, own, failedDir, size))
            return -1;
        failedDir[0] = '\0';
    }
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

bool replaceLink(const char *link, const char *target, size_t nBase)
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
    int n = snprintf(temporary, sizeof temporary, "%s/.%s.logcycle-link", dir, leaf);
    if (n < 0 || static_cast<size_t>(n) >= sizeof temporary) {
        errno = ENAMETOOLONG;
        return false;
    }
    // rename would replace a file or an empty directory as well: only a link
    // is ours to replace (the name may have become a log since start-up).
    char linked[PATH_MAX];
    ssize_t len = readlink(link, linked, sizeof linked - 1);
    if (len < 0 && errno == EINVAL) {
        errno = EEXIST;
        return false;
    }
    if (len >= 0) {
        linked[len] = '\0';
        if (strcmp(linked, pointTo) == 0 || linksLater(link, linked, pointTo, strlen(target) - nBase))
            return true;
    }
    unlink(temporary);
    if (symlink(pointTo, temporary) != 0)
        return false;
    if (rename(temporary, link) != 0) {
        int saved = errno;
        unlink(temporary);
        errno = saved;
        return false;
    }
    return true;
}

bool linkNameUsable(const char *link)
{
    // What cannot be looked at now (a missing directory, no permission) is
    // reported when the link is first made, and logging goes on.
    struct stat st;
    return lstat(link, &st) != 0 || S_ISLNK(st.st_mode);
}
