// SPDX-License-Identifier: BSD-2-Clause
// Retired files looked after: which names count (--keep, --max-age,
// --max-total) and the command run on each (--on-retire).
#include "harness.h"
#include "linkreader.h"

#include "names.h"
#include "retire.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace harness;

namespace {

using harness::PrintTo;

// Counted in seconds, like the period argument "86400" and the times given to setClock. T0 is
// 12:00 UTC on 6 March 2026, so T0 + Day is noon on the 7th and makes the next daily name.
constexpr long long Day = 86400;
// A POSIX zone rule written out in full, so it needs no zone files: UTC+1 in winter, one hour more
// from the last Sunday of March at 02:00 until the last Sunday of October at 03:00.
constexpr const char *Berlin = "TZ=CET-1CEST,M3.5.0,M10.5.0/3";

// ---------------------------------------------------------------------------
// The names a template makes, read back and expanded again.

struct NameCase {
    const char *name;
    const char *tmpl;
    const char *path;
    // When this is false the test stops at the refusal and does not look at number or compressed,
    // so refusing rows can leave those at their defaults.
    bool matches;
    // Stays 0 for a name without a number. A written number has no leading zero, so ".1" gives 1
    // while ".01" is no name of the template.
    unsigned number = 0;
    bool compressed = false;
    // Handed to compile(): with it a template without any conversion is accepted, because the
    // numbers then tell its files apart. The last three rows of the table rely on it.
    bool sizeNumbers = false;
};

// The names are matched inside the test process and not in a child, so the zone they are read in
// is the test process's own.
class Names : public testing::TestWithParam<NameCase> {
protected:
    void SetUp() override
    {
        // The rows with %s, %Z and %z depend on the zone: "a.20260306UTC" matches and
        // "a.20260306CET" does not only while UTC is in force. The 1 replaces a TZ the caller may
        // have set.
        setenv("TZ", "UTC0", 1);
        // Makes the C library take up the TZ just set; localtime_r, for one, is not required to
        // look at the variable again by itself.
        tzset();
    }
};

// Compiles the row's template, matches one path against it and compares what was read out. A
// template that fails to compile ends the test with the reason, since match() would have nothing
// to work with.
TEST_P(Names, ReadBackExactly)
{
    const NameCase &c = GetParam();
    TemplateNames names;
    // Points at an empty string from the start, so that it can be printed whatever compile() does
    // with it.
    const char *why = "";
    ASSERT_TRUE(names.compile(c.tmpl, c.sizeNumbers, why)) << why;
    NameInfo info;
    // An ASSERT, because the fields of info mean something only after a match that was expected.
    ASSERT_EQ(names.match(c.path, info), c.matches);
    if (c.matches) {
        EXPECT_EQ(info.number, c.number);
        EXPECT_EQ(info.compressed, c.compressed);
    }
}

// Some rows need arithmetic. 6 March 2026 is day 31 + 28 + 6 = 65, a Friday in %U week 09; W10-Fri
// is the 13th, just as real a date, while no year has a week 54. 9999999999999999999 is past the
// signed 64-bit maximum but fits unsigned; with twenty digits it fits neither. "202601011" could
// be split as year 20260, month 10, day 11 if %Y took a varying number of digits, and "2013" under
// %C%m is century 20 with month 13.
INSTANTIATE_TEST_SUITE_P(
    Table, Names,
    testing::Values(
        NameCase{"daily", "logs/access.%Y%m%d", "logs/access.20260306", true},
        NameCase{"daily compressed", "logs/access.%Y%m%d", "logs/access.20260306.gz", true, 0, true},
        NameCase{"daily numbered", "logs/access.%Y%m%d", "logs/access.20260306.1", true, 1},
        NameCase{"numbered then compressed", "logs/access.%Y%m%d", "logs/access.20260306.12.zst", true, 12, true},
        NameCase{"every compression suffix", "a.%Y%m%d", "a.20260306.lz4", true, 0, true},
        NameCase{"bz2 and xz", "a.%Y%m%d", "a.20260306.3.bz2", true, 3, true},
        NameCase{"number with a leading zero", "logs/access.%Y%m%d", "logs/access.20260306.01", false},
        NameCase{"two compression suffixes", "logs/access.%Y%m%d", "logs/access.20260306.gz.gz", false},
        NameCase{"compressed then numbered", "logs/access.%Y%m%d", "logs/access.20260306.gz.1", false},
        NameCase{"another suffix", "logs/access.%Y%m%d", "logs/access.20260306.bak", false},
        NameCase{"one digit short", "logs/access.%Y%m%d", "logs/access.2026030", false},
        NameCase{"one digit long", "logs/access.%Y%m%d", "logs/access.202603066", false},
        NameCase{"no such date", "logs/access.%Y%m%d", "logs/access.20260230", false},
        NameCase{"no such month", "logs/access.%Y%m%d", "logs/access.20261301", false},
        NameCase{"another directory", "logs/access.%Y%m%d", "other/access.20260306", false},
        NameCase{"another case", "logs/access.%Y%m%d", "logs/Access.20260306", false},
        NameCase{"F", "access.%F", "access.2026-03-06", true},
        NameCase{"F unpadded", "access.%F", "access.2026-3-06", false},
        NameCase{"day of year", "access.%Y%j", "access.2026065", true},
        NameCase{"day 366 of a common year", "access.%Y%j", "access.2026366", false},
        NameCase{"day 366 of a leap year", "access.%Y%j", "access.2024366", true},
        NameCase{"blank-padded day", "access.%e", "access. 6", true},
        NameCase{"blank-padded day written with a zero", "access.%e", "access.06", false},
        NameCase{"weekday agrees", "%a %d %b %Y", "Fri 06 Mar 2026", true},
        NameCase{"weekday disagrees", "%a %d %b %Y", "Thu 06 Mar 2026", false},
        NameCase{"epoch", "access.%s", "access.1772798400", true},
        NameCase{"epoch with a leading zero", "access.%s", "access.01772798400", false},
        NameCase{"epoch past what time_t holds", "sd/%s", "sd/9999999999999999999", false},
        NameCase{"epoch of twenty digits", "sd/%s", "sd/99999999999999999999", false},
        NameCase{"year a digit long", "access.%Y%m%d", "access.202601011", false},
        NameCase{"year a digit short", "access.%Y%m%d", "access.2020101", false},
        NameCase{"flag: no padding", "a.%-d", "a.6", true},
        NameCase{"flag: no padding, written with a zero", "a.%-d", "a.06", false},
        NameCase{"zone name", "a.%Y%m%d%Z", "a.20260306UTC", true},
        NameCase{"another zone's name", "a.%Y%m%d%Z", "a.20260306CET", false},
        NameCase{"zone offset", "a.%Y%m%d%z", "a.20260306+0000", true},
        NameCase{"another zone's offset", "a.%Y%m%d%z", "a.20260306+0100", false},
        NameCase{"century and month", "a.%C%m", "a.2003", true},
        NameCase{"century and no such month", "a.%C%m", "a.2013", false},
        NameCase{"week of the year and weekday", "access.%Y-W%U-%a", "access.2026-W09-Fri", true},
        NameCase{"week of the year and another weekday's date", "access.%Y-W%U-%a", "access.2026-W10-Fri", true},
        NameCase{"week 54", "access.%Y-W%U-%a", "access.2026-W54-Fri", false},
        NameCase{"twelve-hour clock", "access.%I%p", "access.12AM", true},
        NameCase{"twelve-hour clock past twelve", "access.%I%p", "access.13PM", false},
        NameCase{"29 February without a year", "access.%m%d", "access.0229", true},
        NameCase{"30 February without a year", "access.%m%d", "access.0230", false},
        NameCase{"hour", "access.%H", "access.23", true}, NameCase{"hour 24", "access.%H", "access.24", false},
        NameCase{"two-digit year", "access.%y%m%d", "access.260306", true},
        NameCase{"percent sign", "access.%Y%%", "access.2026%", true},
        NameCase{"D makes directories", "logs/%D", "logs/03/06/26", true},
        NameCase{"dated directories", "logs/%Y/%m/access.%d", "logs/2026/03/access.06.gz", true, 0, true},
        NameCase{"dated directory one digit short", "logs/%Y/%m/access.%d", "logs/2026/3/access.06", false},
        NameCase{"months disagree across directories", "logs/%m/access.%Y%m%d", "logs/03/access.20260406", false},
        NameCase{"no conversion, numbered", "logs/error.log", "logs/error.log.3.xz", true, 3, true, true},
        NameCase{"no conversion, first", "logs/error.log", "logs/error.log", true, 0, false, true},
        NameCase{"no conversion, another suffix", "logs/error.log", "logs/error.log.bak", false, 0, false, true}),
    ByName());

struct RefusedCase {
    const char *name;
    const char *tmpl;
    // Compared as the whole text, so a change of wording in compile() has to be made here too, and
    // in the StartUp table, where the same reasons appear inside the messages.
    const char *why;
};

class RefusedNames : public testing::TestWithParam<RefusedCase> {};

// The counterpart of ReadBackExactly: compile() has to return false and leave its reason in why.
TEST_P(RefusedNames, SaysWhy)
{
    const RefusedCase &c = GetParam();
    TemplateNames names;
    const char *why = "";
    // Size numbers are off here, which the "no conversion" row depends on: with them on, a
    // template of that kind compiles, as the Names table shows for logs/error.log.
    EXPECT_FALSE(names.compile(c.tmpl, false, why));
    // Compares the characters; EXPECT_EQ on two const char pointers would compare addresses.
    EXPECT_STREQ(why, c.why);
}

// The reason quotes the conversion as written, with its width or modifier, as in "%10Y" and "%Ey".
// With several that cannot be read back the first is named: "%G-W%V-%u" is refused for %G.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedNames,
    testing::Values(
        RefusedCase{"no conversion", "logs/access",
                    "it has no conversion, so it names one file (with --size, the numbers tell files apart)"},
        RefusedCase{"unknown conversion", "a.%Q", "%Q cannot be read back"},
        RefusedCase{"width", "a.%10Y", "%10Y cannot be read back"},
        RefusedCase{"modifier", "a.%Ey", "%Ey cannot be read back"},
        RefusedCase{"week without a year", "a.%U", "%U cannot be read back"},
        RefusedCase{"ISO week, year and weekday", "access.%G-W%V-%u", "%G cannot be read back"},
        RefusedCase{"ISO week and year", "access.%G-W%V", "%G cannot be read back"},
        RefusedCase{"lone percent", "a.%", "a lone % at the end cannot be read back"}),
    ByName());

