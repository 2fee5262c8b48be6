// SPDX-License-Identifier: BSD-2-Clause
#include "options.h"

#include "message.h"
#include "plain.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

enum class Action { Set, Help, Version };

// One row an option: the parser, --help and the errors all read it.
struct OptionSpec {
    const char *name;
    const char *metavar; // the value it takes, or nullptr
    const char *help;
    bool Options::*flag = nullptr;
    long long Options::*number = nullptr;
    const char *Options::*text = nullptr;
    Action action = Action::Set;
    char letter = 0;             // its short form
    bool zero = false;           // a number that may be 0
    bool input = false;          // the input's own: the chunk's road stays the plain one
    const char *needs = nullptr; // another option without which it does nothing
};

constexpr OptionSpec options[] = {
    {"align", nullptr, "end periods when the clock shows a multiple of the period", &Options::align},
    {"mkdir", nullptr, "create the missing directories of a log's name", &Options::mkdir},
    {"link", "NAME", "keep NAME a symbolic link to the current log", nullptr, nullptr, &Options::link},
    {"whole-lines", nullptr, "never cut a line in two at a rotation (up to 64 KiB)", &Options::wholeLines},
    {"size", "N", "cap each file at N bytes, continuing in FILE.1, FILE.2, ...", nullptr, &Options::size},
    {"keep", "N", "keep only the N newest files of the template", nullptr, &Options::keep},
    {"max-age", "N", "delete the template's files older than N days", nullptr, &Options::maxAgeDays},
    {"max-total", "N", "keep the template's files within N bytes together", nullptr, &Options::maxTotal},
    {"on-retire", "CMD", "run /bin/sh -c CMD logcycle FILE for each retired FILE", nullptr, nullptr,
     &Options::onRetire},
    {"retire-timeout", "S", "end a command that runs longer than S seconds", nullptr, &Options::retireTimeout},
    {"sync", "S", "have what was read on disk within S seconds", nullptr, &Options::syncSeconds},
    {"retry", nullptr, "hold input in memory while a log cannot be written", &Options::retry},
    {"buffer", "N", "with --retry, hold at most N bytes (default 16M)", nullptr, &Options::buffer, nullptr, Action::Set,
     0, false, false, "retry"},
    {"reopen", nullptr, "open the name again when the log was deleted or renamed", &Options::reopen},
    {"syslog", nullptr, "send logcycle's own messages to syslog as well", &Options::syslog},
    {"stats", "FILE", "keep FILE a snapshot of the counters for Prometheus", nullptr, nullptr, &Options::stats},
    {"mode", "MODE", "create files with MODE (octal), directories with x added", nullptr, &Options::mode},
    {"group", "GROUP", "create files and directories with group GROUP", nullptr, nullptr, &Options::group},
    {"pipe-size", "N", "make the input pipe hold N bytes (default 1M)", nullptr, &Options::pipeSize, nullptr,
     Action::Set, 0, false, true},
    {"latency", "MS", "let records wait up to MS ms to be read together (default 2)", nullptr, &Options::latencyMs,
     nullptr, Action::Set, 0, true, true},
    {"help", nullptr, "print this help and exit", nullptr, nullptr, nullptr, Action::Help, 'h'},
    {"version", nullptr, "print the version and exit", nullptr, nullptr, nullptr, Action::Version, 'V'},
};

// --help and --version end the program: not taken into the parser, whose
// pages every logger maps.
[[noreturn, gnu::cold, gnu::noinline]] void help(const char *szProg)
{
    printf("Usage: %s [OPTION]... <logfile template> <rotation time in seconds> [locale]\n", szProg);
    printf("Copy standard input into log files named from a strftime template, starting a\n"
           "fresh file when the rotation period has run out or the local day has changed.\n\n");
    for (const OptionSpec &o : options) {
        char left[24];
        if (o.metavar)
            snprintf(left, sizeof left, "--%s=%s", o.name, o.metavar);
        else if (o.letter)
            snprintf(left, sizeof left, "-%c, --%s", o.letter, o.name);
        else
            snprintf(left, sizeof left, "--%s", o.name);
        printf("  %-16s %s\n", left, o.help);
    }
    printf("\nN takes an optional k, M or G (powers of 1024). Exit statuses: 0 SIGUSR1,\n"
           "1 usage, 2 open failed, 3 end of input, 4 read failed, 5 write failed,\n"
           "6 bad period. See logcycle(1).\n");
    end(Done);
}

