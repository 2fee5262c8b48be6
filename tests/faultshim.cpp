// Preloaded into the program under test to produce faults that the kernel
// will not produce on demand:
//   FAULT_READ_FAIL=N:E  the Nth read of descriptor 0 fails with errno E,
//                        once data is waiting, so that no data is consumed;
//   FAULT_WRITE_MAX=K    a write to a log stores at most K bytes per call;
//   FAULT_WRITE_EINTR=1  every other write to a log fails with EINTR first;
//   FAULT_READ_LOG=PATH  the result of every read of descriptor 0 is appended
//                        to PATH, one number a line, so tests see the chunks.
#include <cerrno>
#include <cstdlib>
#include <cstdio>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

using ReadFn = ssize_t (*)(int, void *, size_t);
using WriteFn = ssize_t (*)(int, const void *, size_t);

long envNumber(const char *name, long fallback)
{
    const char *value = getenv(name);
    return value ? strtol(value, nullptr, 10) : fallback;
}

} // namespace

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
        pollfd pfd = {0, POLLIN, 0};
        while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
        }
        errno = nErrno;
        return -1;
    }
    ssize_t result = realRead(fd, data, size);
    static int nLogFD = -2;
    if (nLogFD == -2) {
        const char *path = getenv("FAULT_READ_LOG");
        nLogFD = path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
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
    static long nWrites = 0;
    if (fd <= 2)
        return realWrite(fd, data, size);
    if (fEintr && nWrites++ % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    if (nMax > 0 && size > static_cast<size_t>(nMax))
        size = static_cast<size_t>(nMax);
    return realWrite(fd, data, size);
}
