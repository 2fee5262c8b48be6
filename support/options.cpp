// SPDX-License-Identifier: BSD-2-Clause
#include "options.h"

#include "message.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

enum class Arg { None, Required };

struct OptionSpec {
    const char *name;
    Arg arg;
    const char *help;
};

// One table for the parser and --help, so the two cannot disagree.
constexpr OptionSpec options[] = {
    {"align", Arg::None, "end periods when the clock shows a multiple of the period"},
    {"mkdir", Arg::None, "create the missing directories of a log's name"},
    {"link", Arg::Required, "keep NAME a symbolic link to the current log"},
    {"whole-lines", Arg::None, "never cut a line in two at a rotation (up to 64 KiB)"},
    {"size", Arg::Required, "cap each file at N bytes, continuing in FILE.1, FILE.2, ..."},
    {"keep", Arg::Required, "keep only the N newest files of the template"},
    {"max-age", Arg::Required, "delete the template's files older than N days"},
    {"max-total", Arg::Required, "keep the template's files within N bytes together"},
    {"on-retire", Arg::Required, "run /bin/sh -c CMD logcycle FILE for each retired FILE"},
    {"retry", Arg::None, "hold input in memory while a log cannot be written"},
    {"buffer", Arg::Required, "with --retry, hold at most N bytes (default 16M)"},
    {"reopen", Arg::None, "open the name again when the log was deleted or renamed"},
    {"syslog", Arg::None, "send logcycle's own messages to syslog as well"},
    {"help", Arg::None, "print this help and exit"},
    {"version", Arg::None, "print the version and exit"},
};

const char *argName(const char *name)
{
    if (strcmp(name, "link") == 0)
        return "NAME";
    if (strcmp(name, "on-retire") == 0)
        return "CMD";
    return "N";
}

void help(const char *szProg)
{
    printf("Usage: %s [OPTION]... <logfile template> <rotation time in seconds> [locale]\n", szProg);
    printf("Copy standard input into log files named from a strftime template, starting a\n"
           "fresh file when the rotation period has run out or the local day has changed.\n\n");
    for (const OptionSpec &o : options) {
        char left[24];
        if (o.arg == Arg::Required)
            snprintf(left, sizeof left, "--%s=%s", o.name, argName(o.name));
        else if (strcmp(o.name, "help") == 0 || strcmp(o.name, "version") == 0)
            snprintf(left, sizeof left, "-%c, --%s", o.name[0] == 'h' ? 'h' : 'V', o.name);
        else
            snprintf(left, sizeof left, "--%s", o.name);
        printf("  %-16s %s\n", left, o.help);
    }
    printf("\nN takes an optional k, M or G (powers of 1024). Exit statuses: 0 SIGUSR1,\n"
           "1 usage, 2 open failed, 3 end of input, 4 read failed, 5 write failed,\n"
           "6 bad period. See logcycle(1).\n");
    exit(0);
}

// One line that names the option and what is wrong, then the usage text.
[[noreturn]] void refuse(const char *szProg, const char *what, const char *why, void (*usage)(const char *))
{
    say("%s: %s", what, why);
    usage(szProg);
    exit(1); // usage does not return; this is for the compiler
}

// Why sz is no size or count, or nullptr when it is one.
const char *sizeProblem(const char *sz, long long &value)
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
    int shift = 0;
    if (*sz == 'k')
        shift = 10;
    else if (*sz == 'M')
        shift = 20;
    else if (*sz == 'G')
        shift = 30;
    if (shift != 0)
        sz++;
    if (*sz != '\0')
        return "digits, then at most one of k, M, G";
    if (tooLarge || n > (LLONG_MAX >> shift))
        return "more than 2^63-1";
    if (n == 0)
        return "not greater than 0";
    value = n << shift;
    return nullptr;
}

