// SPDX-License-Identifier: BSD-2-Clause
#include "names.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <unistd.h>

namespace {

// The instants a template is checked at: 57 through a year, each at another
// time of day and day of the week.
constexpr int Samples = 57;
constexpr time_t SampleStep = ((6 * 24 + 7) * 60 + 11) * 60 + 13;

// Fields that a name leaves unsaid: a leap year, so that 29 February reads.
struct tm seed()
{
    struct tm tm = {};
    tm.tm_year = 2024 - 1900;
    tm.tm_mday = 1;
    tm.tm_isdst = -1;
    return tm;
}

bool sameLocal(const struct tm &a, const struct tm &b)
{
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
           a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// The instant a local time names: of the readings that give it back (two in
// a repeated hour), the latest not after `modified`, else the earliest. A
// time that does not exist is normalised, and so no longer gives its name.
// mktime chooses the DST flag itself: one it is given and must search for
// (1 in a zone without summer time) costs it tens of microseconds. The other
// reading, if any, has the offset in force a day before or after.
time_t instantOf(const struct tm &local, time_t modified)
{
    struct tm t = local;
    if (local.tm_isdst >= 0) // %s told it exactly
        return mktime(&t);
    t.tm_isdst = -1;
    time_t first = mktime(&t);
    if (!sameLocal(t, local))
        return first;
    constexpr time_t Day = 86400;
    const time_t steps[] = {-Day, Day};
    time_t other = first;
    for (time_t step : steps) {
        time_t probe;
        struct tm near;
        if (__builtin_add_overflow(first, step, &probe) || !localtime_r(&probe, &near) || near.tm_gmtoff == t.tm_gmtoff)
            continue;
        time_t e;
        struct tm back;
        if (!__builtin_add_overflow(first, t.tm_gmtoff - near.tm_gmtoff, &e) && localtime_r(&e, &back) &&
            sameLocal(back, local))
            other = e;
    }
    time_t earlier = other < first ? other : first;
    time_t later = other < first ? first : other;
    return later <= modified ? later : earlier;
}

// Whether `name` is what fmt makes at some instant, which is then `t`.
bool readBack(const char *fmt, const char *name, time_t modified, time_t &t)
{
    struct tm tm = seed();
    const char *rest = strptime(name, fmt, &tm);
    if (!rest || *rest != '\0')
        return false;
    t = instantOf(tm, modified);
    struct tm local;
    char again[1024];
    if (!localtime_r(&t, &local))
        return false;
    size_t n = strftime(again, sizeof again, fmt, &local);
    return (n > 0 || fmt[0] == '\0') && strcmp(again, name) == 0;
}

// Whether every name fmt makes at the sample instants reads back; `timed`
// whether each also gives back its day. A name that does not is `failed`.
bool roundTrips(const char *fmt, bool &timed, char *failed, size_t size)
{
    time_t start = time(nullptr);
    bool any = false;
    timed = true;
    for (int i = 0; i < Samples; i++) {
        time_t at = start + i * SampleStep;
        struct tm tm;
        char name[1024];
        if (!localtime_r(&at, &tm) || strftime(name, sizeof name, fmt, &tm) == 0)
            continue; // nothing to read back; the open reports it
        time_t t;
        struct tm back;
        if (!readBack(fmt, name, std::numeric_limits<time_t>::max(), t) || !localtime_r(&t, &back)) {
            snprintf(failed, size, "%s", name);
            return false;
        }
        any = true;
        timed = timed && back.tm_year == tm.tm_year && back.tm_yday == tm.tm_yday;
    }
    timed = timed && any;
    return true;
}

// The length of the conversion at fmt ('%', flags, width, modifier, letter).
size_t conversionLength(const char *fmt)
{
    size_t i = 1;
    while (fmt[i] != '\0' && (strchr("_-0^#", fmt[i]) || (fmt[i] >= '0' && fmt[i] <= '9')))
        i++;
    if (fmt[i] == 'E' || fmt[i] == 'O')
        i++;
    return fmt[i] != '\0' ? i + 1 : i;
}

bool hasConversion(const char *fmt)
{
    for (const char *p = strchr(fmt, '%'); p; p = strchr(p + conversionLength(p), '%'))
        if (p[1] == '\0' || !strchr("%nt", p[1]))
            return true;
    return false;
}

// Why fmt does not read back: the first conversion that does not on its
// own, else the name that did not.
const char *whyNot(const char *fmt, const char *failed)
{
    static char why[1200];
    for (const char *p = strchr(fmt, '%'); p; p = strchr(p + conversionLength(p), '%')) {
        size_t len = conversionLength(p);
        char one[32];
        bool timed;
        char name[1024];
        if (len == 1) {
            snprintf(why, sizeof why, "a lone %% at the end cannot be read back");
            return why;
        }
        if (len >= sizeof one || !(snprintf(one, sizeof one, "%.*s", static_cast<int>(len), p) > 0) ||
            !roundTrips(one, timed, name, sizeof name)) {
            snprintf(why, sizeof why, "%.*s cannot be read back", static_cast<int>(len), p);
            return why;
        }
    }
    snprintf(why, sizeof why, "%s, one of its names, does not read back", failed);
    return why;
}

} // namespace

bool TemplateNames::compile(const char *szTemplate, bool sizeNumbers, const char *&why)
{
    template_ = szTemplate;
    if (!sizeNumbers && !hasConversion(szTemplate)) {
        why = "it has no conversion, so it names one file (with --size, the numbers tell files apart)";
        return false;
    }
    char failed[1024];
    if (!roundTrips(szTemplate, timed_, failed, sizeof failed)) {
        why = whyNot(szTemplate, failed);
        return false;
    }
    // The walk starts below the fixed directories and goes as deep as a name.
    const char *first = strchr(szTemplate, '%');
    const char *slash = nullptr;
    for (const char *p = szTemplate; *p && (!first || p < first); p++)
        if (*p == '/')
            slash = p;
    rootLen_ = slash ? static_cast<size_t>(slash - szTemplate) + 1 : 0;
    time_t now = time(nullptr);
    struct tm tm;
    char name[1024];
    depth_ = 0;
    if (localtime_r(&now, &tm) && strftime(name, sizeof name, szTemplate, &tm) > rootLen_)
        for (const char *p = name + rootLen_; *p; p++)
            depth_ += *p == '/';
    return true;
}

const char *const compressionSuffixes[] = {".gz", ".xz", ".zst", ".bz2", ".lz4", nullptr};

namespace {

bool isCompressionSuffix(const char *rest)
{
    for (const char *const *sfx = compressionSuffixes; *sfx; sfx++)
        if (strcmp(rest, *sfx) == 0)
            return true;
    return false;
}

// A --size number: up to nine digits (within an unsigned), no leading zero.
size_t numberDigits(const char *p)
{
    size_t digits = strspn(p, "0123456789");
    return digits > 0 && digits <= 9 && p[0] != '0' ? digits : 0;
}

} // namespace

bool partSuffix(const char *rest, unsigned &number, bool &compressed)
{
    number = 0;
    compressed = *rest != '\0';
    if (*rest == '\0' || isCompressionSuffix(rest))
        return true;
    if (*rest != '.')
        return false;
    size_t digits = numberDigits(rest + 1);
    if (digits == 0)
        return false;
    const char *after = rest + 1 + digits;
    if (*after != '\0' && !isCompressionSuffix(after))
        return false;
    number = static_cast<unsigned>(strtoul(rest + 1, nullptr, 10));
    compressed = *after != '\0';
    return true;
}

bool TemplateNames::match(const char *path, NameInfo &info, time_t modified) const
{
    size_t len = strlen(path);
    char stem[PATH_MAX];
    if (len >= sizeof stem)
        return false;
    // A suffix is taken as one when it can be: compression first, then the number.
    for (int compressed = 1; compressed >= 0; compressed--) {
        memcpy(stem, path, len + 1);
        if (compressed) {
            const char *found = nullptr;
            for (const char *const *sfx = compressionSuffixes; *sfx; sfx++)
                if (len > strlen(*sfx) && strcmp(stem + len - strlen(*sfx), *sfx) == 0)
                    found = *sfx;
            if (!found)
                continue;
            stem[len - strlen(found)] = '\0';
        }
        info.compressed = compressed;
        char *dot = strrchr(stem, '.');
        bool numbered = dot && numberDigits(dot + 1) == strlen(dot + 1) && dot[1] != '\0';
        if (numbered) {
            *dot = '\0';
            if (readBack(template_, stem, modified, info.time)) {
                info.number = static_cast<unsigned>(strtoul(dot + 1, nullptr, 10));
                return true;
            }
            *dot = '.';
        }
        if (readBack(template_, stem, modified, info.time)) {
            info.number = 0;
            return true;
        }
    }
    return false;
}

// NOLINTNEXTLINE(misc-no-recursion): one level per directory of the names
void TemplateNames::walk(char *path, size_t len, int level, Files &files) const
{
    DIR *d = opendir(len == 0 ? "." : path);
    if (!d)
        return;
    while (const struct dirent *e = readdir(d)) {
        size_t n = strlen(e->d_name);
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || len + n + 2 > PATH_MAX)
            continue;
        memcpy(path + len, e->d_name, n + 1);
        File file;
        if (lstat(path, &file.st) != 0)
            continue;
        if (level < depth_) {
            if (S_ISDIR(file.st.st_mode)) {
                memcpy(path + len + n, "/", 2);
                walk(path, len + n + 1, level + 1, files);
            }
            continue;
        }
        if (!S_ISREG(file.st.st_mode) || !match(path, file.info, file.st.st_mtim.tv_sec))
            continue;
        if (files.count == files.room) {
            size_t room = files.room ? 2 * files.room : 64;
            auto *grown = static_cast<File *>(realloc(files.at, room * sizeof(File)));
            if (!grown)
                break; // the limits act on what was found
            files.at = grown;
            files.room = room;
        }
        file.path = strdup(path);
        if (file.path)
            files.at[files.count++] = file;
    }
    closedir(d);
    path[len] = '\0';
}

TemplateNames::Files TemplateNames::scan() const
{
    Files files;
    char path[PATH_MAX];
    if (rootLen_ >= sizeof path)
        return files;
    memcpy(path, template_, rootLen_);
    path[rootLen_] = '\0';
    walk(path, rootLen_, 0, files);
    return files;
}

void TemplateNames::release(Files &files)
{
    for (size_t i = 0; i < files.count; i++)
        free(files.at[i].path);
    free(files.at);
    files = {};
}
