// SPDX-License-Identifier: BSD-2-Clause
#include "share.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The mark's distance: no reader sets it by chance, and it survives every
// file system that keeps nanoseconds.
constexpr timespec MarkDistance = {1, 123456789};

timespec markFor(const timespec &mtime)
{
    timespec t = {mtime.tv_sec + MarkDistance.tv_sec, mtime.tv_nsec + MarkDistance.tv_nsec};
    if (t.tv_nsec >= 1000000000) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000;
    }
    return t;
}

} // namespace

Holding holdShared(int fd)
{
    int r;
    while ((r = flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r != 0 && (errno == EWOULDBLOCK || errno == EAGAIN))
        return Holding::Busy;
    // Whoever deletes takes the file exclusively first: once the hold is
    // had, a file still linked stays so.
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_nlink == 0 ? Holding::Gone : Holding::Held;
}

int claim(const char *path, Claim &how)
{
    how = Claim::Taken;
    // Read and write: an exclusive lock emulated by a byte-range lock (NFS)
    // needs the file open for writing. Never blocks on a FIFO.
    int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = open(path, O_RDWR | flags);
    if (fd < 0 && errno == EACCES)
        fd = open(path, O_RDONLY | flags);
    if (fd < 0) {
        if (errno == ENOENT)
            how = Claim::Gone;
        return -1;
    }
    int r;
    while ((r = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r != 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
        close(fd);
        how = Claim::Held;
        return -1;
    }
    return fd;
}

bool handedOff(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    timespec mark = markFor(st.st_mtim);
    return st.st_atim.tv_sec == mark.tv_sec && st.st_atim.tv_nsec == mark.tv_nsec;
}

void markHandedOff(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    timespec times[2] = {markFor(st.st_mtim), {0, UTIME_OMIT}};
    futimens(fd, times);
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
    size_t end = conversion ? static_cast<size_t>(conversion - szTemplate) : strlen(szTemplate);
    for (size_t i = end; i-- > 0;)
        if (szTemplate[i] == '/')
            return i == 0 ? 1 : i;
    return 0;
}
