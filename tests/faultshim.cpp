// SPDX-License-Identifier: BSD-2-Clause
// Preloaded into the program under test to produce faults that the kernel
// will not produce on demand:
//   FAULT_READ_FAIL=N:E  the Nth read of descriptor 0 fails with errno E,
//                        once data is waiting, so that no data is consumed;
//   FAULT_WRITE_MAX=K    a write to a log stores at most K bytes per call;
//   FAULT_WRITE_EINTR=1  every other write to a log fails with EINTR first;
//   FAULT_READ_LOG=PATH  the result of every read of descriptor 0 is appended
//                        to PATH, one number a line, so tests see the chunks;
//   FAULT_POLL_LOG=PATH  each poll() of the program appends "poll" to PATH (the
//                        read log too: the waits then show among the reads);
//   FAULT_WRITE_ZERO=1   a write to a log stores nothing and reports no error;
//   FAULT_STOP_WRITE=N   the program stops itself (SIGSTOP) before its Nth
//                        write to a log, so that a test can change what the
//                        log's name leads to before the write;
//   FAULT_STOP_HOLD=N    the program stops itself (SIGSTOP) before its Nth
//                        shared lock of a log, between the log's open and
//                        the hold, so that a test can delete it there as
//                        another instance's limits would;
//   FAULT_OPEN_EINTR=N   the first N opens of a log fail with EINTR;
//   FAULT_NO_OPENAT2=1   openat2 fails with ENOSYS, as on kernels before 5.6;
//   FAULT_TIME=T         time() returns T, a time the fake clock cannot give;
//   FAULT_TIME_FILE=PATH time() and clock_gettime(CLOCK_REALTIME) return the
//                        number in PATH, read at each call: a clock that may
//                        move to such a time during a run, and the clock of a
//                        build libfaketime cannot load into;
//   FAULT_FORK_FAIL=E    every fork fails with errno E, as at a process limit;
//   FAULT_CLOSE_FAIL=E   closing a log closes it, then fails with errno E, as
//                        a file system that reports write errors only then;
//   FAULT_USR1=WHEN:N    SIGUSR1 is raised at a fixed point: before-read:N
//                        (once data is waiting), after-read:N or after-write:N
//                        (the Nth read of descriptor 0, or write to a log);
//                        several points, comma-separated, raise it each time;
//                        start:1 at the program's first fcntl, its check of
//                        descriptors 1 and 2 before it reads its options.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <poll.h>
#include <unistd.h>

