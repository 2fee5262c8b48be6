// SPDX-License-Identifier: BSD-2-Clause
#include "share.h"

#include "input.h"
#include "message.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Past `n` fields separated by blanks.
const char *pastFields(const char *p, int n)
{
    for (int i = 0; i < n; i++) {
        p += strspn(p, " \t");
        p += strcspn(p, " \t\n");
    }
    return p + strspn(p, " \t");
}

// The effective user of process `pid`, from its status; -1 if unknown.
long long effectiveUser(long pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/status", pid);
    FILE *f = fopen(path, "re");
    if (!f)
        return -1;
    char line[256];
    long long uid = -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "Uid:", 4) == 0) {
            uid = strtoll(pastFields(line + 4, 1), nullptr, 10);
            break;
        }
    fclose(f);
    return uid;
}

// Whether every lock on the file is held by processes of other users: a
// reader who may open a log may lock it, and that may not keep it for
// good. /proc/locks names the holder of each lock, by device and inode:
// "1: FLOCK  ADVISORY  READ 1234 08:01:5678 0 EOF"; a waiter's has "->".
bool heldByStrangers(const struct stat &st)
{
    FILE *locks = fopen("/proc/locks", "re");
    if (!locks)
        return false;
    char line[256];
    bool any = false, ours = false;
    while (fgets(line, sizeof line, locks)) {
        if (strstr(line, "->"))
            continue;
        char *p;
        long pid = strtol(pastFields(line, 4), &p, 10);
        unsigned long major = strtoul(p + strspn(p, " "), &p, 16);
        unsigned long minor = *p == ':' ? strtoul(p + 1, &p, 16) : ~0UL;
        unsigned long long ino = *p == ':' ? strtoull(p + 1, &p, 10) : 0;
        if (ino != st.st_ino || major != major(st.st_dev) || minor != minor(st.st_dev))
            continue;
        any = true;
        long long uid = effectiveUser(pid);
        ours = ours || uid < 0 || static_cast<uid_t>(uid) == geteuid();
    }
    fclose(locks);
    return any && !ours;
}

// An exclusive lock that only another user's process holds is no
// instance's: the file is written as if it were held. Off the plain copy's
// pages, whose opens hold their file.
[[gnu::noinline]] bool lockedByStrangers(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && heldByStrangers(st);
}

} // namespace

Holding holdShared(int fd)
{
    int r;
    while ((r = flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r != 0 && (errno == EWOULDBLOCK || errno == EAGAIN) && !lockedByStrangers(fd))
        return Holding::Busy;
    // Whoever deletes takes the file exclusively first: once the hold is
    // had, a file still linked stays so.
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_nlink == 0 ? Holding::Gone : Holding::Held;
}

int claim(const char *path, Claim &how)
{
    return claimAt(AT_FDCWD, path, how);
}

int claimAt(int dir, const char *path, Claim &how)
{
    how = Claim::Taken;
    // Read and write: an exclusive lock emulated by a byte-range lock (NFS)
    // needs the file open for writing. Never blocks on a FIFO.
    int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = openat(dir, path, O_RDWR | flags);
    if (fd < 0 && errno == EACCES)
        fd = openat(dir, path, O_RDONLY | flags);
    if (fd < 0) {
        if (errno == ENOENT)
            how = Claim::Gone;
        else if (errno == ELOOP)
            how = Claim::Foreign;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != geteuid())) {
        close(fd);
        how = Claim::Foreign;
        return -1;
    }
    int r;
    while ((r = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r != 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
        // A lock no process of ours holds keeps nothing: the file is taken
        // as if it were free, without the lock.
        if (fstat(fd, &st) == 0 && heldByStrangers(st)) {
            how = Claim::Stranger;
            return fd;
        }
        close(fd);
        how = Claim::Held;
        return -1;
    }
    return fd;
}

bool lastToLetGo(int fd)
{
    int r;
    while ((r = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r == 0)
        return true;
    // Held by another instance, which hands it off as it lets go; a hold
    // only strangers keep, or none to be had, leaves it to this one.
    struct stat st;
    return (errno != EWOULDBLOCK && errno != EAGAIN) || (fstat(fd, &st) == 0 && heldByStrangers(st));
}

void DirLock::setUp(const char *path, unsigned long len)
{
    free(dir_);
    dir_ = len == 0 ? strdup(".") : strndup(path, len);
}

DirLock::Got DirLock::take()
{
    if (!dir_)
        return None;
    if (fd_ < 0)
        fd_ = open(dir_, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0)
        return None;
    int r;
    while ((r = flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r == 0)
        return Taken;
    Got got = errno == EWOULDBLOCK || errno == EAGAIN ? Busy : None;
    // Anyone who may read the directory may lock it: a lock only another
    // user's processes hold is no instance's, and is gone on without.
    if (got == Busy && lockedByStrangers(fd_)) {
        if (!toldStrangers_)
            say("%s: locked by another process; going on without the lock", dir_);
        toldStrangers_ = true;
        got = None;
    }
    release();
    return got;
}

void DirLock::release()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool LockWait::busy()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    double now = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    if (since_ < 0)
        since_ = now;
    if (told_ || now - since_ < LockPatience)
        return false;
    told_ = true;
    return true;
}

bool LockWait::ended()
{
    bool told = told_;
    since_ = -1;
    told_ = false;
    return told;
}

unsigned long fixedDirLen(const char *szTemplate)
{
    const char *conversion = strchr(szTemplate, '%');
    size_t stop = conversion ? static_cast<size_t>(conversion - szTemplate) : strlen(szTemplate);
    for (size_t i = stop; i-- > 0;)
        if (szTemplate[i] == '/')
            return i == 0 ? 1 : i;
    return 0;
}
