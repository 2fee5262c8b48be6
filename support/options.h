// SPDX-License-Identifier: BSD-2-Clause
// The command line: the options before the template, and the usage text.
#pragma once

struct Options {
    bool align = false;
    bool mkdir = false;
    bool wholeLines = false;
    const char *link = nullptr;
    long long size = 0; // 0: no cap
    long long keep = 0; // 0: no limit, as for the other limits
    long long maxAgeDays = 0;
    long long maxTotal = 0;
    const char *onRetire = nullptr;
    long long retireTimeout = 0; // seconds; 0: none
    long long syncSeconds = 0;   // 0: the open file is synced only once retired
    bool retry = false;
    long long buffer = 16LL << 20;
    bool reopen = false;
    bool syslog = false;
    const char *stats = nullptr;
    long long mode = -1; // -1: as the umask gives
    const char *group = nullptr;
    long long pipeSize = 0;  // 0: 1 MiB, or what the system lets a user have
    long long latencyMs = 2; // 0: every read at once
    bool check = false;      // tell what start-up would do, and end

    // Whether anything beyond the plain copy is asked of the log (the
    // input's own options change only how it is read).
    bool any = false;
};

// Reads the options from argv[1] on and returns the index of the first
// positional argument. --help and --version end the program with status 0;
// a bad option ends it with a one-line reason and the usage text, status 1.
int parseOptions(int argc, char **argv, Options &opt);

// The usage text, for a wrong count of arguments; ends with status 1.
[[noreturn]] void usage(const char *szProg);
