// SPDX-License-Identifier: BSD-2-Clause
// The one path for logcycle's own messages and its ends: standard error,
// and with --syslog or when standard error reaches no one the system log too
// (facility daemon, ident logcycle, with the pid), sent without ever waiting.
#pragma once

#include <cstddef>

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

// From here on every message goes to syslog too; again is harmless.
void useSyslog();

// Every message goes to syslog when standard error reaches no one (closed,
// /dev/null, or not writable): called before the command line is read,
// so that its refusals reach someone too.
void syslogUnlessHeard();

// Where messages go, in words.
const char *messageRoute();

// Whether messages go to syslog.
bool syslogInUse();

// Messages for syslog dropped because it would not take them at once (its
// socket full or gone).
unsigned long long syslogDropped();

// perror's form for a failure on `name`, with errno's text.
void sayFailure(const char *name);

// A line of the options' own: "logcycle: " and the text; a warning to syslog.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The same for a refusal that ends the program: an error to syslog.
void sayFatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A line for syslog alone, an error: what standard error gets in a form
// of its own.
void syslogError(const char *line);

// A line written to standard error as it is, as the seed program writes
// it; an error to syslog.
void sayBare(const char *line);