// Stores the option's value; the reason it is malformed, or nullptr.
const char *set(Options &opt, const char *name, const char *value)
{
    if (strcmp(name, "align") == 0)
        opt.align = true;
    else if (strcmp(name, "mkdir") == 0)
        opt.mkdir = true;
    else if (strcmp(name, "whole-lines") == 0)
        opt.wholeLines = true;
    else if (strcmp(name, "retry") == 0)
        opt.retry = true;
    else if (strcmp(name, "reopen") == 0)
        opt.reopen = true;
    else if (strcmp(name, "syslog") == 0)
        opt.syslog = true;
    else if (strcmp(name, "link") == 0)
        return *(opt.link = value) != '\0' ? nullptr : "an empty name";
    else if (strcmp(name, "on-retire") == 0)
        return *(opt.onRetire = value) != '\0' ? nullptr : "an empty command";
    else if (strcmp(name, "size") == 0)
        return sizeProblem(value, opt.size);
    else if (strcmp(name, "keep") == 0)
        return sizeProblem(value, opt.keep);
    else if (strcmp(name, "max-age") == 0)
        return sizeProblem(value, opt.maxAgeDays);
    else if (strcmp(name, "max-total") == 0)
        return sizeProblem(value, opt.maxTotal);
    else if (strcmp(name, "buffer") == 0)
        return sizeProblem(value, opt.buffer);
    return nullptr;
}

// The option that `given` (without its dashes) begins, if any: named in the
// message, since a prefix is never taken for it.
const char *completion(std::string_view given)
{
    for (const OptionSpec &o : options)
        if (!given.empty() && std::string_view(o.name).substr(0, given.size()) == given)
            return o.name;
    return nullptr;
}

} // namespace

bool parseSize(const char *sz, long long &value)
{
    return sizeProblem(sz, value) == nullptr;
}

int parseOptions(int argc, char **argv, Options &opt, void (*usage)(const char *))
{
    const char *szProg = argc > 0 ? argv[0] : "logcycle";
    int i = 1;
    for (; i < argc; i++) {
        const char *arg = argv[i];
        if (arg[0] != '-' || arg[1] == '\0')
            break; // the template, or "-" as one
        if (strcmp(arg, "--") == 0)
            return i + 1;
        if (strcmp(arg, "-h") == 0)
            help(szProg);
        if (strcmp(arg, "-V") == 0)
            arg = "--version";
        if (arg[1] != '-')
            refuse(szProg, arg, "unknown option", usage);

        // Names are taken whole: a prefix never stands for an option, so
        // one added later cannot change what a command line means.
        const char *eq = strchr(arg + 2, '=');
        size_t len = eq ? static_cast<size_t>(eq - (arg + 2)) : strlen(arg + 2);
        std::string_view given(arg + 2, len);
        const OptionSpec *spec = nullptr;
        for (const OptionSpec &o : options)
            if (std::string_view(o.name) == given)
                spec = &o;
        if (!spec) {
            char what[64], why[96];
            snprintf(what, sizeof what, "--%.*s", static_cast<int>(len), arg + 2);
            if (const char *whole = completion(given))
                snprintf(why, sizeof why, "unknown option (names are not abbreviated: --%s)", whole);
            else
                snprintf(why, sizeof why, "unknown option");
            refuse(szProg, what, why, usage);
        }

        char what[64];
        snprintf(what, sizeof what, "--%s", spec->name);
        const char *value = nullptr;
        if (spec->arg == Arg::None) {
            if (eq)
                refuse(szProg, what, "takes no value", usage);
        } else if (eq) {
            value = eq + 1;
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            refuse(szProg, what, "needs a value", usage);
        }

        if (strcmp(spec->name, "help") == 0)
            help(szProg);
        if (strcmp(spec->name, "version") == 0) {
            printf("logcycle %s\n", LOGCYCLE_VERSION);
            exit(0);
        }
        if (const char *problem = set(opt, spec->name, value)) {
            char why[160];
            snprintf(why, sizeof why, "malformed value '%.64s' (%s)", value, problem);
            refuse(szProg, what, why, usage);
        }
        opt.any = true;
    }
    return i;
}
