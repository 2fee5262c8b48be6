// SPDX-License-Identifier: BSD-2-Clause
#include "message.h"

#include "plain.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// syslog(3) blocks while /dev/log is full: a stalled syslog daemon would
// stall the logger and then the server writing into it. Ours never waits.
int logFd = -1;
unsigned long long dropped = 0;
bool unheard = false; // standard error reaches no one

void connectSyslog()
{
    logFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Never standard input's number, when that was closed: the socket
    // would be read as input.
    if (logFd >= 0 && logFd <= 2) {
        int moved = fcntl(logFd, F_DUPFD_CLOEXEC, 3);
        close(logFd);
        logFd = moved;
    }
    if (logFd < 0)
        return;
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log"); // NOLINT(clang-analyzer-security.insecureAPI.strcpy)
    // Not there yet: each message tries again.
    (void)connect(logFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
}

// In the form syslog(3) sends: <PRI>Mmm dd hh:mm:ss logcycle[PID]: text.
void toSyslog(int priority, const char *text)
{
    // Callers need not ask whether --syslog is on: until useSyslog runs, logFd is -1 and the text
    // goes no further.
    if (logFd < 0)
        return;
    char line[2200];
    time_t now = time(nullptr);
    struct tm tm;
    int len = 0;
    if (localtime_r(&now, &tm)) {
        char stamp[32];
        // strftime's %b follows LC_TIME; syslog's month names are English.
        static const char months[][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour,
                 tm.tm_min, tm.tm_sec);
        // The number in <> is facility plus severity: LOG_DAEMON is 24, so LOG_ERR (3) gives <27>
        // and LOG_WARNING (4) gives <28>.
        len = snprintf(line, sizeof line, "<%d>%s logcycle[%d]: %s", LOG_DAEMON | priority, stamp,
                       static_cast<int>(getpid()), text);
    } else {
        len = snprintf(line, sizeof line, "<%d>logcycle[%d]: %s", LOG_DAEMON | priority, static_cast<int>(getpid()),
                       text);
    }
    // snprintf returns the length the whole text needed, not what it stored: for 2300 in this
    // 2200-byte buffer, n is 2199. Unclamped, send would read past the end of line.
    size_t n = len < 0 ? 0 : len >= static_cast<int>(sizeof line) ? sizeof line - 1 : static_cast<size_t>(len);
    int saved = errno;
    ssize_t sent = send(logFd, line, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    // ENOTCONN means the earlier connect failed, ECONNREFUSED that the daemon's end has gone, as
    // after its restart. Both get one fresh socket and one retry; a full queue (EAGAIN) gets none,
    // and the message counts as dropped.
    if (sent < 0 && (errno == ENOTCONN || errno == ECONNREFUSED)) {
        close(logFd);
        connectSyslog();
        sent = logFd >= 0 ? send(logFd, line, n, MSG_DONTWAIT | MSG_NOSIGNAL) : -1;
    }
    if (sent < 0)
        dropped++;
    errno = saved;
}

void sayAt(int priority, const char *fmt, va_list ap)
{
    char line[2048];
    vsnprintf(line, sizeof line, fmt, ap); // NOLINT(clang-analyzer-valist.Uninitialized)
    // Syslog first: whoever reads a message on standard error knows that
    // it has been offered to syslog too.
    toSyslog(priority, line);
    fprintf(stderr, "logcycle: %s\n", line);
}

} // namespace

void end(Status status)
{
    exit(status);
}

void endOn(const char *name, Status status)
{
    // Must come before anything that could change errno, since the text is made from it.
    sayFailure(name);
    exit(status);
}

// Standard error that reaches no one: closed, the null device, or open
// only for reading (a server's loggers often get /dev/null).
PLAIN_ROAD void syslogUnlessHeard()
{
    int flags = fcntl(2, F_GETFL);
    struct stat st;
    bool heard = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && fstat(2, &st) == 0 &&
                 !(S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3));
    if (!heard) {
        unheard = true;
        useSyslog();
    }
}

const char *messageRoute()
{
    return unheard      ? "syslog (standard error reaches no one)"
           : logFd >= 0 ? "standard error and syslog"
                        : "standard error";
}

void useSyslog()
{
    if (logFd < 0)
        connectSyslog();
}

PLAIN_ROAD bool syslogInUse()
{
    return logFd >= 0;
}

unsigned long long syslogDropped()
{
    return dropped;
}

void sayFailure(const char *name)
{
    int saved = errno;
    char line[2048];
    if (name[0] != '\0')
        snprintf(line, sizeof line, "%s: %s", name, strerror(saved));
    else
        snprintf(line, sizeof line, "%s", strerror(saved));
    toSyslog(LOG_ERR, line);
    errno = saved;
    perror(name);
    errno = saved;
}

// Variadic for printf's format checks at every call.
void say(const char *fmt, ...) // NOLINT(cert-dcl50-cpp)
{
    va_list ap;
    va_start(ap, fmt);
    sayAt(LOG_WARNING, fmt, ap);
    va_end(ap);
}

void sayFatal(const char *fmt, ...) // NOLINT(cert-dcl50-cpp)
{
    va_list ap;
    va_start(ap, fmt);
    sayAt(LOG_ERR, fmt, ap);
    va_end(ap);
}

void syslogError(const char *line)
{
    toSyslog(LOG_ERR, line);
}

void sayBare(const char *line)
{
    fprintf(stderr, "%s\n", line);
    toSyslog(LOG_ERR, line);
}
