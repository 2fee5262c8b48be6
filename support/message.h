// SPDX-License-Identifier: BSD-2-Clause
// The one path for logcycle's own messages and its ends: standard error,
// and with --syslog the system log too (facility daemon, ident logcycle,
// with the pid).
#pragma once

// Every way the program ends.
enum Status {
    Signalled = 0,   // SIGUSR1
    Done = 0,        // --help, --version
    Usage = 1,       // the command line is wrong
    OpenFailed = 2,  // a log could not be opened
    EndOfInput = 3,  // the server closed the pipe
    ReadFailed = 4,  // reading standard input failed
    WriteFailed = 5, // a log stored less than it was given
    BadPeriod = 6,   // the rotation period is not greater than zero
};

[[noreturn]] void end(Status status);

// perror's form for a failure on `name`, with errno's text, and the end
// with `status`.
[[noreturn]] void endOn(const char *name, Status status);

void useSyslog();

// perror's form for a failure on `name`, with errno's text.
void sayFailure(const char *name);

// Messages for syslog dropped because it would not take them at once.
unsigned long long syslogDropped();

// A line of the options' own: "logcycle: " and the text.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
