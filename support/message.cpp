// SPDX-License-Identifier: BSD-2-Clause
#include "message.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <syslog.h>

namespace {
bool toSyslog = false;
}

void end(Status status)
{
    exit(status);
}

void endOn(const char *name, Status status)
{
    sayFailure(name);
    exit(status);
}

void useSyslog()
{
    openlog("logcycle", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    toSyslog = true;
}

unsigned long long syslogDropped()
{
    return 0; // every send waits for syslog yet
}

void sayFailure(const char *name)
{
    int saved = errno;
    perror(name);
    if (toSyslog) {
        if (name[0] != '\0')
            syslog(LOG_ERR, "%s: %s", name, strerror(saved));
        else
            syslog(LOG_ERR, "%s", strerror(saved));
    }
    errno = saved;
}

// Variadic for printf's format checks at every call.
void say(const char *fmt, ...) // NOLINT(cert-dcl50-cpp)
{
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap); // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(ap);
    fprintf(stderr, "logcycle: %s\n", line);
    if (toSyslog)
        syslog(LOG_WARNING, "%s", line);
}
