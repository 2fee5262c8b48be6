// SPDX-License-Identifier: BSD-2-Clause
#include "check.h"

#include "beneath.h"
#include "logfile.h"
#include "message.h"
#include "period.h"
#include "retention.h"
#include "retire.h"
#include "tally.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// The instant as the local clock shows it, with its zone.
void showTime(const char *what, time_t t)
{
    struct tm tm;
    char text[64];
    if (t == std::numeric_limits<time_t>::max() || !localtime_r(&t, &tm) ||
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &tm) == 0)
        snprintf(text, sizeof text, "never");
    printf("%s: %s\n", what, text);
}

// The first instant of the local day after t's.
time_t nextDay(time_t t)
{
    struct tm tm;
    if (!localtime_r(&t, &tm))
        return std::numeric_limits<time_t>::max();
    tm.tm_mday++;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    time_t day = mktime(&tm);
    return day == -1 ? std::numeric_limits<time_t>::max() : day;
}

// Whether the directory of `name` stands in the way, told as start-up tells it.
bool writable(const char *what, const char *name, bool makeDirs)
{
    char dir[PATH_MAX];
    int trouble = directoryTrouble(name, makeDirs, dir, sizeof dir);
    if (trouble == 0)
        return true;
    say("%s%s: %s, so %s cannot be opened", what, dir, strerror(trouble), name);
    return false;
}

} // namespace

void checkOnly(const char *szLogRoot, time_t tRotation, const Options &opt)
{
    // The refusals of the options' set-up, made the same way.
    if (Limits::given(opt)) {
        Limits limits;
        limits.setUp(opt, szLogRoot);
    }
    time_t now = time(nullptr);
    char name[1024];
    time_t periodEnd;
    if (periodName(szLogRoot, tRotation, opt.align, now, name, sizeof name, periodEnd) == 0) {
        // As the first record's open would fail: no local time, a name
        // too long, or none at all.
        struct tm tm;
        errno = !localtime_r(&now, &tm) ? EOVERFLOW : expandsEmpty(szLogRoot, &tm) ? ENOENT : ENAMETOOLONG;
        endOn(szLogRoot, OpenFailed);
    }
    // The first that stands in the way gives the status.
    Status status = Done;
    auto found = [&status](Status s) { status = status == Done ? s : status; };
    if (!writable("", name, opt.mkdir))
        found(OpenFailed);
    Beneath linkBeneath;
    if (opt.link)
        linkBeneath.setUp(opt.link, beneathLen(opt.link, szLogRoot));
    if (opt.link && !linkNameUsable(linkBeneath, opt.link)) {
        say("--link: %s exists and is not a symbolic link; logging goes on without the link", opt.link);
        found(Usage);
    } else if (opt.link && !writable("--link: ", opt.link, false)) {
        found(Usage);
    }
    if (opt.stats && (!writable("--stats: ", opt.stats, false) || !Tally::usable(opt.stats, szLogRoot)))
        found(Usage);
    if (opt.group && newFiles(opt.mode, opt.group, name).gid < 0)
        found(Usage);
    if (opt.onRetire && !namesItsFile(opt.onRetire)) {
        say("--on-retire: the command never names its file ($1, $@ or ${1}): %s", opt.onRetire);
        found(Usage);
    }
    printf("first file: %s\n", name);
    time_t day = nextDay(opt.align ? alignedStart(now, tRotation) : now);
    showTime(day < periodEnd ? "its period ends at the day's end" : "its period ends",
             day < periodEnd ? day : periodEnd);
    printf("messages go to: %s\n", messageRoute());
    end(status);
}