namespace {

using ReadFn = ssize_t (*)(int, void *, size_t);
using WriteFn = ssize_t (*)(int, const void *, size_t);

using OpenFn = int (*)(const char *, int, ...);
using PollFn = int (*)(pollfd *, nfds_t, int);

// Appends `line` to the log that the environment variable `env` names, if
// it does; `fd` is the caller's, -2 until the first line.
void logLine(int &fd, const char *env, const char *line, size_t len)
{
    if (fd == -2) {
        static auto realOpen = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
        const char *path = getenv(env);
        fd = path ? realOpen(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }
    if (fd < 0)
        return;
    int savedErrno = errno;
    static auto realWrite = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
    realWrite(fd, line, len);
    errno = savedErrno;
}

int realPoll(pollfd *fds, nfds_t n, int timeout)
{
    static auto fn = reinterpret_cast<PollFn>(dlsym(RTLD_NEXT, "poll"));
    return fn(fds, n, timeout);
}

long envNumber(const char *name, long fallback)
{
    const char *value = getenv(name);
    return value ? strtol(value, nullptr, 10) : fallback;
}

void waitReadable()
{
    pollfd pfd = {0, POLLIN, 0};
    while (realPoll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
}

enum When { Never, BeforeRead, AfterRead, AfterWrite, Start };

struct Point {
    When when;
    long n;
};

// Raises SIGUSR1 when `when` happens for the Nth time, for each listed point.
void usr1At(When when)
{
    static Point points[4];
    static int nPoints = -1;
    static long counts[5] = {};
    if (nPoints < 0) {
        nPoints = 0;
        const char *spec = getenv("FAULT_USR1");
        while (spec && nPoints < 4) {
            const char *colon = strchr(spec, ':');
            if (!colon)
                break;
            size_t len = static_cast<size_t>(colon - spec);
            When at = strncmp(spec, "before-read", len) == 0   ? BeforeRead
                      : strncmp(spec, "after-read", len) == 0  ? AfterRead
                      : strncmp(spec, "after-write", len) == 0 ? AfterWrite
                      : strncmp(spec, "start", len) == 0       ? Start
                                                               : Never;
            points[nPoints++] = {at, strtol(colon + 1, nullptr, 10)};
            spec = strchr(colon, ',');
            if (spec)
                spec++;
        }
    }
    long count = ++counts[when];
    for (int i = 0; i < nPoints; i++) {
        if (points[i].when != when || points[i].n != count)
            continue;
        int savedErrno = errno;
        if (when == BeforeRead)
            waitReadable();
        raise(SIGUSR1);
        errno = savedErrno;
    }
}

// Descriptors the program opened as logs (for appending).
bool logFds[1024];

long long clockFile(const char *path)
{
    static auto realOpen = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
    static auto realRead = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
    int savedErrno = errno;
    char text[32] = {};
    int fd = realOpen(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        realRead(fd, text, sizeof text - 1);
        close(fd);
    }
    errno = savedErrno;
    return strtoll(text, nullptr, 10);
}

long long now()
{
    static auto realTime = reinterpret_cast<time_t (*)(time_t *)>(dlsym(RTLD_NEXT, "time"));
    if (const char *fixed = getenv("FAULT_TIME"))
        return strtoll(fixed, nullptr, 10);
    if (const char *path = getenv("FAULT_TIME_FILE"))
        return clockFile(path);
    return realTime(nullptr);
}

} // namespace

extern "C" time_t time(time_t *out)
{
    auto t = static_cast<time_t>(now());
    if (out)
        *out = t;
    return t;
}

#if defined(__i386__)
// What a 32-bit program built with a 64-bit time_t calls instead.
extern "C" __time64_t __time64(__time64_t *out)
{
    auto t = static_cast<__time64_t>(now());
    if (out)
        *out = t;
    return t;
}

struct Timespec64 {
    __time64_t tv_sec;
    long long tv_nsec;
};

extern "C" int __clock_gettime64(clockid_t clock, Timespec64 *ts)
{
    static auto real = reinterpret_cast<int (*)(clockid_t, Timespec64 *)>(dlsym(RTLD_NEXT, "__clock_gettime64"));
    if (clock != CLOCK_REALTIME || !getenv("FAULT_TIME_FILE"))
        return real(clock, ts);
    ts->tv_sec = static_cast<__time64_t>(now());
    ts->tv_nsec = 0;
    return 0;
}
#endif

// The precise clock follows the clock file; FAULT_TIME fixes time() alone,
// as a coarse clock that lags.
extern "C" int clock_gettime(clockid_t clock, struct timespec *ts)
{
    static auto real = reinterpret_cast<int (*)(clockid_t, struct timespec *)>(dlsym(RTLD_NEXT, "clock_gettime"));
    if (clock != CLOCK_REALTIME || !getenv("FAULT_TIME_FILE"))
        return real(clock, ts);
    ts->tv_sec = static_cast<time_t>(now());
    ts->tv_nsec = 0;
    return 0;
}

namespace {

using OpenAtFn = int (*)(int, const char *, int, ...);

// Before a log's open (by open() or, relative to a directory, openat()):
// whether it fails with EINTR instead.
bool failOpen(int flags)
{
    static long nEintr = envNumber("FAULT_OPEN_EINTR", 0);
    if ((flags & O_APPEND) && nEintr > 0) {
        nEintr--;
        errno = EINTR;
        return true;
    }
    return false;
}

int opened(int fd, int flags)
{
    if ((flags & O_APPEND) && fd >= 0 && fd < 1024)
        logFds[fd] = true;
    return fd;
}

int openLog(OpenFn realOpen, const char *path, int flags, mode_t mode)
{
    return failOpen(flags) ? -1 : opened(realOpen(path, flags, mode), flags);
}

int openLogAt(OpenAtFn realOpen, int dir, const char *path, int flags, mode_t mode)
{
    return failOpen(flags) ? -1 : opened(realOpen(dir, path, flags, mode), flags);
}

} // namespace

extern "C" int open(const char *path, int flags, ...)
{
    static auto realOpen = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & O_CREAT) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return openLog(realOpen, path, flags, mode);
}

// What a build with large files calls: on 32-bit targets the real one adds
// O_LARGEFILE, which the plain open leaves out.
extern "C" int open64(const char *path, int flags, ...)
{
    static auto realOpen = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open64"));
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & O_CREAT) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return openLog(realOpen, path, flags, mode);
}

