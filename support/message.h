// SPDX-License-Identifier: BSD-2-Clause
// The one path for logcycle's own messages: standard error, and with
// --syslog the system log too (facility daemon, ident logcycle, with the pid).
#pragma once

void useSyslog();

// perror's form for a failure on `name`, with errno's text.
void sayFailure(const char *name);

// A line of the options' own: "logcycle: " and the text.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
