// SPDX-License-Identifier: BSD-2-Clause
// Preloaded into the program under test to produce faults that the kernel
// will not produce on demand:
//   FAULT_READ_FAIL=N:E  the Nth read of descriptor 0 fails with errno E,
//                        once data is waiting, so that no data is consumed;
//   FAULT_WRITE_MAX=K    a write to a log stores at most K bytes per call;
//   FAULT_WRITE_EINTR=1  every other write to a log fails with EINTR first;
//   FAULT_READ_LOG=PATH  the result of every read of descriptor 0 is appended
//                        to PATH, one number a line, so tests see the chunks;
//   FAULT_WRITE_ZERO=1   a write to a log stores nothing and reports no error;
//   FAULT_OPEN_EINTR=N   the first N opens of a log fail with EINTR;
//   FAULT_TIME=T         time() returns T, a time the fake clock cannot give;
//   FAULT_USR1=WHEN:N    SIGUSR1 is raised at a fixed point: before-read:N
//                        (once data is waiting), after-read:N or after-write:N
//                        (the Nth read of descriptor 0, or write to a log).
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

using ReadFn = ssize_t (*)(int, void *, size_t);
using WriteFn = ssize_t (*)(int, const void *, size_t);

using OpenFn = int (*)(const char *, int, ...);

long envNumber(const char *name, long fallback)
{
    const char *value = getenv(name);
    return value ? strtol(value, nullptr, 10) : fallback;
}

void waitReadable()
{
    pollfd pfd = {0, POLLIN, 0};
    while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
}

enum When { Never, BeforeRead, AfterRead, AfterWrite };

// Raises SIGUSR1 when `when` happens for the Nth time.
void usr1At(When when)
{
    static When at = Never;
    static long n = -1;
    static long counts[4] = {};
    if (n < 0) {
        n = 0;
        if (const char *spec = getenv("FAULT_USR1")) {
            const char *colon = strchr(spec, ':');
            if (colon) {
                n = strtol(colon + 1, nullptr, 10);
                size_t len = static_cast<size_t>(colon - spec);
                at = strncmp(spec, "before-read", len) == 0   ? BeforeRead
                     : strncmp(spec, "after-read", len) == 0  ? AfterRead
                     : strncmp(spec, "after-write", len) == 0 ? AfterWrite
                                                              : Never;
            }
        }
    }
    if (when != at || ++counts[when] != n)
        return;
    int savedErrno = errno;
    if (when == BeforeRead)
        waitReadable();
    raise(SIGUSR1);
    errno = savedErrno;
}

} // namespace

extern "C" time_t time(time_t *out)
{
    static auto realTime = reinterpret_cast<time_t (*)(time_t *)>(dlsym(RTLD_NEXT, "time"));
    const char *fixed = getenv("FAULT_TIME");
    time_t now = fixed ? static_cast<time_t>(strtoll(fixed, nullptr, 10)) : realTime(nullptr);
    if (out)
        *out = now;
    return now;
}

extern "C" int open(const char *path, int flags, ...)
{
    static auto realOpen = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
    static long nEintr = envNumber("FAULT_OPEN_EINTR", 0);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & O_CREAT) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    if ((flags & O_APPEND) && nEintr > 0) {
        nEintr--;
        errno = EINTR;
        return -1;
    }
    return realOpen(path, flags, mode);
}

// The same function under the large-file name, should a build call that.
extern "C" int open64(const char *path, int flags, ...) __attribute__((alias("open")));

extern "C" ssize_t read(int fd, void *data, size_t size)
{
    static auto realRead = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
    static long nFailAt = -1;
    static int nErrno = 0;
    static long nReads = 0;
    if (nFailAt < 0) {
        nFailAt = 0;
        if (const char *spec = getenv("FAULT_READ_FAIL"))
            sscanf(spec, "%ld:%d", &nFailAt, &nErrno);
    }
    if (fd != 0)
        return realRead(fd, data, size);
    if (++nReads == nFailAt) {
        waitReadable();
        errno = nErrno;
        return -1;
    }
    usr1At(BeforeRead);
    ssize_t result = realRead(fd, data, size);
    usr1At(AfterRead);
    static int nLogFD = -2;
    if (nLogFD == -2) {
        static auto realOpen = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
        const char *path = getenv("FAULT_READ_LOG");
        nLogFD = path ? realOpen(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }
    if (nLogFD >= 0) {
        int savedErrno = errno;
        char line[32];
        int len = snprintf(line, sizeof line, "%zd\n", result);
        static auto realWrite = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
        realWrite(nLogFD, line, static_cast<size_t>(len));
        errno = savedErrno;
    }
    return result;
}

extern "C" ssize_t write(int fd, const void *data, size_t size)
{
    static auto realWrite = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
    static long nMax = envNumber("FAULT_WRITE_MAX", 0);
    static bool fEintr = envNumber("FAULT_WRITE_EINTR", 0) != 0;
    static bool fZero = envNumber("FAULT_WRITE_ZERO", 0) != 0;
    static long nWrites = 0;
    if (fd <= 2)
        return realWrite(fd, data, size);
    if (fEintr && nWrites++ % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    if (fZero) {
        errno = 0;
        return 0;
    }
    if (nMax > 0 && size > static_cast<size_t>(nMax))
        size = static_cast<size_t>(nMax);
    ssize_t result = realWrite(fd, data, size);
    usr1At(AfterWrite);
    return result;
}