extern "C" int openat(int dir, const char *path, int flags, ...)
{
    static auto realOpen = reinterpret_cast<OpenAtFn>(dlsym(RTLD_NEXT, "openat"));
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & O_CREAT) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return openLogAt(realOpen, dir, path, flags, mode);
}

extern "C" int openat64(int dir, const char *path, int flags, ...)
{
    static auto realOpen = reinterpret_cast<OpenAtFn>(dlsym(RTLD_NEXT, "openat64"));
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & O_CREAT) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return openLogAt(realOpen, dir, path, flags, mode);
}

// The program's first try at a log is openat2, through syscall().
extern "C" long syscall(long number, ...)
{
    static auto realSyscall = reinterpret_cast<long (*)(long, ...)>(dlsym(RTLD_NEXT, "syscall"));
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long &arg : a)
        arg = va_arg(ap, long);
    va_end(ap);
    int flags = 0;
    static bool noOpenat2 = getenv("FAULT_NO_OPENAT2") != nullptr;
    if (number == SYS_openat2 && noOpenat2) {
        errno = ENOSYS;
        return -1;
    }
    if (number == SYS_openat2) {
        flags = static_cast<int>(reinterpret_cast<const open_how *>(a[2])->flags);
        if (failOpen(flags))
            return -1;
    }
    long r = realSyscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (number == SYS_openat2)
        opened(static_cast<int>(r), flags);
    return r;
}

// Resolved at load: the signal handler's close may be the first call.
const auto realClose = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
const long nCloseErrno = envNumber("FAULT_CLOSE_FAIL", 0);

extern "C" int close(int fd)
{
    bool log = fd >= 0 && fd < 1024 && logFds[fd];
    int result = realClose(fd);
    if (!log)
        return result;
    logFds[fd] = false;
    if (result == 0 && nCloseErrno > 0) {
        errno = static_cast<int>(nCloseErrno);
        return -1;
    }
    return result;
}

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
    char line[32];
    int len = snprintf(line, sizeof line, "%zd\n", result);
    logLine(nLogFD, "FAULT_READ_LOG", line, static_cast<size_t>(len));
    return result;
}

extern "C" int poll(pollfd *fds, nfds_t n, int timeout)
{
    static int nLogFD = -2;
    logLine(nLogFD, "FAULT_POLL_LOG", "poll\n", 5);
    return realPoll(fds, n, timeout);
}

extern "C" ssize_t write(int fd, const void *data, size_t size)
{
    static auto realWrite = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
    static long nMax = envNumber("FAULT_WRITE_MAX", 0);
    static bool fEintr = envNumber("FAULT_WRITE_EINTR", 0) != 0;
    static bool fZero = envNumber("FAULT_WRITE_ZERO", 0) != 0;
    static long nWrites = 0;
    // A log may take descriptor 0 once a signal has closed standard input.
    if (fd < 0 || fd >= 1024 || !logFds[fd])
        return realWrite(fd, data, size);
    static long nStopAt = envNumber("FAULT_STOP_WRITE", 0);
    static long nLogWrites = 0;
    if (++nLogWrites == nStopAt)
        raise(SIGSTOP);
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

extern "C" int flock(int fd, int operation)
{
    static auto real = reinterpret_cast<int (*)(int, int)>(dlsym(RTLD_NEXT, "flock"));
    static long nStopAt = envNumber("FAULT_STOP_HOLD", 0);
    static long nHolds = 0;
    if ((operation & LOCK_SH) && fd >= 0 && fd < 1024 && logFds[fd] && ++nHolds == nStopAt)
        raise(SIGSTOP);
    return real(fd, operation);
}

namespace {

int callFcntl(const char *name, int fd, int cmd, va_list ap)
{
    static auto real = reinterpret_cast<int (*)(int, int, ...)>(dlsym(RTLD_NEXT, name));
    void *arg = va_arg(ap, void *);
    usr1At(Start);
    return real(fd, cmd, arg);
}

} // namespace

extern "C" int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    int result = callFcntl("fcntl64", fd, cmd, ap);
    va_end(ap);
    return result;
}

extern "C" int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    int result = callFcntl("fcntl", fd, cmd, ap);
    va_end(ap);
    return result;
}

extern "C" pid_t fork()
{
    static auto real = reinterpret_cast<pid_t (*)()>(dlsym(RTLD_NEXT, "fork"));
    if (const char *fail = getenv("FAULT_FORK_FAIL")) {
        errno = static_cast<int>(strtol(fail, nullptr, 10));
        return -1;
    }
    return real();
}