[[noreturn, gnu::cold, gnu::noinline]] void version()
{
    printf("logcycle %s\n", LOGCYCLE_VERSION);
    end(Done);
}

// One line that names the option and what is wrong, then where to look:
// the usage text lists no option.
[[noreturn]] void refuse(const char *what, const char *why)
{
    sayFatal("%s: %s", what, why);
    fprintf(stderr, "Try 'logcycle --help' for more information.\n");
    end(Usage);
}

const OptionSpec *lookUp(const char *given, size_t len, const OptionSpec *&prefix);

// A refusal of the command line is a message too: --syslog is looked for
// before anything can be refused.
PLAIN_ROAD void syslogFirst(int argc, char **argv)
{
    for (int i = 1; i < argc && argv[i][0] == '-' && argv[i][1] != '\0' && strcmp(argv[i], "--") != 0; i++) {
        if (strcmp(argv[i], "--syslog") == 0)
            useSyslog();
    }
}

// An option given without the one it needs does nothing: refused.
PLAIN_ROAD void checkNeeds(const bool *given)
{
    for (size_t i = 0; i < std::size(options); i++) {
        if (!given[i] || !options[i].needs)
            continue;
        const OptionSpec *prefix;
        const OptionSpec *needed = lookUp(options[i].needs, strlen(options[i].needs), prefix);
        if (!given[needed - options]) {
            char what[64], why[64];
            snprintf(what, sizeof what, "--%s", options[i].name);
            snprintf(why, sizeof why, "needs --%s", options[i].needs);
            refuse(what, why);
        }
    }
}

// Why sz is no size or count, or nullptr when it is one.
PLAIN_ROAD const char *sizeProblem(const char *sz, long long &value, bool zero)
{
    if (*sz < '0' || *sz > '9')
        return "digits, then at most one of k, M, G";
    long long n = 0;
    bool tooLarge = false;
    for (; *sz >= '0' && *sz <= '9'; sz++) {
        int digit = *sz - '0';
        if (n > (LLONG_MAX - digit) / 10)
            tooLarge = true;
        else
            n = n * 10 + digit;
    }
    const char *units = "kMG";
    const char *unit = *sz != '\0' ? strchr(units, *sz) : nullptr;
    int shift = unit ? 10 * static_cast<int>(unit - units + 1) : 0;
    if (unit)
        sz++;
    if (*sz != '\0')
        return "digits, then at most one of k, M, G";
    if (tooLarge || n > (LLONG_MAX >> shift))
        return "more than 2^63-1";
    if (n == 0 && !zero)
        return "not greater than 0";
    value = n << shift;
    return nullptr;
}

// Why sz is no file mode, or nullptr when it is one.
const char *modeProblem(const char *sz, long long &value)
{
    long long n = 0;
    const char *p = sz;
    for (; *p >= '0' && *p <= '7' && n <= 07777; p++)
        n = n * 8 + (*p - '0');
    if (p == sz || *p != '\0' || n > 07777)
        return "octal digits, at most 7777";
    value = n;
    return nullptr;
}

// Stores the option's value; the reason it is malformed, or nullptr.
PLAIN_ROAD const char *set(Options &opt, const OptionSpec &o, const char *value)
{
    if (o.flag) {
        opt.*o.flag = true;
        return nullptr;
    }
    if (!value)
        return "needs a value";
    if (o.number)
        return strcmp(o.metavar, "MODE") == 0 ? modeProblem(value, opt.*o.number)
                                              : sizeProblem(value, opt.*o.number, o.zero);
    if (o.text && *(opt.*o.text = value) == '\0')
        return strcmp(o.metavar, "CMD") == 0 ? "an empty command" : "an empty name";
    return nullptr;
}

// The row named `given` (len bytes), or the one it begins as `prefix`.
PLAIN_ROAD const OptionSpec *lookUp(const char *given, size_t len, const OptionSpec *&prefix)
{
    prefix = nullptr;
    for (const OptionSpec &o : options) {
        if (strncmp(o.name, given, len) != 0)
            continue;
        if (o.name[len] == '\0')
            return &o;
        if (!prefix && len > 0)
            prefix = &o;
    }
    return nullptr;
}