// ---------------------------------------------------------------------------
// Helpers for real directories.

void setModified(const std::string &path, long long epoch)
{
    // Access and modification time get the same whole second with no nanoseconds, so files stamped
    // with different seconds have a definite order.
    struct timespec times[2] = {{static_cast<time_t>(epoch), 0}, {static_cast<time_t>(epoch), 0}};
    // With AT_SYMLINK_NOFOLLOW a symbolic link would get the time itself and the file it points at
    // would keep its own.
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Uses lstat, so a symbolic link counts as there even when its target is gone. The present list of
// the first Limits row names links and relies on this.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The fake clock does not reach file times: the file written last gets the
// time it was written at, as a real clock would have given it.
void stampNewest(const Sandbox &box, long long epoch)
{
    // Stays empty when the sandbox holds no files, and then nothing is stamped below.
    std::string newest;
    struct timespec best = {0, 0};
    // Looks through every file for the greatest modification time. The file found is the one
    // written last only because the earlier ones were already dated back by previous calls, so the
    // call belongs after each step and not once at the end.
    for (const auto &[path, content] : box.files()) {
        struct stat st;
        std::string full = box.logs() + "/" + path;
        // Nanoseconds decide between files of the same second, which is the usual case when a test
        // writes several in quick succession.
        if (stat(full.c_str(), &st) == 0 && (st.st_mtim.tv_sec > best.tv_sec ||
                                             (st.st_mtim.tv_sec == best.tv_sec && st.st_mtim.tv_nsec > best.tv_nsec))) {
            best = st.st_mtim;
            newest = full;
        }
    }
    // Replaces the real write time by the fake clock's, so that the names' times and the
    // modification times tell the same story to the next pass.
    if (!newest.empty())
        setModified(newest, epoch);
}

// ---------------------------------------------------------------------------
// Limits in real directories full of neighbours that must survive.

// Files shrink as the limits act: each step is settled, not landed.
struct LimitCase : Scenario {
    // Present at start below logs/, oldest first by modification time;
    // each file holds its own name unless given.
    std::vector<std::pair<std::string, std::string>> aged = {};
    // Needed for directories that start out empty; those of the aged files are made along with the
    // files.
    std::vector<std::string> dirs = {};    // made below logs/ at start
    // Checked with lstat, so links and directories can be named here as well, which the expected
    // files of a row do not show.
    std::vector<std::string> present = {}; // still there at the end
    // Repeats some of what the expected files already imply, but a directory that had to be
    // removed can only be stated here.
    std::vector<std::string> absent = {};  // gone at the end
};

class Limits : public testing::TestWithParam<LimitCase> {};

// Lays out the old files with rising modification times, plays the scenario over them, then checks
// the paths that the comparison of files cannot cover. The setup has to be complete before play(),
// since the limits act as soon as the first file is opened.
TEST_P(Limits, OnlyTheTemplatesOldestGo)
{
    const LimitCase &c = GetParam();
    Sandbox box;
    for (const std::string &dir : c.dirs)
        makeDirs(box.logs() + "/" + dir);
    long long modified = 1000000000; // 2001, older than anything written now
    for (const auto &[path, content] : c.aged) {
        // A path with a directory in it, such as "2024/12/access.31", needs "2024/12" made first;
        // a plain name has no slash and needs nothing.
        size_t slash = path.rfind('/');
        if (slash != std::string::npos)
            makeDirs(box.logs() + "/" + path.substr(0, slash));
        // Empty content stands for the file's own name, which shows in the comparison at once if
        // one file took another's place. A row therefore cannot ask for an empty file this way.
        box.put(path, content.empty() ? path : content);
        // Comes after put(), because writing the file sets its time to now. Each file is 1000 s
        // newer than the one before: the first gets 1000001000, the second 1000002000, so the
        // order in the row is the order of age.
        setModified(box.logs() + "/" + path, modified += 1000);
    }
    play(box, c);
    for (const std::string &path : c.present)
        EXPECT_TRUE(exists(box.logs() + "/" + path)) << path;
    for (const std::string &path : c.absent)
        EXPECT_FALSE(exists(box.logs() + "/" + path)) << path;
}

// Builds the rows for Limits in code and not in a literal table, since many share the same lists
// of files. It runs while the tests are being registered, before any of them starts, so nothing
// here may depend on a sandbox.
std::vector<LimitCase> limitCases()
{
    // Daily files of the 1st to the 5th, and neighbours of every kind.
    std::vector<std::pair<std::string, std::string>> daily;
    // Gives access.20260301 to access.20260305, oldest first. The content is left empty, so each
    // file will hold its own name.
    for (const char *d : {"01", "02", "03", "04", "05"})
        daily.push_back({std::string("access.202603") + d, ""});
    // Near misses of logs/access.%Y%m%d: a digit too few or too many, another prefix, directory or
    // case, dates that do not exist, a number with a leading zero, a doubled or unknown suffix.
    // The last two make directories, one of them named exactly like a file of the template.
    std::vector<std::pair<std::string, std::string>> neighbours = {
        {"access.log.bak", ""},          {"access.2026030", ""},        {"access.202603011", ""},
        {"error.20260301", ""},          {"other/access.20260301", ""}, {"access.20260230", ""},
        {"access.20261301", ""},         {"access.20260301.01", ""},    {"access.20260302.gz.gz", ""},
        {"access.20260303.tar", ""},     {"Access.20260304", ""},       {"access.20260228/inside", ""},
        {"access.20260227.d/inside", ""}};
    // The same neighbours in the form the result is compared in: each path with itself as content,
    // which is what the test writes for an empty content.
    Files neighbourFiles;
    for (const auto &[path, content] : neighbours)
        neighbourFiles[path] = path;
    // insert() leaves an entry that is already there, so for a path in both the content from the
    // first argument stays.
    auto with = [](Files files, const Files &more) {
        files.insert(more.begin(), more.end());
        return files;
    };
    // Keeps the order of both lists, which matters: the position in the list becomes the
    // modification time in the test.
    auto join = [](std::vector<std::pair<std::string, std::string>> a,
                   const std::vector<std::pair<std::string, std::string>> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Files left as they were put: each holds its own name.
    auto untouched = [](const std::vector<std::pair<std::string, std::string>> &put) {
        // Does for any list what neighbourFiles holds for the neighbours.
        Files files;
        for (const auto &[path, content] : put)
            files[path] = path;
        return files;
    };
    // A file of exactly n bytes for the rows that count sizes. n has to be above 0, since an empty
    // content would be replaced by the path.
    auto sized = [](const char *path, size_t n) {
        return std::pair<std::string, std::string>{path, std::string(n, 'x')};
    };

    std::vector<LimitCase> rows;
    // The open file counts towards --keep: the 7th, the 6th and the 5th make three, so the four
    // older days and the compressed 20260301.1.gz go. The names 20260226 and 20260225 fit the
    // template too, but they are symbolic links, and these stay without taking up a place.
    rows.push_back({{.name = "neighbours survive, the newest three stay",
                     .args = {"--keep=3", "--link=logs/access.latest", "logs/access.%Y%m%d", "86400"},
                     .steps = {{T0, "a"}, {T0 + Day, "b"}},
                     .expected = with(neighbourFiles, {{"access.20260305", "access.20260305"},
                                                       {"access.20260306", "a"},
                                                       {"access.20260307", "b"},
                                                       {"outside", "outside"}}),
                     .links = {{"access.20260226", "outside"}, {"access.20260225", "access.20260305"}},
                     .shrinks = true},
                    join(join(daily, {{"access.20260301.1.gz", ""}}), neighbours),
                    {},
                    {"access.latest", "access.20260226", "access.20260225", "access.20260228"},
                    {"access.20260301.1.gz", "access.20260304"}});
    // The target of the link access.20260226. It has to be added before the next row is pushed, as
    // rows.back() means the row just made.
    rows.back().aged.push_back({"outside", ""});

    // In the German locale %b writes "Mär", so names with "Mar" are not the template's, although
    // they would be in English. Of the files with "Mär" the 5th and the 6th stay; LOCPATH tells
    // the child's C library where to find the locale.
    rows.push_back({{.name = "another locale's month names survive",
                     .args = {"--keep=2", "logs/access.%Y-%b-%d", "86400", "de_DE.UTF-8"},
                     .steps = {{T0, "a"}},
                     .expected = {{"access.2026-Mar-04", "access.2026-Mar-04"},
                                  {"access.2026-Mar-05", "access.2026-Mar-05"},
                                  {"access.2026-Mär-05", "access.2026-Mär-05"},
                                  {"access.2026-Mär-06", "a"}},
                     .env = {"LOCPATH=" + localeDir()},
                     .shrinks = true},
                    {{"access.2026-Mär-03", ""},
                     {"access.2026-Mär-04", ""},
                     {"access.2026-Mar-04", ""},
                     {"access.2026-Mar-05", ""},
                     {"access.2026-Mär-05", ""}}});

    // The three newest are 6 March, 28 February and 1 February. Removing the files before them
    // empties 2024/12, then 2024, and 2026/01, which all go. 2025/12 stays for its notes, and
    // 2025/11 stays although empty, because no file was deleted from it.
    rows.push_back({{.name = "dated directories across months, emptied ones removed",
                     .args = {"--mkdir", "--keep=3", "logs/%Y/%m/access.%d", "86400"},
                     .steps = {{T0, "a"}},
                     .expected = {{"2025/12/notes", "2025/12/notes"},
                                  {"2026/02/access.01", "2026/02/access.01"},
                                  {"2026/02/access.28", "2026/02/access.28"},
                                  {"2026/03/access.06", "a"},
                                  {"2026/1/access.05", "2026/1/access.05"},
                                  {"backup/02/access.01", "backup/02/access.01"}},
                     .shrinks = true},
                    {{"2024/12/access.31", ""},
                     {"2025/12/access.31", ""},
                     {"2025/12/notes", ""},
                     {"2026/01/access.30", ""},
                     {"2026/01/access.31", ""},
                     {"2026/02/access.01", ""},
                     {"2026/02/access.28", ""},
                     {"2026/1/access.05", ""},
                     {"backup/02/access.01", ""}},
                    {"2025/11"},
                    {"2025/11", "2025/12"},
                    {"2024", "2026/01"}});

    // Numbering goes on after the highest number present, compressed or not: error.log.2.gz leads
    // to .3 with "abcd" and .4 with "efgh". Those three are kept, so the bare name and .1 go. The
    // .gz holds plain x's, because only its name matters here.
    rows.push_back({{.name = "size numbers of a name without conversions",
                     .args = {"--size=4", "--keep=3", "logs/error.log", "86400"},
                     .steps = {{T0, "abcdefgh"}},
                     .expected = {{"error.log.2.gz", "xxxx"},
                                  {"error.log.3", "abcd"},
                                  {"error.log.4", "efgh"},
                                  {"error.log.bak", "error.log.bak"},
                                  {"error.log.01", "error.log.01"},
                                  {"error.log.x", "error.log.x"}},
                     .shrinks = true},
                    {sized("error.log", 4),
                     sized("error.log.1", 4),
                     sized("error.log.2.gz", 4),
                     {"error.log.bak", ""},
                     {"error.log.01", ""},
                     {"error.log.x", ""}}});

    // %Y read as 1 to 6 digits would take these for the years 20260 and 202.
    rows.push_back({{.name = "names with a year a digit long or short are no names of the template",
                     .args = {"--keep=3", "logs/access.%Y%m%d", "86400"},
                     .steps = {{1798027200, "a"}},
                     .expected = {{"access.202601011", "access.202601011"},
                                  {"access.2020101", "access.2020101"},
                                  {"access.20261221", "access.20261221"},
                                  {"access.20261222", "access.20261222"},
                                  {"access.20261223", "a"}},
                     .shrinks = true},
                    {{"access.20261220", ""},
                     {"access.202601011", ""},
                     {"access.2020101", ""},
                     {"access.20261221", ""},
                     {"access.20261222", ""}},
                    {},
                    {},
                    {"access.20261220"}});

    // Within one period the numbers give the order; modification times say
    // the opposite here.
    rows.push_back(
        {{.name = "within one period the highest number is the newest, the bare name the oldest",
          .args = {"--size=4", "--keep=3", "logs/error.%Y%m%d", "86400"},
          .steps = {{T0, "abcd"}},
          .expected = {{"error.20260306.3", "xxxx"}, {"error.20260306.4", "xxxx"}, {"error.20260306.5", "abcd"}},
          .shrinks = true},
         {sized("error.20260306.4", 4), sized("error.20260306.3", 4), sized("error.20260306.2", 4),
          sized("error.20260306.1", 4), sized("error.20260306", 4)},
         {},
         {},
         {"error.20260306", "error.20260306.1", "error.20260306.2"}});

    // The clock shows noon on the 6th, so the line lies at noon on the 4th. 20260304 means
    // midnight, 2.5 days ago, and goes; 20260305 is 1.5 days old and stays. By modification time
    // all five would go, as they are dated 2001.
    rows.push_back({{.name = "max-age counts days from the name's time",
                     .args = {"--max-age=2", "logs/access.%Y%m%d", "86400"},
                     .steps = {{T0, "a"}},
                     .expected = {{"access.20260305", "access.20260305"}, {"access.20260306", "a"}},
                     .shrinks = true},
                    daily});

    // Five files of 400 bytes each, shared by two rows: any two fit into 1,024 bytes, three do
    // not.
    std::vector<std::pair<std::string, std::string>> large;
    for (const char *name :
         {"access.20260301", "access.20260302", "access.20260303", "access.20260304", "access.20260305"})
        large.push_back(sized(name, 400));
    // The open file's 100 bytes plus 400 and 400 make 900; the next older one would bring the
    // total to 1,300, past 1,024, so it goes and so do those before it.
    rows.push_back({{.name = "max-total in KiB, the open file included",
                     .args = {"--max-total=1k", "logs/access.%Y%m%d", "86400"},
                     .steps = {{T0, std::string(100, 'a')}},
                     .expected = {{"access.20260304", std::string(400, 'x')},
                                  {"access.20260305", std::string(400, 'x')},
                                  {"access.20260306", std::string(100, 'a')}},
                     .shrinks = true},
                    large});

    // The current file has 2,000 bytes before the run and 2,001 after, more than the whole
    // allowance. It stays because it is open, while the 100 bytes of the day before find no room
    // and go.
    rows.push_back({{.name = "max-total: a restart into a current file past the total never deletes it",
                     .args = {"--max-total=1k", "logs/access.%Y%m%d", "86400"},
                     .steps = {{T0, "a"}},
                     .expected = {{"access.20260306", std::string(2000, 'x') + "a"}},
                     .shrinks = true},
                    {sized("access.20260305", 100), sized("access.20260306", 2000)},
                    {},
                    {},
                    {"access.20260305"}});

    // The sum is 400 + 400 + 223 + 1 = 1,024 once the second day's file is written. A limit that
    // acted on reaching the total, and not only on passing it, would delete 20260304.
    rows.push_back({{.name = "max-total: a total exactly at the limit deletes nothing",
                     .args = {"--max-total=1k", "logs/access.%Y%m%d", "86400"},
                     // 1,024 bytes with the open file's, whenever the limits look.
                     .steps = {{T0, std::string(223, 'a')}, {T0 + Day, "b"}},
                     .expected = {{"access.20260304", std::string(400, 'x')},
                                  {"access.20260305", std::string(400, 'x')},
                                  {"access.20260306", std::string(223, 'a')},
                                  {"access.20260307", "b"}},
                     .shrinks = true},
                    {sized("access.20260304", 400), sized("access.20260305", 400)}});

    // Without the half-made .gz the total is 900 bytes, with it 1,400.
    rows.push_back({{.name = "max-total: a compressed file still being made beside its original is not counted",
                     .args = {"--max-total=1k", "logs/access.%Y%m%d", "86400"},
                     .steps = {{T0, std::string(100, 'a')}},
                     .expected = {{"access.20260303", std::string(400, 'x')},
                                  {"access.20260304", std::string(400, 'x')},
                                  {"access.20260304.gz", std::string(500, 'x')},
                                  {"access.20260306", std::string(100, 'a')}},
                     .shrinks = true},
                    {sized("access.20260303", 400), sized("access.20260304", 400), sized("access.20260304.gz", 500)}});

    // --keep=2 leaves the 5th and the 6th, 401 bytes together. If the 1,600 bytes of the four
    // files it dropped were still in the sum, the total would be 2,001 and the 5th would go as
    // well.
    rows.push_back({{.name = "keep and max-total: what keep dropped is not counted again",
                     .args = {"--keep=2", "--max-total=1k", "logs/access.%Y%m%d", "86400"},
                     .steps = {{T0, "a"}},
                     .expected = {{"access.20260305", std::string(400, 'x')}, {"access.20260306", "a"}},
                     .shrinks = true},
                    large});

    // This is the largest signed 64-bit number. Multiplied by 86400 it would overflow, and a
    // wrapped result could make every file look too old; the five files have to stay as they were
    // put.
    rows.push_back({{.name = "max-age past what a time holds means never",
                     .args = {"--max-age=9223372036854775807", "logs/access.%Y%m%d", "86400"},
                     .steps = {{T0, "a"}},
                     .expected = with(untouched(daily), {{"access.20260306", "a"}}),
                     .shrinks = true},
                    daily});

    // 12:00 on the 6th: the file of 12:00 on the 4th is exactly two days old.
    rows.push_back({{.name = "max-age: a file exactly N days old is kept until it is older",
                     .args = {"--max-age=2", "logs/access.%Y%m%d%H", "3600"},
                     .steps = {{T0, "a"}},
                     .expected = {{"access.2026030412", "access.2026030412"}, {"access.2026030612", "a"}},
                     .shrinks = true},
                    {{"access.2026030411", ""}, {"access.2026030412", ""}},
                    {},
                    {},
                    {"access.2026030411"}});

    // The strictest limit decides. --keep=4 alone would leave the 3rd, but its midnight is 3.5
    // days before noon on the 6th and --max-age=3 takes it. The 100 KiB are far from reached.
    rows.push_back({{.name = "every limit given holds",
                     .args = {"--keep=4", "--max-age=3", "--max-total=100k", "logs/access.%Y%m%d", "86400"},
                     .steps = {{T0, "a"}},
                     .expected = {{"access.20260304", "access.20260304"},
                                  {"access.20260305", "access.20260305"},
                                  {"access.20260306", "a"}},
                     .shrinks = true},
                    daily});

    // %H%M tells the time of day but not the day, so names cannot be put in order. Of the old
    // files access.2300 was stamped last and counts as the newest; it stays beside access.1230,
    // the file open at T0 plus 30 minutes.
    rows.push_back({{.name = "names without a date go by modification time",
                     .args = {"--keep=2", "logs/access.%H%M", "86400"},
                     .steps = {{T0 + 1800, "a"}},
                     .expected = {{"access.2300", "access.2300"}, {"access.1230", "a"}},
                     .shrinks = true},
                    {{"access.0100", ""}, {"access.1200", ""}, {"access.2300", ""}}});

    // As if the clock had been set back: the file being written is dated the 6th, before all the
    // others. It takes one of the two places all the same, and the 12th, the newest of the rest,
    // takes the other.
    rows.push_back({{.name = "the open file stays though its name is the oldest",
                     .args = {"--keep=2", "logs/access.%Y%m%d", "86400"},
                     .steps = {{T0, "a"}},
                     .expected = {{"access.20260312", "access.20260312"}, {"access.20260306", "a"}},
                     .shrinks = true},
                    {{"access.20260310", ""}, {"access.20260311", ""}, {"access.20260312", ""}}});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, Limits, testing::ValuesIn(limitCases()), ByName());

// ---------------------------------------------------------------------------
// Newest by the time the name encodes, across a year, a month and both
// daylight-saving changes (Berlin), with names whose spelling sorts otherwise.

struct OrderCase {
    const char *name;
    // Clock values in Unix seconds, one for each line sent. The line's text is its index, so the
    // content of a file tells which step wrote it.
    std::vector<long long> steps;
    // Everything left at the end: with --keep=2 the files of the last two steps.
    Files after;
};

class Order : public testing::TestWithParam<OrderCase> {};

// Steps the clock through the row, one line at a time, and lets each pass finish before the next
// step, so that the deletions depend on the order of the names and not on timing.
TEST_P(Order, NewestByTheNamesTime)
{
    const OrderCase &c = GetParam();
    Sandbox box;
    // Set before the child starts, so that it begins at the row's first time.
    box.setClock(c.steps.front());
    // The day comes first in the template, so sorting the names as text gives another order than
    // sorting by time, which is what the rows make use of. The period of 60 s gives every step a
    // file of its own.
    Child child(box, {.args = {"--keep=2", "logs/access.%d.%m.%Y-%H%M", "60"}, .env = {Berlin}});
    for (size_t i = 0; i < c.steps.size(); i++) {
        box.setClock(c.steps[i]);
        child.sendAndSettle(std::to_string(i));
        // A pass still in flight took the time of its start as the line
        // between old and new: a file dated back past it under its feet is
        // one no real clock makes.
        ASSERT_TRUE(waitUntil([&] { return descendants(child.pid()).empty(); }));
        // Done after the last child process has gone, for the reason above, and before the next
        // step, whose pass then finds a believable modification time.
        stampNewest(box, c.steps[i]);
    }
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.files(), c.after);
}

// In Berlin time the first row is 23:58 on 31 December, then 00:00 and 00:01; as text "31.12.2025"
// would sort last, yet it has to go. The second does the same at the end of January. In the third,
// 01:58 and 01:59 are followed a minute later by 03:00. The last writes 0250 twenty minutes before
// 0210, so the name that reads latest is the oldest file.
INSTANTIATE_TEST_SUITE_P(Table, Order,
                         testing::Values(OrderCase{"across a year",
                                                   {1767221880, 1767222000, 1767222060},
                                                   {{"access.01.01.2026-0000", "1"}, {"access.01.01.2026-0001", "2"}}},
                                         OrderCase{"across a month",
                                                   {1769900340, 1769900400, 1769900460},
                                                   {{"access.01.02.2026-0000", "1"}, {"access.01.02.2026-0001", "2"}}},
                                         OrderCase{"across the skipped hour",
                                                   {1774745880, 1774745940, 1774746000},
                                                   {{"access.29.03.2026-0159", "1"}, {"access.29.03.2026-0300", "2"}}},
                                         // 02:50 CEST, then 02:10 and 02:20 CET: the later 02:10 is newer.
                                         OrderCase{"across the repeated hour",
                                                   {1792889400, 1792890600, 1792891200},
                                                   {{"access.25.10.2026-0210", "1"}, {"access.25.10.2026-0220", "2"}}}),
                         ByName());

// ---------------------------------------------------------------------------
// The command line: templates whose names cannot be told are refused.

struct StartCase {
    const char *name;
    std::vector<std::string> args;
    // All of standard error: the option that needs the names, the template as given, and the
    // reason that compile() gives.
    std::string err;
};

class StartUp : public testing::TestWithParam<StartCase> {};

// Each row gives a limit together with a template whose names cannot be read back. The program has
// to stop with status 1 before it touches a file.
TEST_P(StartUp, RefusedWithAReason)
{
    const StartCase &c = GetParam();
    Sandbox box;
    // A file at the path that the template without conversions names. Had the run opened it,
    // "data" would have been added to it.
    box.put("access", "old");
    Result r = run(box, {.args = c.args}, "data\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // Neither a new file nor a byte more in the old one, so the refusal came before the first
    // open.
    EXPECT_EQ(box.files(), (Files{{"access", "old"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartUp,
    testing::Values(StartCase{"keep without conversions",
                              {"--keep=2", "logs/access", "60"},
                              "logcycle: --keep: cannot tell which files logs/access made: it has no conversion, so it "
                              "names one file (with --size, the numbers tell files apart)\n"},
                    StartCase{"max-age with the ISO week",
                              {"--max-age=7", "logs/access.%G-W%V-%u", "60"},
                              "logcycle: --max-age: cannot tell which files logs/access.%G-W%V-%u made: %G cannot be "
                              "read back\n"},
                    StartCase{"max-total with a modifier",
                              {"--max-total=1G", "logs/access.%Ey", "60"},
                              "logcycle: --max-total: cannot tell which files logs/access.%Ey made: %Ey cannot be "
                              "read back\n"}),
    ByName());

// Without a limit there is nothing to refuse at the start: the run ends with status 3, as runs
// here do at the end of input, and not with the 1 of a refused command line.
TEST(StartUp, OnRetireAloneTakesAnyTemplate)
{
    Sandbox box;
    Result r = run(box, {.args = {"--on-retire=true \"$1\"", "logs/access.%-d", "60"}}, "data\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// Limits across restarts: applied as soon as a run opens its first file.

TEST(Restart, FirstOpenAppliesTheLimits)
{
    Sandbox box;
    {
        // In a block of its own so that the first child is gone before the second starts; the
        // sandbox lives on around both and carries the files over.
        Child first(box, {.args = {"--keep=3", "logs/access.%Y%m%d", "86400"}});
        // Five days from the 6th to the 10th. At --keep=3 the last three are left, which the
        // comparison after the block states as the starting point for the second run.
        for (long long d = 0; d < 5; d++) {
            box.setClock(T0 + d * Day);
            first.sendAndSettle("day" + std::to_string(d) + "\n");
        }
        first.closeInput();
        EXPECT_EQ(first.wait().status, 3);
    }
    EXPECT_EQ(box.files(),
              (Files{{"access.20260308", "day2\n"}, {"access.20260309", "day3\n"}, {"access.20260310", "day4\n"}}));

    // A later run with a smaller limit: the old files go at its first open,
    // not at its first retirement.
    box.setClock(T0 + 6 * Day);
    Child second(box, {.args = {"--keep=2", "logs/access.%Y%m%d", "86400"}});
    second.send("day6\n");
    // Checked while the input is still open and after a single line, so neither a retirement nor
    // the end of input can have caused the deletion. The 10th and the open 12th are the two that
    // remain.
    EXPECT_TRUE(waitUntil([&] {
        return box.files() == Files{{"access.20260310", "day4\n"}, {"access.20260312", "day6\n"}};
    }));
    second.closeInput();
    EXPECT_EQ(second.wait().status, 3);
}

TEST(Restart, SizeNumbersCarryOn)
{
    Sandbox box;
    // Shared by both runs: the numbers can only carry on if the second run sees the same template
    // and the same size.
    std::vector<std::string> args = {"--size=4", "--keep=3", "logs/error.log", "86400"};
    EXPECT_EQ(run(box, {.args = args}, "0123456789").status, 3);
    // Ten bytes in parts of four: "0123" under the bare name, "4567" as .1 and the rest, "89", as
    // .2. Three files, so --keep=3 has nothing to delete yet.
    EXPECT_EQ(box.files(), (Files{{"error.log", "0123"}, {"error.log.1", "4567"}, {"error.log.2", "89"}}));
    // The second run fills error.log.2, starts error.log.3 and drops the oldest.
    EXPECT_EQ(run(box, {.args = args}, "abcdef").status, 3);
    // The two bytes free in .2 take "ab" and "cdef" fills .3. That makes four files, and the bare
    // name, the oldest of them, goes.
    EXPECT_EQ(box.files(), (Files{{"error.log.1", "4567"}, {"error.log.2", "89ab"}, {"error.log.3", "cdef"}}));
}

// A highest part exactly at the cap is full: the restart opens the next
// number at once, and never reopens that part only to retire it again.
TEST(Restart, APartAtTheCapIsNotReopened)
{
    Sandbox box;
    box.put("error.log", "0123");
    // Exactly the four bytes of --size=4. One byte less and the restart would have room to go on
    // in this part.
    box.put("error.log.1", "4567");
    Result r = run(box, {.args = {"--size=4", "--on-retire=echo \"$1\" >> ledger", "logs/error.log", "86400"}}, "ab");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    // A command would have added a line here. Empty means that nothing was retired: the full part
    // was not opened again, and the new one is still open when the input ends.
    EXPECT_EQ(readFile(box.dir() + "/ledger"), "");
    EXPECT_EQ(box.files(), (Files{{"error.log", "0123"}, {"error.log.1", "4567"}, {"error.log.2", "ab"}}));
}

// ---------------------------------------------------------------------------
// --on-retire: a command per retired file, in the background.

// A FIFO the commands wait on: each line written lets one go.
class Gate {
public:
    // Makes the FIFO in the sandbox directory, where the commands run and find it under its bare
    // name. Tests create the gate before the child, so it is there before the first command and
    // outlives the child object.
    explicit Gate(const Sandbox &box) : path_(box.dir() + "/gate")
    {
        mkfifo(path_.c_str(), 0600);
        // On Linux opening a FIFO for both reading and writing returns at once, without waiting
        // for a reader. While this descriptor is open there is also a writer, so a command's read
        // waits for a line and does not see the end of the file. O_CLOEXEC keeps it out of the
        // programs started.
        fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC); // a writer that never blocks
    }
    // Once the last writer is closed, a command still waiting in read gets the end of the file and
    // goes on, so none is left hanging there.
    ~Gate()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // A copy would close the same descriptor a second time, by then perhaps another file's.
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;
    // May be called before any command waits: the lines stay in the FIFO until read. The shell's
    // read takes one line and leaves the rest, so n lines let n commands go, now or later.
    void release(int n = 1)
    {
        std::string lines(static_cast<size_t>(n), '\n');
        EXPECT_EQ(write(fd_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Records each command's start and end in `trace`, waiting at the gate between.
constexpr const char *GatedCommand = "--on-retire=echo \"start $1\" >> trace; read x < gate; echo \"end $1\" >> trace";

// Commands write to "trace" relative to their working directory, the sandbox's. Most gated tests
// compare the whole text, which checks the order and that nothing ran at the same time.
std::string trace(const Sandbox &box)
{
    return readFile(box.dir() + "/trace");
}

// The name that PerSecond makes for a second, with its directory, as a command gets it in $1: T0
// gives logs/a.20260306120000. Worked out in UTC, so it agrees only with a child that runs in UTC.
// Where file lists are compared, substr(5) takes "logs/" off.
std::string secondName(long long t)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    gmtime_r(&tt, &tm);
    char name[64];
    strftime(name, sizeof name, "logs/a.%Y%m%d%H%M%S", &tm);
    return name;
}

// The child processes of pid that have ended but not been reaped.
int zombies(pid_t pid)
{
    std::string id = std::to_string(pid);
    // Linux lists here the children of the process's main thread as numbers with a space after
    // each.
    std::string children = readFile("/proc/" + id + "/task/" + id + "/children");
    int count = 0;
    size_t at = 0;
    while (at < children.size()) {
        size_t end = children.find(' ', at);
        // For a last number without a space, end is npos; the huge length is cut at the end of the
        // string and the rest is taken.
        std::string child = children.substr(at, end - at);
        std::string stat = readFile("/proc/" + child + "/stat");
        // The line reads like "123 (sh) Z 1 ...". The command's name in parentheses may itself
        // hold spaces or a closing parenthesis, so the state is found from the last one, two
        // characters on.
        size_t paren = stat.rfind(')');
        // A child may go between the listing and this read. Without a parenthesis in the text, or
        // with nothing after it, the child is not counted.
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z')
            count++;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return count;
}

// One chunk a second from T0 on: each retires the file of the second before.
void sendSeconds(const Sandbox &box, Child &child, int count)
{
    // The last file stays open, so count chunks retire count - 1 files: a count of 3 retires those
    // of T0 and T0 + 1. The clock is set before the send, since the time of writing decides the
    // file.
    for (int i = 0; i < count; i++) {
        box.setClock(T0 + i);
        child.sendAndLand("x");
    }
}

// The positional arguments, template and period, to go behind the options. A new name every second
// means that each step of the clock by one retires a file.
const std::vector<std::string> PerSecond = {"logs/a.%Y%m%d%H%M%S", "1"};

// Takes the options by value and adds the positional arguments at the end, so PerSecond itself is
// not changed and can be shared.
std::vector<std::string> withArgs(std::vector<std::string> options, const std::vector<std::string> &positional)
{
    options.insert(options.end(), positional.begin(), positional.end());
    return options;
}

// Retirements every second while the command is held up: the copy goes on,
// the commands follow one at a time in retirement order.
TEST(OnRetire, BurstWithASlowCommand)
{
    Sandbox box;
    Gate gate(box);
    box.setClock(T0);
    Child child(box, {.args = withArgs({GatedCommand}, PerSecond)});
    std::string expected;
    // Six chunks and five retirements. Nothing has been released yet, so all six have to land
    // while the first command is still held.
    for (int i = 0; i < 6; i++) {
        box.setClock(T0 + i);
        child.sendAndLand("chunk" + std::to_string(i) + "\n"); // never held up by the command
    }
    // Only the first start may show: four more files are retired by now, and a second command
    // running beside the first would add its line.
    EXPECT_TRUE(waitUntil([&] { return trace(box) == "start " + secondName(T0) + "\n"; }));
    for (int i = 0; i < 5; i++) {
        gate.release();
        expected += "start " + secondName(T0 + i) + "\nend " + secondName(T0 + i) + "\n";
        // After the first four releases the next command starts and stops at the gate. After the
        // fifth there is none left, because the sixth file is still open.
        std::string next = i < 4 ? "start " + secondName(T0 + i + 1) + "\n" : "";
        // The whole trace is compared and not just searched, so a start that came too early or out
        // of order would fail here.
        EXPECT_TRUE(waitUntil([&] { return trace(box) == expected + next; })) << trace(box);
    }
    // The last command ended while input was idle: reaped without more input.
    EXPECT_TRUE(waitUntil([&] { return zombies(child.pid()) == 0; }));
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(trace(box), expected); // the open file at the end is not retired
    // The command only writes to the trace, and no limit is given, so all six files are still
    // there.
    EXPECT_EQ(box.files().size(), 6U);
}

// --link with a hand-off that compresses each retired file, through idle
// periods: a reader resolving the link all the time always finds a file.
// At an idle period's end the link moves to the next file, made then; one
// that takes nothing is removed, not handed off, when a record comes.
TEST(OnRetire, TheLinkResolvesThroughIdleHandOffs)
{
    Sandbox box;
    box.setClock(T0);
    std::string link = box.logs() + "/current";
    Child child(box, {.args = {"--on-retire=gzip \"$1\"", "--link=logs/current", "logs/a.%H%M%S", "1"}});
    child.sendAndLand("a\n");
    // Started only after the first chunk has landed. Before that there is no link yet, and the
    // reader would count misses that mean nothing.
    LinkReader reader(link);
    // True once a hand-off is complete: the compressed file is there, the link points at the next
    // name and the original is gone. gzip removes the original last, so the .gz alone could still
    // be in the making. gz.substr() takes ".gz" off to get the original's name.
    auto handedOff = [&](const std::string &gz, const std::string &next) {
        return waitUntil([&] {
            struct stat st;
            return stat((box.logs() + "/" + gz).c_str(), &st) == 0 && linkTarget(link) == next && trace(box).empty() &&
                   access((box.logs() + "/" + gz.substr(0, gz.size() - 3)).c_str(), F_OK) != 0;
        });
    };
    box.setClock(T0 + 1); // idle: a.120000 handed off, the link at a.120001
    EXPECT_TRUE(handedOff("a.120000.gz", "a.120001")) << linkTarget(link);
    box.setClock(T0 + 3); // still idle: the empty a.120001 stays, nothing to wait for but input
    child.waitBlockedInRead();
    box.setClock(T0 + 5);
    child.sendAndLand("b\n"); // into a.120005; the empty a.120001 goes
    box.setClock(T0 + 6);
    EXPECT_TRUE(handedOff("a.120005.gz", "a.120006")) << linkTarget(link);
    // Stopped before the input is closed, so the counts cover the idle periods and the hand-offs
    // and not the end of the run.
    reader.stop();
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(reader.misses(), 0);
    // Without this, a reader that did nothing at all would pass with no misses.
    EXPECT_GT(reader.opens(), 0);
    Shell listed = shell("cd " + box.logs() + " && ls && zcat a.120000.gz a.120005.gz");
    // ls sorts the names: two compressed files, the empty file made for the last idle period, and
    // the link. a.120001 is missing, so it was removed and not compressed. The last two lines are
    // what zcat found in the files.
    EXPECT_EQ(listed.output, "a.120000.gz\na.120005.gz\na.120006\ncurrent\na\nb\n");
}

// The first file retired, its command started and held at the gate.
void startFirstCommand(const Sandbox &box, Child &child)
{
    // Two chunks a second apart: the first file is retired and its command waits at the gate,
    // while the second file is open. Expects the clock to stand at T0 already.
    child.sendAndLand("a\n");
    box.setClock(T0 + 1);
    child.sendAndLand("b\n");
    // A failed ASSERT leaves only this function, not the test that called it; the callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(waitUntil([&] { return trace(box) == "start " + secondName(T0) + "\n"; })) << trace(box);
}

// SIGUSR1 while the end of input waits for a command: it ends at once,
// status 0, and the command is left to finish.
TEST(OnRetire, Usr1DuringTheEndOfInputWaitEndsAtOnce)
{
    Sandbox box;
    Gate gate(box);
    box.setClock(T0);
    Child child(box, {.args = withArgs({GatedCommand}, PerSecond)});
    ASSERT_NO_FATAL_FAILURE(startFirstCommand(box, child));
    child.closeInput();
    // The signal should arrive in the wait at the end of input and not before it. Sitting in ppoll
    // shows that the child has got there.
    child.waitInCall(SYS_ppoll);
    kill(child.pid(), SIGUSR1);
    // Far shorter than the 60 s that the end of input may wait, so a child that went on waiting
    // would not pass.
    Result r = child.wait(std::chrono::seconds(5));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "logcycle: --on-retire: SIGUSR1: the command for " + secondName(T0) + " is left to finish\n");
    // The command outlives the child and still waits at the gate; this lets it finish.
    gate.release();
}

// Directories of the template's levels that are symbolic links are never
// followed for deletion: what lies behind them is not the template's.
TEST(Limits, LinkedDirectoriesAreNeverFollowed)
{
    Sandbox box;
    ASSERT_TRUE(makeDirs(box.dir() + "/archive"));
    // Through the link this is logs/2020/0101.log, a fitting name of the template and six years
    // older than the new file. With --keep=1 it would be the first to go if links were followed.
    std::ofstream(box.dir() + "/archive/0101.log") << "old\n";
    ASSERT_TRUE(makeDirs(box.logs()));
    // The target is relative to the directory the link lies in, logs, so "../archive" is the one
    // in the sandbox directory.
    ASSERT_EQ(symlink("../archive", (box.logs() + "/2020").c_str()), 0);
    box.setClock(T0);
    Result r = run(box, {.args = {"--keep=1", "--mkdir", "logs/%Y/%m%d.log", "86400"}}, "a\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    // The old file behind the link has to be there with its content, not just the link itself.
    EXPECT_EQ(readFile(box.dir() + "/archive/0101.log"), "old\n");
    EXPECT_EQ(box.files(), (Files{{"2026/0306.log", "a\n"}}));
}

// A directory of many thousand old files: the pass keeps the newest, and
// leaves the strangers among them alone.
TEST(Limits, ALargeDirectoryKeepsTheNewest)
{
    Sandbox box;
    ASSERT_TRUE(makeDirs(box.logs()));
    constexpr int Old = 20000;
    constexpr long long Minute = 60;
    for (int i = 0; i < Old; i++) {
        char name[64];
        // One file a minute, ending one minute before T0: the last, i = 19999, is 11:59 on the
        // 6th, and the first lies 20,000 minutes back, nearly 14 days.
        time_t at = static_cast<time_t>(T0 - (Old - i) * Minute);
        struct tm tm;
        gmtime_r(&at, &tm);
        strftime(name, sizeof name, "/access.%Y%m%d%H%M", &tm);
        std::ofstream(box.logs() + name) << "x";
        // Every hundredth file gets a neighbour with a suffix that the template does not know, 200
        // in all, spread over the whole range of times.
        if (i % 100 == 0)
            std::ofstream(box.logs() + name + ".bak") << "x";
    }
    box.setClock(T0);
    // The names above were made in UTC, so the child has to read them in UTC too.
    Child child(box, {.args = {"--keep=10", "logs/access.%Y%m%d%H%M", "60"}, .env = {"TZ=UTC0"}});
    child.send("a\n");
    child.closeInput();
    // The end of input waits a minute at most for the pass; on a machine
    // busy enough it ends first, and the pass goes on after it.
    Result r = child.wait(std::chrono::seconds(90));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    Files files;
    size_t kept = 0, strangers = 0;
    // The result of the wait is not looked at, since the expectations below judge the last listing
    // taken, whether or not the time ran out.
    waitUntil(
        [&] {
            files = box.files();
            // Counted afresh in every round, because the listing changes while the pass deletes.
            kept = strangers = 0;
            for (const auto &[name, text] : files)
                (name.ends_with(".bak") ? strangers : kept)++;
            // Ten or fewer ends the wait, not exactly ten: if too many were deleted, the test
            // fails at once on the count below and does not sit out the two minutes.
            return kept <= 10;
        },
        std::chrono::seconds(120));
    EXPECT_EQ(strangers, static_cast<size_t>(Old / 100));
    EXPECT_EQ(kept, 10U);
    EXPECT_EQ(files["access.202603061200"], "a\n");
    // Ten places: the open 12:00 and nine old ones from 11:59 back to 11:51.
    EXPECT_EQ(files.count("access.202603061151"), 1U); // the ninth newest of the old
    EXPECT_EQ(files.count("access.202603061150"), 0U);
}

// A reader that holds the directory's lock and a shared lock on every old
// log holds up the limits and the link for as long as it does, never the
// copy: every line lands as it is sent. Once it lets go, both are done.
TEST(Limits, AHolderOfTheLocksDelaysOnlyTheHousekeeping)
{
    Sandbox box;
    std::vector<int> locks;
    for (const char *d : {"01", "02", "03", "04"})
        box.put(std::string("access.202603") + d, d);
    int dir = open(box.logs().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // flock belongs to the open file description, so the lock lasts until dir is closed near the
    // end. Being exclusive, it holds off anyone else who asks for a lock on the directory.
    ASSERT_EQ(flock(dir, LOCK_EX), 0);
    for (const char *d : {"01", "02", "03", "04"}) {
        int fd = open((box.logs() + "/access.202603" + d).c_str(), O_RDONLY | O_CLOEXEC);
        // Shared locks, as a reader of the logs would take; they keep out an exclusive lock on the
        // same file.
        ASSERT_EQ(flock(fd, LOCK_SH), 0);
        locks.push_back(fd);
    }
    box.setClock(T0);
    Child child(box, {.args = {"--keep=2", "--link=logs/current", "--on-retire=true \"$1\"", "--stats=metrics.prom",
                               "logs/access.%Y%m%d", "86400"}});
    std::string sent;
    // Opens the files of the 6th, 7th and 8th, so two are retired and the link is due to change
    // while the locks are held.
    for (long long d = 0; d < 3; d++) {
        box.setClock(T0 + d * Day);
        child.sendAndLand("day" + std::to_string(d) + "\n");
    }
    const std::string waits = "logcycle: --keep: another process holds the lock on logs; the limits wait for it\n";
    const std::string linkWaits = "logcycle: --link: another process holds the lock on logs; logs/current is pointed "
                                  "at logs/access.20260308 once it lets go\n";
    // Searches what has been written to standard error so far, while the child is still running;
    // the order of the messages does not matter.
    auto said = [&](const std::string &line) { return child.errors().find(line) != std::string::npos; };
    // Held for 10 s, lines sent all along: each must land at once.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Measured with the steady clock, in real time: the sandbox's clock stands still during this
    // loop, so all these lines belong into the file of the 8th.
    for (int i = 0; std::chrono::steady_clock::now() < until; i++) {
        std::string line = "held " + std::to_string(i) + "\n";
        child.sendAndLand(line);
        // Collected so that the content of the last file can be compared to the byte: a line lost
        // or doubled during the wait would show.
        sent += line;
    }
    EXPECT_TRUE(said(waits)) << child.errors();
    EXPECT_TRUE(said(linkWaits)) << child.errors();
    // Four old files and three new ones, although --keep=2 would leave two.
    EXPECT_EQ(box.files().size(), 7U) << "nothing deleted while the lock is held";
    EXPECT_EQ(linkTarget(box.logs() + "/current"), "");

    for (int fd : locks)
        close(fd);
    // Closing gives the lock up. It is the last one: the locks on the files are gone already, so
    // from here on nothing holds up the limits or the link.
    close(dir);
    // Both overdue jobs have to be caught up without any further input: the link is made for the
    // newest file, and the limit removes everything but the 7th and the 8th.
    EXPECT_TRUE(waitUntil([&] {
        Files files = box.files();
        return linkTarget(box.logs() + "/current") == "access.20260308" && files.count("access.20260307") == 1 &&
               files.count("access.20260306") == 0 && files.count("access.20260304") == 0 &&
               said("logcycle: --keep: the lock on logs was let go; the limits apply\n");
    })) << child.errors();
    EXPECT_TRUE(said("logcycle: --link: the lock on logs was let go; logs/current points at logs/access.20260308\n"))
        << child.errors();
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    Files files = box.files();
    for (const char *d : {"01", "02", "03", "04", "06"})
        EXPECT_EQ(files.count(std::string("access.202603") + d), 0U) << d;
    EXPECT_EQ(files["access.20260307"], "day1\n");
    EXPECT_EQ(files["access.20260308"], "day2\n" + sent);
    // Read after the child has ended, so the counter is the final one. The string has to stay in
    // place as long as the match below is used, which points into it.
    std::string metrics = readFile(box.dir() + "/metrics.prom");
    std::smatch delayed;
    ASSERT_TRUE(
        std::regex_search(metrics, delayed, std::regex("\nlogcycle_housekeeping_delayed_total\\{[^}]*\\} (\\d+)")))
        << metrics;
    EXPECT_GE(std::stoll(delayed[1]), 2);
}

// A long queue behind a slow command holds no descriptor per file: under a
// limit of 8 every line is stored and the commands run one after another.
// Without the fake clock, whose own descriptors would count.
TEST(OnRetire, ALongQueueUnderALowDescriptorLimit)
{
    Sandbox box;
    std::string sent;
    // Every line is 101 bytes with its newline. About 40 fit into a part of 4 KiB, which makes
    // some 25 parts and a command for all but the last.
    for (int i = 0; i < 1000; i++) {
        char line[128];
        snprintf(line, sizeof line, "line %04d %s\n", i, std::string(90, 'x').c_str());
        sent += line;
    }
    // The command's shell saves descriptors past 10 around a redirection:
    // it takes a higher limit for itself.
    Child child(box, {.args = {"--size=4k", "--whole-lines",
                               "--on-retire=ulimit -n 64; echo start \"$1\" >> trace; sleep 0.1; gzip \"$1\"; echo end "
                               "\"$1\" >> trace",
                               "logs/error.log", "86400"},
                      .fakeClock = false,
                      .wrapper = {"/usr/bin/prlimit", "--nofile=8:64", "--"}});
    child.send(sent);
    child.closeInput();
    Result r = child.wait(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> stored;
    size_t plain = 0;
    for (const auto &[name, text] : box.files()) {
        std::string content = text;
        // By this point most parts have been compressed by their commands, so their lines are read
        // back through gzip; the others are taken as they are.
        if (name.ends_with(".gz"))
            content = shell("gzip -dc " + box.logs() + "/" + name).output;
        else if (name.starts_with("error.log"))
            plain++;
        // getline drops the newline, which is put back so that the joined lines can be compared
        // with what was sent.
        std::istringstream lines(content);
        for (std::string line; std::getline(lines, line);)
            stored.push_back(line + "\n");
    }
    // The listing does not follow the order of writing: as text ".10" comes before ".2". The
    // four-digit line numbers make sorting by text the same as sorting by number.
    std::sort(stored.begin(), stored.end());
    std::string all;
    for (const std::string &line : stored)
        all += line;
    EXPECT_EQ(stored.size(), 1000U);
    // A plain true or false: EXPECT_EQ would print both texts on failure, about 100 KB each.
    EXPECT_TRUE(all == sent) << "every line once";
    EXPECT_EQ(plain, 1U) << "only the file open at the end is left as it was";
    // One command at a time: each ends before the next starts.
    std::istringstream trace(readFile(box.dir() + "/trace"));
    int commands = 0;
    std::string expected = "start";
    // Reads the trace in pairs of word and file. After each pair the other word is expected, so
    // two starts in a row, which is what overlapping commands would leave, fail.
    for (std::string word, file; trace >> word >> file; expected = word == "start" ? "end" : "start") {
        EXPECT_EQ(word, expected) << file;
        commands += word == "end";
    }
    // Lower than the 24 or so that the sizes give, so the check does not hang on exactly how lines
    // are divided, and yet shows that a real queue was worked through.
    EXPECT_GE(commands, 20);
}

// A standard input shared with the server is never left non-blocking,
// whatever ends the program while a command runs.
struct EndCase {
    const char *name;
    int signal;
    // SIGUSR1 is an orderly end with 0. For an end by a signal the table expects 128 plus its
    // number, the convention of shells.
    int status;
};

class SharedInput : public testing::TestWithParam<EndCase> {};

// The non-blocking flag belongs to the open file description, which all processes sharing the
// input have in common, so it would outlast the program and change reads elsewhere.
TEST_P(SharedInput, IsNeverLeftNonBlockingByAnEndDuringACommand)
{
    Sandbox box;
    Gate gate(box);
    box.setClock(T0);
    Child child(box, {.args = withArgs({GatedCommand}, PerSecond)});
    ASSERT_NO_FATAL_FAILURE(startFirstCommand(box, child));
    // The check that matters for SIGKILL: it cannot be caught, so nothing could be put back
    // afterwards, and the flag must not be set while the command runs.
    EXPECT_FALSE(child.inputNonBlocking()) << "while the command runs";
    kill(child.pid(), GetParam().signal);
    Result r = child.wait();
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_FALSE(child.inputNonBlocking()) << "after the end";
    gate.release();
}

INSTANTIATE_TEST_SUITE_P(Table, SharedInput,
                         testing::Values(EndCase{"SIGUSR1", SIGUSR1, 0}, EndCase{"SIGKILL", SIGKILL, 128 + SIGKILL}),
                         ByName());

// Past the bound the command is skipped, and each skipped file is named.
TEST(OnRetire, QueueBoundNamesEverySkippedFile)
{
    Sandbox box;
    Gate gate(box);
    box.setClock(T0);
    Child child(box, {.args = withArgs({GatedCommand}, PerSecond)});
    // The first file's command runs and does not count as waiting, the next 64 fill the queue, and
    // three find it full: 68 retirements.
    int retirements = 1 + static_cast<int>(RetireQueueBound) + 3;
    // Runs up to and including retirements, 69 chunks, because the file of the last chunk is still
    // open and not retired.
    for (int i = 0; i <= retirements; i++) {
        box.setClock(T0 + i);
        child.sendAndLand("x");
    }
    // The three that came last are skipped, T0 + 65 to T0 + 67; the ones already waiting keep
    // their places. The message holds the number 64 as text, so it has to change along with
    // RetireQueueBound.
    std::string skipped;
    for (int i = retirements - 3; i < retirements; i++)
        skipped += "logcycle: --on-retire: 64 files already wait, skipped the command for " + secondName(T0 + i) + "\n";
    // Only 65 commands will read a line; the three left over stay in the FIFO and do no harm.
    gate.release(retirements);
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, skipped);
    std::string expected;
    for (int i = 0; i < retirements - 3; i++)
        expected += "start " + secondName(T0 + i) + "\nend " + secondName(T0 + i) + "\n";
    // Exactly the 65 that were accepted, in order: a skipped file is not taken up later when the
    // queue has room again.
    EXPECT_EQ(trace(box), expected);
}

struct CommandCase {
    const char *name;
    const char *command;
    std::string err;                      // %s: the first retired file
    bool failed = false;                  // then it waits for its next try, which the limits leave alone
    std::vector<std::string> faults = {}; // for the fault shim
};

class Commands : public testing::TestWithParam<CommandCase> {};

// Retires one file, whose command ends in the way the row describes, and checks both the report
// and what --keep=1 then does with the file.
TEST_P(Commands, ReportedWithTheFilesName)
{
    const CommandCase &c = GetParam();
    Sandbox box;
    box.setClock(T0);
    // With --keep=1 the retired file is one too many from the start, so whether it is still there
    // at the end shows whether the command's outcome protected it.
    Child child(box, {.args = withArgs({std::string("--on-retire=") + c.command, "--keep=1"}, PerSecond),
                      .env = c.faults,
                      .preload = c.faults.empty() ? "" : FAULTSHIM});
    child.sendAndLand("a");
    box.setClock(T0 + 1);
    child.sendAndSettle("b");
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    std::string err = c.err;
    // Some messages name the file twice, so all places are filled in. The search starts from the
    // beginning each time and ends because the name put in holds no "%s".
    for (size_t at; (at = err.find("%s")) != std::string::npos;)
        err.replace(at, 2, secondName(T0));
    EXPECT_EQ(r.err, err);
    // The limits still apply once the command has ended, to all but a file
    // whose command is to be tried again.
    if (c.failed)
        EXPECT_EQ(box.files(), (Files{{"a.20260306120000", "a"}, {"a.20260306120001", "b"}}));
    else
        EXPECT_EQ(box.files(), (Files{{"a.20260306120001", "b"}}));
}

// A failed command is announced with its waits for further tries, but the input ends before the
// first of them: the file is left to the next run and stays despite --keep=1. The second-to-last
// kind of outcome, plain output with status 0, counts as success, and the file goes. The fork
// error text is the system's for EAGAIN, 11 on Linux.
INSTANTIATE_TEST_SUITE_P(
    Table, Commands,
    testing::Values(
        CommandCase{
            "status", ": \"$1\"; exit 7",
            "logcycle: --on-retire: the command for %s ended with status 7; it is tried again 2 s, 10 s, 1 min, "
            "5 min and 30 min after\nlogcycle: --on-retire: end of input: %s is left for the next run to try "
            "again\n",
            true},
        CommandCase{"signal", ": \"$1\"; kill -TERM $$",
                    "logcycle: --on-retire: the command for %s was killed by signal 15 (Terminated); it is tried again "
                    "2 s, 10 s, 1 min, 5 min and 30 min after\nlogcycle: --on-retire: end of input: %s is left for the "
                    "next run to try again\n",
                    true},
        CommandCase{"output to standard error", "echo out $1; echo err >&2", "out %s\nerr\n"},
        CommandCase{"a fork that fails",
                    "gzip \"$1\"",
                    "logcycle: --on-retire: cannot run the command for %s: Resource temporarily unavailable\nlogcycle: "
                    "--on-retire: end of input: %s is left for the next run to try again\n",
                    true,
                    {"FAULT_FORK_FAIL=11"}}),
    ByName());

// $0, $1, working directory, /dev/null as input, default dispositions and an
// empty mask, whatever logcycle was started with.
TEST(OnRetire, CommandStartsClean)
{
    Sandbox box;
    box.setClock(T0);
    // The child starts with SIGUSR1 blocked and five signals ignored. Both a blocked mask and
    // ignored signals survive exec, so without a reset they would reach the command. The command
    // prints its arguments, directory and input, then its own masks from /proc. In the wrapper,
    // "$0" and "$@" are the program and its arguments.
    harness::Options options{.args = withArgs({"--on-retire=echo \"$0 $1 $(pwd) $(readlink /proc/$$/fd/0)\"; "
                                               // builtins only: a shell blocks signals around its own forks
                                               "while read k v; do case $k in SigBlk:|SigIgn:) echo $k $v;; esac; done "
                                               "< /proc/$$/status"},
                                              PerSecond),
                             .usr1 = Usr1::Blocked,
                             .wrapper = {"/bin/sh", "-c", "trap '' PIPE TERM INT HUP CHLD; exec \"$0\" \"$@\""}};
    Child child(box, options);
    child.sendAndLand("a");
    box.setClock(T0 + 1);
    child.sendAndLand("b");
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    // The masks are hexadecimal with a bit for each signal, so all zeros means none blocked and
    // none ignored. What the command prints to its standard output arrives in the child's standard
    // error.
    EXPECT_EQ(r.err, "logcycle " + secondName(T0) + " " + box.dir() +
                         " /dev/null\nSigBlk: 0000000000000000\nSigIgn: 0000000000000000\n");
}

// With SIGCHLD ignored the kernel would reap the commands itself: their
// status must still be read, and none left behind.
TEST(OnRetire, SigchldLeftIgnored)
{
    Sandbox box;
    Gate gate(box);
    box.setClock(T0);
    // The command ends with 3 so that its status has to appear in the messages; a status that
    // could not be read would not give this number.
    Child child(box, {.args = withArgs({GatedCommand + std::string("; exit 3")}, PerSecond),
                      .wrapper = {"/bin/sh", "-c", "trap '' CHLD; exec \"$0\" \"$@\""}});
    // Three chunks retire two files, hence two lines released and two failures reported.
    sendSeconds(box, child, 3);
    gate.release(2);
    EXPECT_TRUE(waitUntil([&] { return trace(box).find("end " + secondName(T0 + 1)) != std::string::npos; }));
    // Asked while the child still runs, as its own end would clear away any zombies.
    EXPECT_TRUE(waitUntil([&] { return zombies(child.pid()) == 0; }));
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    const std::string again = "; it is tried again 2 s, 10 s, 1 min, 5 min and 30 min after\n";
    // Both failures come first, each when its command ended, then one line per file at the end of
    // input, in the order of retirement.
    EXPECT_EQ(r.err, "logcycle: --on-retire: the command for " + secondName(T0) + " ended with status 3" + again +
                         "logcycle: --on-retire: the command for " + secondName(T0 + 1) + " ended with status 3" +
                         again + "logcycle: --on-retire: end of input: " + secondName(T0) +
                         " is left for the next run to try again\nlogcycle: --on-retire: end of input: " +
                         secondName(T0 + 1) + " is left for the next run to try again\n");
}

// Unpacks to standard output and leaves the file as it is. The path is put in single quotes, so it
// must not hold one itself. An empty result can also mean that the tool did not start.
std::string decompress(const char *tool, const std::string &path)
{
    std::string command = std::string(tool) + " -dc '" + path + "'";
    std::string text;
    if (FILE *p = popen(command.c_str(), "r")) {
        char chunk[4096];
        size_t n;
        // Counts bytes and does not look for a terminator, since the data sent holds zero bytes.
        while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
            text.append(chunk, n);
        pclose(p);
    }
    return text;
}

struct CompressCase {
    const char *name;
    const char *command;
    const char *tool;
    const char *suffix;
};

class Compress : public testing::TestWithParam<CompressCase> {};

// Commands that rename the file: the compressed forms count for --keep and
// hold exactly what was sent.
TEST_P(Compress, CompressedFilesHoldWhatWasSent)
{
    const CompressCase &c = GetParam();
    // The tool is needed twice, by the command under test and for reading the result back.
    if (system((std::string("command -v ") + c.tool + " >/dev/null").c_str()) != 0)
        SKIP_OR_FAIL(std::string(c.tool) + " not found (apt-get install " + c.tool + ")");
    Sandbox box;
    box.setClock(T0);
    Child child(box, {.args = withArgs({std::string("--on-retire=") + c.command, "--keep=3"}, PerSecond)});
    std::vector<std::string> sent;
    for (int i = 0; i < 6; i++) {
        std::string chunk;
        // 131 is odd, so 256 steps in a row pass through all 256 byte values, zero and newline
        // included. The lengths run from 200 to 385, and the three chunks compared at the end are
        // all longer than 256.
        for (int k = 0; k < 200 + i * 37; k++)
            chunk += static_cast<char>((k * 131 + i) % 256);
        sent.push_back(chunk);
        box.setClock(T0 + i);
        child.send(chunk);
        // The file of this second has to exist before the clock moves on, or the chunk could end
        // up under the next second's name.
        EXPECT_TRUE(waitUntil([&] { return exists(box.logs() + "/" + secondName(T0 + i).substr(5)); }));
    }
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    Files files = box.files();
    Files expected;
    // Of six files --keep=3 leaves the last three: those of seconds 3 and 4 in compressed form,
    // and the open one of second 5 as it was written. Only the name has changed for the limit, not
    // the file's place in the order.
    for (int i = 3; i < 5; i++)
        expected[secondName(T0 + i).substr(5) + c.suffix] = sent[static_cast<size_t>(i)];
    expected[secondName(T0 + 5).substr(5)] = sent[5];
    // Stops here if the numbers differ, so the loop that follows, which looks only for expected
    // files, cannot overlook an extra one.
    ASSERT_EQ(files.size(), expected.size());
    for (const auto &[path, content] : expected) {
        ASSERT_TRUE(files.count(path)) << path;
        std::string full = box.logs() + "/" + path;
        EXPECT_EQ(path.ends_with(c.suffix) ? decompress(c.tool, full) : files[path], content) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Compress,
                         testing::Values(CompressCase{"gzip", "gzip \"$1\"", "gzip", ".gz"},
                                         CompressCase{"zstd", "zstd --rm -q \"$1\"", "zstd", ".zst"}),
                         ByName());

// ---------------------------------------------------------------------------
// The man page's retention example, each logger run through /bin/sh as
// lighttpd runs it, with the sandbox's paths.

// The piped loggers of a lighttpd configuration, unescaped as lighttpd reads them.
std::vector<std::string> pipedLoggers(const std::string &conf)
{
    std::vector<std::string> commands;
    // Finds a quoted string that starts with a pipe and runs to the first quote not preceded by a
    // backslash. The pattern holds )" itself, so the raw string needs the longer delimiter.
    std::regex piped(R"re("\|((?:[^"\\]|\\.)*)")re");
    // The iterator keeps a pointer to the regex and positions in conf, so both have to be there
    // for the whole loop.
    for (std::sregex_iterator it(conf.begin(), conf.end(), piped), end; it != end; ++it) {
        // Takes the backslash off each escaped character: \"$1\" in the configuration becomes "$1"
        // for the shell.
        std::string command = std::regex_replace((*it)[1].str(), std::regex(R"(\\(.))"), "$1");
        size_t at;
        // Puts the program under test in place of the installed one; 17 is the length of the path
        // searched for. The search starts over after each replacement, so the new path must not
        // contain the old one.
        while ((at = command.find("/usr/bin/logcycle")) != std::string::npos)
            command.replace(at, 17, fromEnv("LOGCYCLE"));
        commands.push_back(command);
    }
    return commands;
}

TEST(Example, RetentionAsTheManPageShowsIt)
{
    if (system("command -v zstd >/dev/null") != 0)
        SKIP_OR_FAIL("zstd not found (apt-get install zstd)");
    std::string conf = readFile(std::string(SOURCE_DIR) + "/doc/examples/lighttpd-retention.conf");
    // An empty answer means that the man page shows the same text, so what runs below is what a
    // reader of the page would copy.
    ASSERT_EQ(manPageLacks(conf), "") << "the example is not in the man page as it is";
    std::vector<std::string> loggers = pipedLoggers(conf);
    // The first is the access log's, the second the error log's; they are used by position from
    // here on.
    ASSERT_EQ(loggers.size(), 2U);
    Sandbox box;
    // Turns a logger's command line into a wrapper that runs it through the shell with its paths
    // in the sandbox. On request it also swaps one option for another.
    auto inSandbox = [&](std::string command, const char *from = nullptr, const char *to = nullptr) {
        for (size_t at; (at = command.find("/var/log/www/")) != std::string::npos;)
            command.replace(at, 13, "logs/");
        if (from) {
            size_t at = command.find(from);
            // If the option is no longer in the example, the swap would do nothing and the test
            // would run with other limits than it expects, so this is reported. The check after it
            // keeps replace() from being called with npos, which would throw.
            EXPECT_NE(at, std::string::npos) << "the example no longer holds " << from;
            if (at != std::string::npos)
                command.replace(at, strlen(from), to);
        }
        // The last word becomes $0 of the shell command, so anything put behind it starts at $1.
        return std::vector<std::string>{"/bin/sh", "-c", command, "sh"};
    };

    // A record a day for 33 days: the last 30 stay, all but the current one compressed.
    box.setClock(T0);
    Child access(box, {.wrapper = inSandbox(loggers[0])});
    for (long long d = 0; d <= 32; d++) {
        box.setClock(T0 + d * Day);
        access.sendAndSettle("day " + std::to_string(d) + "\n");
    }
    access.closeInput();
    Result r = access.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    Files files = box.files();
    // Days 0 to 32 are 33 files; the three oldest have gone.
    ASSERT_EQ(files.size(), 30U);
    for (long long d = 3; d <= 32; d++) {
        // "logs/a." is seven characters long, and the eight after it are the date: day 3 gives
        // 20260309.
        std::string name = secondName(T0 + d * Day).substr(7, 8);
        // The file of day 32 is still open at the end, so no command has compressed it.
        std::string path = "access." + name + (d < 32 ? ".zst" : "");
        ASSERT_TRUE(files.count(path)) << path;
        std::string text = d < 32 ? decompress("zstd", box.logs() + "/" + path) : files[path];
        EXPECT_EQ(text, "day " + std::to_string(d) + "\n") << path;
    }

    // The error log, its cap made small: the five newest pieces stay.
    Sandbox errors;
    // With four bytes to a part, each of the seven groups of letters below fills exactly one.
    Child error(errors, {.wrapper = inSandbox(loggers[1], "--size=10M", "--size=4")});
    for (char c = 'a'; c <= 'g'; c++)
        error.sendAndSettle(std::string(4, c));
    error.closeInput();
    r = error.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    // "aaaa" went under the bare name and "bbbb" to .1; these two are the oldest and have gone,
    // which leaves .2 to .6.
    EXPECT_EQ(errors.files(), (Files{{"error.log.2", "cccc"},
                                     {"error.log.3", "dddd"},
                                     {"error.log.4", "eeee"},
                                     {"error.log.5", "ffff"},
                                     {"error.log.6", "gggg"}}));
}

// A file is never deleted while its command has yet to end.
TEST(OnRetire, LimitsWaitForTheCommand)
{
    Sandbox box;
    Gate gate(box);
    box.setClock(T0);
    // Under --keep=1 both retired files are beyond the limit from the start, and only their
    // unfinished commands keep them.
    Child child(box, {.args = withArgs({GatedCommand, "--keep=1"}, PerSecond)});
    for (int i = 0; i < 3; i++) {
        box.setClock(T0 + i);
        child.sendAndLand(std::to_string(i));
    }
    EXPECT_EQ(box.files().size(), 3U); // one running, one queued, one open
    gate.release();
    // Commands run one at a time, so a start for the second file shows that the first file's
    // command has ended.
    EXPECT_TRUE(waitUntil([&] { return trace(box).find("start " + secondName(T0 + 1)) != std::string::npos; }));
    // The first goes once its command has ended (a pass that finds it not
    // yet let go tries again); the second is being processed.
    const Files second = {{secondName(T0 + 1).substr(5), "1"}, {secondName(T0 + 2).substr(5), "2"}};
    EXPECT_TRUE(waitUntil([&] { return box.files() == second; })) << testing::PrintToString(box.files());
    gate.release();
    // The second command has ended as well now, and its file follows without further input or a
    // new rotation.
    EXPECT_TRUE(waitUntil([&] { return box.files().size() == 1; }));
    child.closeInput();
    EXPECT_EQ(child.wait().status, 3);
    EXPECT_EQ(box.files(), (Files{{secondName(T0 + 2).substr(5), "2"}}));
}

// A rotation that reopens the same name retires nothing.
TEST(OnRetire, SameNameRetiresNothing)
{
    Sandbox box;
    box.setClock(T0);
    // Without a conversion every period of one second gives the same name again, and the period
    // ends twice here.
    Child child(box, {.args = {"--on-retire=echo \"$1\" >> trace", "logs/access", "1"}});
    sendSeconds(box, child, 3);
    child.closeInput();
    EXPECT_EQ(child.wait().status, 3);
    // The redirection would have created the file even for an empty line, so its absence shows
    // that no command ran.
    EXPECT_FALSE(exists(box.dir() + "/trace"));
}

// The clock set back, a day and then another (each a day change), brings
// retired names back: a queued one leaves the queue until it is retired
// again, one whose command runs is told.
TEST(OnRetire, RetiredNamesComeBack)
{
    Sandbox box;
    Gate gate(box);
    box.setClock(T0);
    Child child(box, {.args = {GatedCommand, "logs/a.%H%M%S", "1"}});
    // The names hold only the time of day. The first three steps start the command for 120000 and
    // queue 120001. The fourth retires 120002 and opens 120001 again, which leaves the queue. The
    // fifth retires 120001, now behind 120002, and opens 120000 while its command is still at the
    // gate. That gives three commands, in the order of the trace below.
    for (long long at : {T0, T0 + 1, T0 + 2, T0 + 1 - Day, T0 - 2 * Day}) {
        box.setClock(at);
        child.sendAndLand("x");
    }
    gate.release(3);
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    // Only the file whose command is running is reported; taking 120001 out of the queue goes
    // without a message.
    EXPECT_EQ(r.err, "logcycle: --on-retire: logs/a.120000 is open again while its command runs\n");
    EXPECT_EQ(trace(box), "start logs/a.120000\nend logs/a.120000\nstart logs/a.120002\nend logs/a.120002\n"
                          "start logs/a.120001\nend logs/a.120001\n");
}

// The end of input waits for the queue, then ends with status 3.
TEST(OnRetire, EndOfInputWaitsForTheQueue)
{
    Sandbox box;
    Gate gate(box);
    box.setClock(T0);
    Child child(box, {.args = withArgs({GatedCommand}, PerSecond)});
    sendSeconds(box, child, 4);
    // The input ends while one command is held and two are queued, so none of the three can have
    // finished before the wait begins.
    child.closeInput();
    gate.release(3);
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    std::string expected;
    for (int i = 0; i < 3; i++)
        expected += "start " + secondName(T0 + i) + "\nend " + secondName(T0 + i) + "\n";
    EXPECT_EQ(trace(box), expected);
}

// Past the bound, the files left unprocessed are named.
TEST(OnRetire, EndOfInputStopsWaitingAtTheBound)
{
    Sandbox box;
    Gate gate(box);
    box.setClock(T0);
    Child child(box, {.args = withArgs({GatedCommand}, PerSecond)});
    sendSeconds(box, child, 4);
    child.closeInput();
    // The wait starts when the end of input is seen, which nothing shows
    // from outside: the clock moves on until the child gives up.
    long long now = T0 + 3;
    EXPECT_TRUE(waitUntil([&] {
        // Each poll moves the fake clock a little more than the whole waiting time further.
        // Whenever the child began to wait, a later round passes its deadline, without a real
        // minute going by.
        box.setClock(now += RetireFinishWait + 1);
        return ended(child.pid());
    }));
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    // The running command and the queued ones are told apart: the first is still at work, while
    // the other two were not started. The 60 s in the text is RetireFinishWait.
    EXPECT_EQ(r.err, "logcycle: --on-retire: end of input, stopped waiting after 60 s: still running for " +
                         secondName(T0) + "\nlogcycle: --on-retire: end of input, stopped waiting: not run for " +
                         secondName(T0 + 1) + "\nlogcycle: --on-retire: end of input, stopped waiting: not run for " +
                         secondName(T0 + 2) + "\n");
    // The running command goes on alone.
    gate.release();
    EXPECT_TRUE(waitUntil([&] { return trace(box).find("end " + secondName(T0)) != std::string::npos; }));
}

// SIGUSR1 ends at once with status 0; the running command finishes alone.
TEST(OnRetire, Usr1WhileACommandRuns)
{
    Sandbox box;
    Gate gate(box);
    box.setClock(T0);
    Child child(box, {.args = withArgs({GatedCommand}, PerSecond)});
    sendSeconds(box, child, 3);
    // The signal is to meet one running and one queued command. Without this wait the first might
    // not have started yet, and the messages would differ.
    EXPECT_TRUE(waitUntil([&] { return trace(box) == "start " + secondName(T0) + "\n"; }));
    // Before the handler is in place SIGUSR1 would end the process by its default action, without
    // any message and not with status 0.
    child.waitHandlerInstalled();
    kill(child.pid(), SIGUSR1);
    Result r = child.wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "logcycle: --on-retire: SIGUSR1: the command for " + secondName(T0) +
                         " is left to finish\nlogcycle: --on-retire: SIGUSR1: not run for " + secondName(T0 + 1) +
                         "\n");
    gate.release();
    EXPECT_TRUE(waitUntil([&] { return trace(box).find("end " + secondName(T0)) != std::string::npos; }));
    // Compared as a whole: the command for T0 has finished after the child was gone, and the
    // queued one for T0 + 1 was not started by anyone.
    EXPECT_EQ(trace(box), "start " + secondName(T0) + "\nend " + secondName(T0) + "\n");
}

} // namespace