// The row of a short form such as -h.
PLAIN_ROAD const OptionSpec *byLetter(const char *arg)
{
    // A loop, not find_if: its lambda would be a function of its own, off
    // the plain copy's pages.
    for (const OptionSpec &o : options) {
        // cppcheck-suppress useStlAlgorithm
        if (o.letter && arg[1] == o.letter && arg[2] == '\0')
            return &o;
    }
    return nullptr;
}

// The row `arg` names, with its value if given as --name=value.
PLAIN_ROAD const OptionSpec &spec(const char *arg, const char *&eq)
{
    eq = nullptr;
    if (const OptionSpec *o = byLetter(arg))
        return *o;
    if (arg[1] != '-')
        refuse(arg, "unknown option");
    // Names are taken whole: a prefix never stands for an option, so
    // one added later cannot change what a command line means.
    eq = strchr(arg + 2, '=');
    size_t len = eq ? static_cast<size_t>(eq - (arg + 2)) : strlen(arg + 2);
    const OptionSpec *prefix;
    if (const OptionSpec *o = lookUp(arg + 2, len, prefix))
        return *o;
    char what[64], why[96];
    snprintf(what, sizeof what, "--%.*s", static_cast<int>(len), arg + 2);
    if (prefix)
        snprintf(why, sizeof why, "unknown option (names are not abbreviated: --%s)", prefix->name);
    else
        snprintf(why, sizeof why, "unknown option");
    refuse(what, why);
}

} // namespace

void usage(const char *szProg)
{
    fprintf(stderr, "%s <logfile template> <rotation time in seconds> [locale]\n\n", szProg);
    syslogError("wrong number of arguments: <logfile template> <rotation time in seconds> [locale]");
    fprintf(stderr, "Add this:\n\nTransferLog \"|%s /some/where.%%Y%%m%%d 86400\"\n\n", szProg);
    fprintf(stderr, "to corvex.conf. The generated name will be /some/where.nnnn where nnnn is the\n");
    fprintf(stderr, "system time at which the log nominally starts (N.B. this time will always be a\n");
    fprintf(stderr, "multiple of the rotation time, so you can synchronize cron scripts with it).\n");
    fprintf(stderr, "At the end of each rotation time a new log is started.\n");
    fprintf(stderr, "The time is converted according to the format specification for strftime\n");
    fprintf(stderr, "given in the logfile template using the optional LC_TIME locale.\n");
    fprintf(stderr, "It can also be used for ErrorLog");
    end(Usage);
}

PLAIN_ROAD int parseOptions(int argc, char **argv, Options &opt)
{
    const char *szProg = argc > 0 ? argv[0] : "logcycle";
    syslogFirst(argc, argv);
    bool given[std::size(options)] = {};
    const OptionSpec *took = nullptr; // the last option that took the next argument as its value
    const char *tookValue = nullptr;
    int i = 1;
    for (; i < argc; i++) {
        const char *arg = argv[i];
        if (arg[0] != '-' || arg[1] == '\0')
            break; // the template, or "-" as one
        if (strcmp(arg, "--") == 0) {
            i++;
            break;
        }
        const char *eq;
        const OptionSpec &o = spec(arg, eq);
        char what[64];
        snprintf(what, sizeof what, "--%s", o.name);
        const char *value = nullptr;
        if (!o.metavar) {
            if (eq)
                refuse(what, "takes no value");
        } else if (eq) {
            value = eq + 1;
        } else if (i + 1 < argc) {
            value = argv[++i];
            took = &o;
            tookValue = value;
        } else {
            refuse(what, "needs a value");
        }

        if (o.action == Action::Help)
            help(szProg);
        if (o.action == Action::Version)
            version();
        if (const char *problem = set(opt, o, value)) {
            char why[160];
            snprintf(why, sizeof why, "malformed value '%.64s' (%s)", value, problem);
            refuse(what, why);
        }
        given[&o - options] = true;
        opt.any = opt.any || !o.input;
    }
    int nArgs = argc - i;
    if (nArgs < 2 && took) {
        char what[64], why[160];
        snprintf(what, sizeof what, "--%s", took->name);
        snprintf(why, sizeof why, "took '%.64s' as its value, and too few arguments are left after it", tookValue);
        refuse(what, why);
    }
    // A locale name never begins with "--".
    if (nArgs == 3 && strncmp(argv[i + 2], "--", 2) == 0) {
        char what[80];
        snprintf(what, sizeof what, "%.64s", argv[i + 2]);
        refuse(what, "options come before the template");
    }
    checkNeeds(given);
    return i;
}
