// SPDX-License-Identifier: BSD-2-Clause
// The options, through the real binary: aligned periods, missing
// directories, the link to the current file, whole lines, size caps, the
// command line's errors, and the documents that describe them.
#include "harness.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace harness;

namespace {

using harness::PrintTo;

constexpr long long T0 = 1772798400; // 2026-03-06 12:00:00 UTC, a Friday
constexpr const char *Berlin = "TZ=CET-1CEST,M3.5.0,M10.5.0/3";
// tzdata's file: a zone that is missing becomes UTC, and the names then differ.
constexpr const char *ZoneFile = "TZ=Europe/Berlin";

std::string realDir(const Sandbox &box)
{
    char path[PATH_MAX];
    return realpath(box.dir().c_str(), path) ? path : box.dir();
}

// Where each symbolic link below logs/ points; "" for a name that is not there.
// A target written "@/..." is absolute, below the sandbox.
using Links = std::map<std::string, std::string>;

std::string linkAt(const Sandbox &box, const std::string &name)
{
    char target[PATH_MAX];
    ssize_t n = readlink((box.logs() + "/" + name).c_str(), target, sizeof target);
    return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
}

void expectLinks(const Sandbox &box, const Links &links)
{
    for (auto [name, target] : links) {
        if (target.rfind("@/", 0) == 0)
            target = realDir(box) + target.substr(1);
        EXPECT_EQ(linkAt(box, name), target) << "the link " << name;
    }
}

struct Step {
    long long at;
    std::string data;
};

struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<Step> steps;
    Files expected;   // below logs/, after input ends
    Links links = {}; // below logs/, after input ends
    std::vector<std::string> env = {};
    Files before = {};      // files below logs/ at start
    Links linksBefore = {}; // symbolic links below logs/ at start
    int status = 3;         // another: the last step is not waited for
    std::string err = "";
    bool shim = false; // preload the fault shim
};

class Option : public testing::TestWithParam<Case> {};

TEST_P(Option, FilesLinksStatusAndMessage)
{
    const Case &c = GetParam();
    Sandbox box;
    for (const auto &[name, content] : c.before) {
        if (size_t slash = name.rfind('/'); slash != std::string::npos) {
            ASSERT_EQ(shell("mkdir -p " + box.logs() + "/" + name.substr(0, slash)).status, 0);
        }
        box.put(name, content);
    }
    for (const auto &[name, target] : c.linksBefore)
        ASSERT_EQ(symlink(target.c_str(), (box.logs() + "/" + name).c_str()), 0);
    if (!c.steps.empty())
        box.setClock(c.steps.front().at);
    Options options{.args = c.args, .env = c.env};
    if (c.shim)
        options.preload = FAULTSHIM;
    Child child(box, options);
    for (size_t i = 0; i < c.steps.size(); i++) {
        box.setClock(c.steps[i].at);
        if (c.status == 3 || i + 1 < c.steps.size())
            child.sendAndLand(c.steps[i].data);
        else
            child.send(c.steps[i].data);
    }
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(box.files(), c.expected);
    expectLinks(box, c.links);
}

const char *const HourMinute = "logs/access.%Y%m%d-%H%M";

INSTANTIATE_TEST_SUITE_P(
    Align, Option,
    testing::Values(
        Case{"opened at 12:20, named 12:00, every record to 12:59:59 in it",
             {"--align", HourMinute, "3600"},
             {{T0 + 1200, "a\n"}, {T0 + 3599, "b\n"}, {T0 + 3600, "c\n"}},
             {{"access.20260306-1200", "a\nb\n"}, {"access.20260306-1300", "c\n"}}},
        Case{"without it the period runs from the opening",
             {HourMinute, "3600"},
             {{T0 + 1200, "a\n"}, {T0 + 3600, "c\n"}, {T0 + 4800, "d\n"}},
             {{"access.20260306-1220", "a\nc\n"}, {"access.20260306-1320", "d\n"}}},
        Case{"idle past boundaries: the next record names its own period",
             {"--align", HourMinute, "3600"},
             {{T0 + 1200, "a\n"}, {T0 + 3 * 3600 + 2700, "b\n"}},
             {{"access.20260306-1200", "a\n"}, {"access.20260306-1500", "b\n"}}},
        Case{"five minutes",
             {"--align", HourMinute, "300"},
             {{T0 + 190, "a\n"}, {T0 + 299, "b\n"}, {T0 + 300, "c\n"}},
             {{"access.20260306-1200", "a\nb\n"}, {"access.20260306-1205", "c\n"}}},
        Case{"a day from local midnight to local midnight",
             {"--align", HourMinute, "86400"},
             {{T0, "a\n"}, {1772837999, "b\n"}, {1772838000, "c\n"}},
             {{"access.20260306-0000", "a\nb\n"}, {"access.20260307-0000", "c\n"}},
             {},
             {Berlin}},
        Case{"seven hours: 21:00 to midnight, then 00:00 to 07:00",
             {"--align", HourMinute, "25200"},
             {{1772834400, "a\n"}, {1772841599, "b\n"}, {1772841600, "c\n"}, {1772866799, "d\n"}, {1772866800, "e\n"}},
             {{"access.20260306-2100", "a\nb\n"}, {"access.20260307-0000", "c\nd\n"}, {"access.20260307-0700", "e\n"}}},
        // 01:30 and 01:59:59 CET, then 03:00 CEST.
        Case{"spring forward: the skipped hour has no file",
             {"--align", "logs/%m%d-%H%M%Z", "3600"},
             {{1774744200, "a\n"}, {1774745999, "b\n"}, {1774746000, "c\n"}},
             {{"0329-0100CET", "a\nb\n"}, {"0329-0300CEST", "c\n"}},
             {},
             {Berlin}},
        // 00:00 CET, 23:59:59 CEST, 00:00 CEST.
        Case{"spring forward: a day of 23 hours",
             {"--align", "logs/%Y%m%d", "86400"},
             {{1774738800, "a\n"}, {1774821599, "b\n"}, {1774821600, "c\n"}},
             {{"20260329", "a\nb\n"}, {"20260330", "c\n"}},
             {},
             {Berlin}},
        // 02:30 and 02:59:59 CEST, 02:00 and 02:59:59 CET, 03:00 CET.
        Case{"fall back: the repeated hour has its boundaries twice",
             {"--align", "logs/%m%d-%H%M%Z", "3600"},
             {{1792888200, "a\n"}, {1792889999, "b\n"}, {1792890000, "c\n"}, {1792893599, "d\n"}, {1792893600, "e\n"}},
             {{"1025-0200CEST", "a\nb\n"}, {"1025-0200CET", "c\nd\n"}, {"1025-0300CET", "e\n"}},
             {},
             {Berlin}},
        Case{"fall back: without the zone the repeated hour appends to its name",
             {"--align", "logs/%m%d-%H%M", "3600"},
             {{1792888200, "a\n"}, {1792890000, "c\n"}, {1792893600, "e\n"}},
             {{"1025-0200", "a\nc\n"}, {"1025-0300", "e\n"}},
             {},
             {Berlin}},
        // 00:00 CEST, 23:59:59 CET, 00:00 CET.
        Case{"fall back: a day of 25 hours",
             {"--align", "logs/%Y%m%d", "86400"},
             {{1792879200, "a\n"}, {1792969199, "b\n"}, {1792969200, "c\n"}},
             {{"20261025", "a\nb\n"}, {"20261026", "c\n"}},
             {},
             {Berlin}},
        // The same two changes from the system's zone file.
        Case{"spring forward under Europe/Berlin's zone file",
             {"--align", "logs/%m%d-%H%M%Z", "3600"},
             {{1774744200, "a\n"}, {1774745999, "b\n"}, {1774746000, "c\n"}},
             {{"0329-0100CET", "a\nb\n"}, {"0329-0300CEST", "c\n"}},
             {},
             {ZoneFile}},
        Case{"fall back under Europe/Berlin's zone file",
             {"--align", "logs/%m%d-%H%M%Z", "3600"},
             {{1792888200, "a\n"}, {1792889999, "b\n"}, {1792890000, "c\n"}, {1792893599, "d\n"}, {1792893600, "e\n"}},
             {{"1025-0200CEST", "a\nb\n"}, {"1025-0200CET", "c\nd\n"}, {"1025-0300CET", "e\n"}},
             {},
             {ZoneFile}},
        Case{"with a locale",
             {"--align", "logs/%A-%H%M", "3600", "de_DE.UTF-8"},
             {{T0 + 1200, "a\n"}},
             {{"Freitag-1200", "a\n"}},
             {},
             {"LOCPATH=" + localeDir()}}),
    ByName());

INSTANTIATE_TEST_SUITE_P(
    Mkdir, Option,
    testing::Values(Case{"dated directories made as the dates come",
                         {"--mkdir", "logs/%Y/%m/access.%d", "86400"},
                         {{T0, "a\n"}, {T0 + 43200, "b\n"}, {1775001600, "c\n"}},
                         {{"2026/03/access.06", "a\n"}, {"2026/03/access.07", "b\n"}, {"2026/04/access.01", "c\n"}}},
                    Case{"existing directories are used as they are",
                         {"--mkdir", "logs/%Y/access", "86400"},
                         {{T0, "a\n"}},
                         {{"2026/access", "old\na\n"}},
                         {},
                         {},
                         {{"2026/access", "old\n"}}},
                    Case{"a directory that cannot be made ends with status 2 and its name",
                         {"--mkdir", "logs/d/%Y/access", "86400"},
                         {{T0, "a\n"}},
                         {},
                         {},
                         {},
                         {},
                         {{"d", "nowhere"}},
                         2,
                         "logs/d/2026: No such file or directory\n"},
                    Case{"a path through a file is no missing directory",
                         {"--mkdir", "logs/f/%Y/access", "86400"},
                         {{T0, "a\n"}},
                         {{"f", "file"}},
                         {},
                         {},
                         {{"f", "file"}},
                         {},
                         2,
                         "logs/f/2026/access: Not a directory\n"},
                    Case{"without it a missing directory ends as before",
                         {"--align", "logs/%Y/access", "86400"},
                         {{T0, "a\n"}},
                         {},
                         {},
                         {},
                         {},
                         {},
                         2,
                         "logs/2026/access: No such file or directory\n"}),
    ByName());

INSTANTIATE_TEST_SUITE_P(
    Link, Option,
    testing::Values(
        Case{"follows each file, relative in one directory",
             {"--link=logs/current", "logs/%H%M%S", "60"},
             {{T0, "a\n"}, {T0 + 60, "b\n"}},
             {{"120000", "a\n"}, {"120100", "b\n"}},
             {{"current", "120100"}, {".current.logcycle-link", ""}}},
        Case{"absolute into another directory",
             {"--mkdir", "--link", "logs/current", "logs/sub/%H%M%S", "60"},
             {{T0, "a\n"}},
             {{"sub/120000", "a\n"}},
             {{"current", "@/logs/sub/120000"}}},
        Case{"a link from before is replaced",
             {"--link=logs/current", "logs/%H%M%S", "60"},
             {{T0, "a\n"}},
             {{"120000", "a\n"}},
             {{"current", "120000"}},
             {},
             {},
             {{"current", "somewhere"}}},
        Case{"a temporary link left by a crash is replaced",
             {"--link=logs/current", "logs/%H%M%S", "60"},
             {{T0, "a\n"}},
             {{"120000", "a\n"}},
             {{"current", "120000"}, {".current.logcycle-link", ""}},
             {},
             {},
             {{".current.logcycle-link", "stale"}}},
        Case{"a name that is a file is refused at start-up",
             {"--link=logs/current", "logs/%H%M%S", "60"},
             {{T0, "a\n"}},
             {{"current", "keep"}},
             {},
             {},
             {{"current", "keep"}},
             {},
             1,
             "logcycle: --link: logs/current exists and is not a symbolic link\n"},
        Case{"a name that becomes a log is never replaced",
             {"--link=logs/x", "logs/x", "60"},
             {{T0, "a\n"}, {T0 + 60, "b\n"}},
             {{"x", "a\nb\n"}},
             {},
             {},
             {},
             {},
             3,
             "logcycle: logs/x: cannot point the link at logs/x: File exists\n"},
        Case{"a link that cannot be made is told once, and logging goes on",
             {"--mkdir", "--link=logs/none/current", "logs/%H%M%S", "60"},
             {{T0, "a\n"}, {T0 + 60, "b\n"}, {T0 + 120, "c\n"}},
             {{"120000", "a\n"}, {"120100", "b\n"}, {"120200", "c\n"}},
             {},
             {},
             {},
             {},
             3,
             "logcycle: logs/none/current: cannot point the link at logs/120000: No such file or directory\n"}),
    ByName());

const std::string K64(65536, 'x');

INSTANTIATE_TEST_SUITE_P(WholeLines, Option,
                         testing::Values(Case{"period: the line's rest goes to the old file",
                                              {"--whole-lines", "logs/%H%M%S", "60"},
                                              {{T0, "a1\na2-"}, {T0 + 60, "rest\nb1\n"}},
                                              {{"120000", "a1\na2-rest\n"}, {"120100", "b1\n"}}},
                                         Case{"without it the line is cut in two",
                                              {"logs/%H%M%S", "60"},
                                              {{T0, "a1\na2-"}, {T0 + 60, "rest\nb1\n"}},
                                              {{"120000", "a1\na2-"}, {"120100", "rest\nb1\n"}}},
                                         Case{"a chunk without a newline keeps the rotation due",
                                              {"--whole-lines", "logs/%H%M%S", "60"},
                                              {{T0, "a-"}, {T0 + 60, "more-"}, {T0 + 61, "end\nb\n"}},
                                              {{"120000", "a-more-end\n"}, {"120101", "b\n"}}},
                                         Case{"a line that ends the chunk: the next file opens with the next chunk",
                                              {"--whole-lines", "logs/%H%M%S", "60"},
                                              {{T0, "a-"}, {T0 + 60, "end\n"}, {T0 + 70, "b\n"}},
                                              {{"120000", "a-end\n"}, {"120110", "b\n"}}},
                                         Case{"the day change waits for the line",
                                              {"--whole-lines", "logs/%Y%m%d", "86400"},
                                              {{T0, "x"}, {1772841600, "y\nz\n"}},
                                              {{"20260306", "xy\n"}, {"20260307", "z\n"}}},
                                         Case{"an interrupted read waits for the line",
                                              {"--whole-lines", "logs/%H%M%S", "3600"},
                                              {{T0, "a-"}, {T0 + 5, "b\nc\n"}},
                                              {{"120000", "a-b\n"}, {"120005", "c\n"}},
                                              {},
                                              {"FAULT_READ_FAIL=2:4"},
                                              {},
                                              {},
                                              3,
                                              "",
                                              true},
                                         Case{"64 KiB since the last newline: cut at the chunk boundary",
                                              {"--whole-lines", "logs/%H%M%S", "60"},
                                              {{T0, K64}, {T0 + 60, "yy\nb\n"}},
                                              {{"120000", K64}, {"120100", "yy\nb\n"}}},
                                         Case{"a byte less still waits for the line",
                                              {"--whole-lines", "logs/%H%M%S", "60"},
                                              {{T0, K64.substr(1)}, {T0 + 60, "yy\nb\n"}},
                                              {{"120000", K64.substr(1) + "yy\n"}, {"120100", "b\n"}}},
                                         Case{"the end of input writes what it has, a line begun included",
                                              {"--whole-lines", "logs/%H%M%S", "60"},
                                              {{T0, "a\n"}, {T0 + 60, "b-"}},
                                              {{"120000", "a\n"}, {"120100", "b-"}}}),
                         ByName());

INSTANTIATE_TEST_SUITE_P(Size, Option,
                         testing::Values(Case{"exact cuts: every file but the last holds N bytes",
                                              {"--size=10", "logs/x", "3600"},
                                              {{T0, "0123456789abcdefghijKLM"}},
                                              {{"x", "0123456789"}, {"x.1", "abcdefghij"}, {"x.2", "KLM"}}},
                                         Case{"a write that reaches N exactly stays",
                                              {"--size", "4", "logs/x", "3600"},
                                              {{T0, "abcd"}, {T0 + 1, "ef"}},
                                              {{"x", "abcd"}, {"x.1", "ef"}}},
                                         Case{"k is 1024",
                                              {"--size=1k", "logs/x", "3600"},
                                              {{T0, std::string(1500, 'k')}},
                                              {{"x", std::string(1024, 'k')}, {"x.1", std::string(476, 'k')}}},
                                         Case{"whole lines: cut at the last newline within N",
                                              {"--size=10", "--whole-lines", "logs/x", "3600"},
                                              {{T0, "aaa\nbbb\nccc\nddd\n"}},
                                              {{"x", "aaa\nbbb\n"}, {"x.1", "ccc\nddd\n"}}},
                                         Case{"whole lines: a line begun is finished past N",
                                              {"--size=10", "--whole-lines", "logs/x", "3600"},
                                              {{T0, "aaaaaaaa"}, {T0 + 1, "bbbb\ncc\n"}},
                                              {{"x", "aaaaaaaabbbb\n"}, {"x.1", "cc\n"}}},
                                         Case{"whole lines: a line longer than N has a file of its own",
                                              {"--size=5", "--whole-lines", "logs/x", "3600"},
                                              {{T0, "ab\nlonglongline\ncd\n"}},
                                              {{"x", "ab\n"}, {"x.1", "longlongline\n"}, {"x.2", "cd\n"}}},
                                         Case{"whole lines: past N by at most 64 KiB",
                                              {"--size=10", "--whole-lines", "logs/x", "3600"},
                                              {{T0, "aaaaa"}, {T0 + 1, std::string(65536, 'b')}, {T0 + 2, "\n"}},
                                              {{"x", "aaaaa" + std::string(65531, 'b')}, {"x.1", "bbbbb\n"}}},
                                         Case{"restart: the highest number goes on while under N",
                                              {"--size=10", "logs/x", "3600"},
                                              {{T0, "defghijk"}},
                                              {{"x", "0123456789"}, {"x.1", "abcdefghij"}, {"x.2", "k"}},
                                              {},
                                              {},
                                              {{"x", "0123456789"}, {"x.1", "abc"}}},
                                         Case{"restart: a full highest file means the next number",
                                              {"--size=3", "logs/x", "3600"},
                                              {{T0, "d"}},
                                              {{"x.1", "abc"}, {"x.2", "d"}},
                                              {},
                                              {},
                                              {{"x.1", "abc"}}},
                                         Case{"restart: a compressed file counts as full",
                                              {"--size=10", "logs/x", "3600"},
                                              {{T0, "d"}},
                                              {{"x", "abc"}, {"x.1.gz", "z"}, {"x.2", "d"}},
                                              {},
                                              {},
                                              {{"x", "abc"}, {"x.1.gz", "z"}}},
                                         Case{"restart: the first file compressed",
                                              {"--size=10", "logs/x", "3600"},
                                              {{T0, "d"}},
                                              {{"x.gz", "z"}, {"x.1", "d"}},
                                              {},
                                              {},
                                              {{"x.gz", "z"}}},
                                         Case{"restart: numbers need not be contiguous",
                                              {"--size=10", "logs/x", "3600"},
                                              {{T0, "d"}},
                                              {{"x", "abc"}, {"x.3", "abcd"}},
                                              {},
                                              {},
                                              {{"x", "abc"}, {"x.3", "abc"}}},
                                         Case{"other names are not numbers of this one",
                                              {"--size=10", "logs/x", "3600"},
                                              {{T0, "d"}},
                                              {{"x.1x", "full-full-full"}, {"xy.5", "z"}, {"x", "d"}},
                                              {},
                                              {},
                                              {{"x.1x", "full-full-full"}, {"xy.5", "z"}}},
                                         Case{"numbered files share the period of the first",
                                              {"--size=4", "logs/%H%M%S", "60"},
                                              {{T0, "aaaa"}, {T0 + 30, "bbbb"}, {T0 + 60, "c"}},
                                              {{"120000", "aaaa"}, {"120000.1", "bbbb"}, {"120100", "c"}}},
                                         Case{"a name ending in a slash has no numbers: its open fails as without",
                                              {"--size=10", "logs/", "3600"},
                                              {{T0, "a\n"}},
                                              {},
                                              {},
                                              {},
                                              {},
                                              {},
                                              2,
                                              "logs/: Is a directory\n"},
                                         Case{"with the link, it points at the numbered file",
                                              {"--size=4", "--link=logs/current", "logs/x", "3600"},
                                              {{T0, "aaaabb"}},
                                              {{"x", "aaaa"}, {"x.1", "bb"}},
                                              {{"current", "x.1"}}}),
                         ByName());

INSTANTIATE_TEST_SUITE_P(Together, Option,
                         testing::Values(Case{"every option of the kind at once, with a locale",
                                              {"--align", "--mkdir", "--link=logs/current", "--whole-lines", "--size=8",
                                               "logs/%B/%H%M", "3600", "de_DE.UTF-8"},
                                              {{T0 + 1200, "aaa\nbbb\ncc"}, {T0 + 3600, "c\nddd\n"}},
                                              {{"M\xC3\xA4rz/1200", "aaa\nbbb\n"},
                                               {"M\xC3\xA4rz/1200.1", "ccc\n"},
                                               {"M\xC3\xA4rz/1300", "ddd\n"}},
                                              {{"current", "@/logs/M\xC3\xA4rz/1300"}},
                                              {"LOCPATH=" + localeDir()}}),
                         ByName());

// ---------------------------------------------------------------------------
// --mkdir: the modes mkdir -p gives, and a directory the user may not make.

struct ModeCase {
    const char *name;
    int umask;
    int parent; // logs/2026
    int last;   // logs/2026/03
};

class DirectoryMode : public testing::TestWithParam<ModeCase> {};

TEST_P(DirectoryMode, IsWhatMkdirPGives)
{
    const ModeCase &c = GetParam();
    Sandbox box;
    Result r = run(box, {.args = {"--mkdir", "logs/%Y/%m/x", "60"}, .umask = c.umask}, "a\n");
    ASSERT_EQ(r.status, 3) << r.err;
    struct stat st;
    ASSERT_EQ(stat((box.logs() + "/2026").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.parent));
    ASSERT_EQ(stat((box.logs() + "/2026/03").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.last));
    EXPECT_EQ(box.files(), (Files{{"2026/03/x", "a\n"}}));
}

INSTANTIATE_TEST_SUITE_P(Umask, DirectoryMode,
                         testing::Values(ModeCase{"umask 022", 022, 0755, 0755}, ModeCase{"umask 027", 027, 0750, 0750},
                                         ModeCase{"umask 277 keeps u+wx on the parents", 0277, 0700, 0500}),
                         ByName());

TEST(Mkdir, ADirectoryNotPermittedIsNamedAsPerrorNamesIt)
{
    if (getuid() != 0)
        SKIP_OR_FAIL("needs root to run the program as nobody");
    Sandbox box;
    // nobody reaches the sandbox and a copy of the program, but may not
    // write below logs/.
    ASSERT_EQ(chmod(box.dir().c_str(), 0711), 0);
    std::string copy = box.dir() + "/logcycle";
    ASSERT_EQ(shell("cp " + fromEnv("LOGCYCLE") + " " + copy + " && chmod 0755 " + copy).status, 0);
    Options options{.args = {"--mkdir", "logs/2026/access", "60"},
                    .fakeClock = false,
                    .wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                                "shift; exec " + copy + " \"$@\"", "sh"}};
    Result r = run(box, options, "a\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "logs/2026: Permission denied\n");
    EXPECT_TRUE(box.files().empty());
}

// ---------------------------------------------------------------------------
// --link: a reader that resolves it all the time always finds a file, and a
// failure is told once until the link works again.

TEST(Link, AReaderAlwaysFindsAFileWhileRotationsHappen)
{
    Sandbox box;
    Child child(box, {.args = {"--link=logs/current", "logs/%Y%m%d%H%M%S", "1"}});
    child.sendAndLand("0\n");
    std::string link = box.logs() + "/current";
    std::atomic<bool> stop = false;
    std::atomic<long> opens = 0, misses = 0;
    std::thread reader([&] {
        while (!stop) {
            int fd = open(link.c_str(), O_RDONLY);
            struct stat st;
            if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
                opens++;
            else
                misses++;
            if (fd >= 0)
                close(fd);
        }
    });
    for (int i = 1; i <= 200; i++) {
        box.setClock(T0 + i);
        child.sendAndLand(std::to_string(i) + "\n");
    }
    stop = true;
    reader.join();
    child.closeInput();
    EXPECT_EQ(child.wait().status, 3);
    EXPECT_EQ(misses, 0);
    EXPECT_GT(opens, 200);
    EXPECT_EQ(box.files().size(), 201U);
    EXPECT_EQ(linkAt(box, "current"), "20260306120320");
}

TEST(Link, AFailureIsToldOnceUntilTheLinkWorksAgain)
{
    Sandbox box;
    Child child(box, {.args = {"--link=logs/dir/current", "logs/%H%M%S", "1"}});
    auto rotate = [&](int second) {
        box.setClock(T0 + second);
        child.sendAndLand("x\n");
    };
    rotate(0); // no directory: told
    rotate(1); // still none: not told again
    ASSERT_EQ(mkdir((box.logs() + "/dir").c_str(), 0755), 0);
    rotate(2); // works
    EXPECT_EQ(linkAt(box, "dir/current"), realDir(box) + "/logs/120002");
    ASSERT_EQ(unlink((box.logs() + "/dir/current").c_str()), 0);
    ASSERT_EQ(rmdir((box.logs() + "/dir").c_str()), 0);
    rotate(3); // fails again: told again
    rotate(4);
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    std::string told = "logcycle: logs/dir/current: cannot point the link at logs/";
    EXPECT_EQ(r.err, told + "120000: No such file or directory\n" + told + "120003: No such file or directory\n");
}

// ---------------------------------------------------------------------------
// --whole-lines (and --size with it) against writers that cut lines
// anywhere, with a rotation due at every chunk: every file holds whole
// lines, and the files in order hold exactly what was sent.

struct WriterCase {
    const char *name;
    int lineMin, lineMax;   // line lengths, newline included
    int pieceMin, pieceMax; // sizes of the writer's writes
    int lines;
    std::vector<std::string> options = {};
    long long cap = 0; // the --size given, if any
};

// Files in the order they were written: by name, then by --size number.
std::vector<std::pair<std::string, std::string>> inOrder(const Files &files)
{
    std::vector<std::pair<std::string, std::string>> list(files.begin(), files.end());
    auto key = [](const std::string &name) {
        size_t dot = name.find('.');
        return std::pair(name.substr(0, dot), dot == std::string::npos ? 0 : std::stol(name.substr(dot + 1)));
    };
    std::sort(list.begin(), list.end(), [&](const auto &a, const auto &b) { return key(a.first) < key(b.first); });
    return list;
}

class Writers : public testing::TestWithParam<WriterCase> {};

TEST_P(Writers, EveryFileHoldsWholeLinesAndTogetherAllThatWasSent)
{
    const WriterCase &c = GetParam();
    std::mt19937 rng(20261222);
    std::string stream;
    for (int i = 0; i < c.lines; i++) {
        int length = std::uniform_int_distribution<int>(c.lineMin, c.lineMax)(rng);
        std::string line = std::to_string(i) + ":";
        while (static_cast<int>(line.size()) < length - 1)
            line += static_cast<char>('a' + line.size() % 26);
        stream += line.substr(0, static_cast<size_t>(length - 1)) + "\n";
    }

    Sandbox box;
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--whole-lines", "logs/%Y%m%d%H%M%S", "1"});
    Child child(box, {.args = args});
    size_t at = 0;
    int pieces = 0;
    while (at < stream.size()) {
        size_t piece = static_cast<size_t>(std::uniform_int_distribution<int>(c.pieceMin, c.pieceMax)(rng));
        box.setClock(T0 + ++pieces);
        child.sendAndLand(std::string_view(stream).substr(at, piece));
        at += piece;
    }
    child.closeInput();
    Result r = child.wait();
    ASSERT_EQ(r.status, 3) << r.err;

    std::string together;
    auto files = inOrder(box.files());
    for (const auto &[name, text] : files) {
        ASSERT_FALSE(text.empty()) << name;
        ASSERT_EQ(text.back(), '\n') << name << " ends in the middle of a line";
        if (c.cap > 0 && static_cast<long long>(text.size()) > c.cap) {
            size_t lastLineStart = text.rfind('\n', text.size() - 2);
            size_t firstLineEnd = text.find('\n');
            // Over the cap only by finishing a line begun within it, or as a
            // single line longer than the cap.
            bool oneLine = firstLineEnd == text.size() - 1;
            EXPECT_TRUE(oneLine || static_cast<long long>(lastLineStart) + 1 < c.cap)
                << name << " is over the cap by more than the rest of a line begun within it";
        }
        together += text;
    }
    EXPECT_TRUE(together == stream) << "the files do not hold exactly what was sent";
    // Rotations really happened: far more files than one.
    EXPECT_GT(files.size(), static_cast<size_t>(std::min(pieces, c.lines) / 4)) << "only " << files.size() << " files";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Writers,
    testing::Values(WriterCase{"stdio buffers of 4096 bytes", 20, 300, 4096, 4096, 3000},
                    WriterCase{"odd pieces of 1 to 97 bytes", 5, 120, 1, 97, 300},
                    WriterCase{"one byte at a time", 2, 20, 1, 1, 40},
                    WriterCase{"lines longer than the pipe's atomic size", 4097, 20000, 1, 9000, 60},
                    WriterCase{"writes larger than 64 KiB, as through an enlarged pipe", 10, 30000, 70000, 140000, 80},
                    WriterCase{"with a size cap below the lines' length", 50, 400, 1, 700, 400, {"--size=200"}, 200},
                    WriterCase{"with a size cap of many lines", 20, 300, 100, 5000, 2000, {"--size=4k"}, 4096}),
    ByName());

// ---------------------------------------------------------------------------
// --size across runs: a restart carries on where the last run stopped.

TEST(Size, ARestartCarriesOnWhereTheLastRunStopped)
{
    Sandbox box;
    Options options{.args = {"--size=10", "logs/x", "3600"}};
    EXPECT_EQ(run(box, options, "0123456789abcde").status, 3);
    EXPECT_EQ(box.files(), (Files{{"x", "0123456789"}, {"x.1", "abcde"}}));
    EXPECT_EQ(run(box, options, "fghijklm").status, 3);
    EXPECT_EQ(box.files(), (Files{{"x", "0123456789"}, {"x.1", "abcdefghij"}, {"x.2", "klm"}}));
    ASSERT_EQ(rename((box.logs() + "/x.2").c_str(), (box.logs() + "/x.2.gz").c_str()), 0);
    EXPECT_EQ(run(box, options, "n").status, 3);
    EXPECT_EQ(box.files(), (Files{{"x", "0123456789"}, {"x.1", "abcdefghij"}, {"x.2.gz", "klm"}, {"x.3", "n"}}));
    // sort -V lists them in the order they were written.
    Shell sorted = shell("ls " + box.logs() + " | sort -V | tr '\\n' ' '");
    EXPECT_EQ(sorted.output, "x x.1 x.2.gz x.3 ");
}

// ---------------------------------------------------------------------------
// SIGUSR1 and the end of input, with each option.

class EveryOption : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(EveryOption, Usr1EndsWithZeroAndTheEndOfInputWithThree)
{
    std::vector<std::string> args = GetParam();
    args.insert(args.end(), {"logs/x", "60"});
    {
        Sandbox box;
        Child child(box, {.args = args});
        child.waitHandlerInstalled();
        child.sendAndLand("a\nb");
        child.waitBlockedInRead();
        kill(child.pid(), SIGUSR1);
        Result r = child.wait(std::chrono::seconds(5));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.files(), (Files{{"x", "a\nb"}}));
    }
    Sandbox box;
    Result r = run(box, {.args = args}, "a\nb");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.files(), (Files{{"x", "a\nb"}}));
}

INSTANTIATE_TEST_SUITE_P(Each, EveryOption,
                         testing::Values(std::vector<std::string>{"--align"}, std::vector<std::string>{"--mkdir"},
                                         std::vector<std::string>{"--link=logs/current"},
                                         std::vector<std::string>{"--whole-lines"},
                                         std::vector<std::string>{"--size=1k"},
                                         std::vector<std::string>{"--align", "--mkdir", "--link=logs/current",
                                                                  "--whole-lines", "--size=1k"}),
                         [](const testing::TestParamInfo<std::vector<std::string>> &p) {
                             std::string name;
                             for (const std::string &arg : p.param)
                                 name += arg.substr(2, arg.find('=') - 2);
                             return rowName(name);
                         });

// ---------------------------------------------------------------------------
// The command line: every error is one line naming the option, then the
// usage text unchanged, status 1, and nothing written.

struct ErrorCase {
    const char *name;
    std::vector<std::string> args;
    std::string line; // before the usage text
};

class CommandLine : public testing::TestWithParam<ErrorCase> {};

TEST_P(CommandLine, OneLineThenTheUsageTextAndStatusOne)
{
    const ErrorCase &c = GetParam();
    Sandbox box;
    Result r = run(box, {.args = c.args}, "data\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.line + "\n" + usageText(fromEnv("LOGCYCLE")));
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(box.files().empty());
}

const std::string Digits = "(digits, then at most one of k, M, G)";

INSTANTIATE_TEST_SUITE_P(
    Errors, CommandLine,
    testing::Values(
        ErrorCase{"unknown option", {"--bogus", "logs/x", "60"}, "logcycle: --bogus: unknown option"},
        ErrorCase{"unknown short option", {"-x", "logs/x", "60"}, "logcycle: -x: unknown option"},
        ErrorCase{"short options are not bundled", {"-hV", "logs/x", "60"}, "logcycle: -hV: unknown option"},
        ErrorCase{"a template beginning with a dash needs --", {"-odd.%Y", "60"}, "logcycle: -odd.%Y: unknown option"},
        ErrorCase{"abbreviation",
                  {"--al", "logs/x", "60"},
                  "logcycle: --al: unknown option (names are not abbreviated: --align)"},
        ErrorCase{"abbreviation with a value",
                  {"--si=10", "logs/x", "60"},
                  "logcycle: --si: unknown option (names are not abbreviated: --size)"},
        ErrorCase{"a name longer than an option", {"--sizes=10", "logs/x", "60"}, "logcycle: --sizes: unknown option"},
        ErrorCase{"names are case-sensitive", {"--Align", "logs/x", "60"}, "logcycle: --Align: unknown option"},
        ErrorCase{"missing value at the end", {"--size"}, "logcycle: --size: needs a value"},
        ErrorCase{"missing value of the link", {"--link"}, "logcycle: --link: needs a value"},
        ErrorCase{
            "a value for an option without one", {"--align=yes", "logs/x", "60"}, "logcycle: --align: takes no value"},
        ErrorCase{"size with an unknown suffix",
                  {"--size=12q", "logs/x", "60"},
                  "logcycle: --size: malformed value '12q' " + Digits},
        ErrorCase{"size with two suffix letters",
                  {"--size=10kB", "logs/x", "60"},
                  "logcycle: --size: malformed value '10kB' " + Digits},
        ErrorCase{
            "size with a sign", {"--size=+10", "logs/x", "60"}, "logcycle: --size: malformed value '+10' " + Digits},
        ErrorCase{"size negative", {"--size=-1", "logs/x", "60"}, "logcycle: --size: malformed value '-1' " + Digits},
        ErrorCase{
            "size with blanks", {"--size= 10", "logs/x", "60"}, "logcycle: --size: malformed value ' 10' " + Digits},
        ErrorCase{"size empty", {"--size=", "logs/x", "60"}, "logcycle: --size: malformed value '' " + Digits},
        ErrorCase{
            "size lower-case m", {"--size=10m", "logs/x", "60"}, "logcycle: --size: malformed value '10m' " + Digits},
        ErrorCase{
            "size zero", {"--size=0", "logs/x", "60"}, "logcycle: --size: malformed value '0' (not greater than 0)"},
        ErrorCase{"size zero with a suffix",
                  {"--size", "0k", "logs/x", "60"},
                  "logcycle: --size: malformed value '0k' (not greater than 0)"},
        ErrorCase{"size one past 2^63-1",
                  {"--size=9223372036854775808", "logs/x", "60"},
                  "logcycle: --size: malformed value '9223372036854775808' (more than 2^63-1)"},
        ErrorCase{"size past 2^63-1 once scaled",
                  {"--size=8589934592G", "logs/x", "60"},
                  "logcycle: --size: malformed value '8589934592G' (more than 2^63-1)"},
        ErrorCase{"size far past any integer",
                  {"--size=99999999999999999999999k", "logs/x", "60"},
                  "logcycle: --size: malformed value '99999999999999999999999k' (more than 2^63-1)"},
        ErrorCase{"empty link", {"--link=", "logs/x", "60"}, "logcycle: --link: malformed value '' (an empty name)"},
        ErrorCase{"options are checked before the count",
                  {"--size=0"},
                  "logcycle: --size: malformed value '0' (not "
                  "greater than 0)"},
        ErrorCase{
            "options are checked before the period", {"--bogus", "logs/x", "0"}, "logcycle: --bogus: unknown option"},
        ErrorCase{"an option of a later issue is checked too",
                  {"--keep=x", "logs/x", "60"},
                  "logcycle: --keep: malformed value 'x' " + Digits}),
    ByName());

// What is not an option error: the positional arguments as they always were.
struct PlainCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string err;
    Files expected;
};

class Positional : public testing::TestWithParam<PlainCase> {};

TEST_P(Positional, ReadAsBeforeOnceTheOptionsEnd)
{
    const PlainCase &c = GetParam();
    Sandbox box;
    Result r = run(box, {.args = c.args}, "a\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err == "usage" ? usageText(fromEnv("LOGCYCLE")) : c.err);
    EXPECT_EQ(box.files(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Positional,
    testing::Values(
        PlainCase{"a negative period after the template", {"logs/x", "-5"}, 6, "Rotation time must be > 0\n", {}},
        PlainCase{"a dash after the period is the locale", {"logs/x", "60", "-x"}, 3, "", {{"x", "a\n"}}},
        PlainCase{"an option after the period is the locale", {"logs/x", "60", "--size=0"}, 3, "", {{"x", "a\n"}}},
        PlainCase{"an option after the template is the period",
                  {"logs/x", "--size=1", "C"},
                  6,
                  "Rotation time must be > 0\n",
                  {}},
        PlainCase{"-- ends the options", {"--", "logs/x", "60"}, 3, "", {{"x", "a\n"}}},
        PlainCase{"options then --", {"--align", "--", "logs/x", "60"}, 3, "", {{"x", "a\n"}}},
        PlainCase{"options alone give the usage text", {"--align", "--whole-lines"}, 1, "usage", {}},
        PlainCase{"one argument too many after options", {"--align", "logs/x", "60", "C", "more"}, 1, "usage", {}},
        PlainCase{
            "the largest size is accepted", {"--size=9223372036854775807", "logs/x", "60"}, 3, "", {{"x", "a\n"}}},
        PlainCase{"the largest size in G is accepted", {"--size=8589934591G", "logs/x", "60"}, 3, "", {{"x", "a\n"}}}),
    ByName());

// "-x" after the period is handed to setlocale as it is: a locale of that
// name, in LOCPATH, gives the file its German day name.
TEST(Positional, ADashAfterThePeriodIsTheLocaleItNames)
{
    Sandbox box;
    std::string locales = box.dir() + "/locales";
    ASSERT_EQ(mkdir(locales.c_str(), 0755), 0);
    ASSERT_EQ(symlink((localeDir() + "/de_DE.utf8").c_str(), (locales + "/-x").c_str()), 0);
    box.setClock(T0);
    Result r = run(box, {.args = {"logs/%A", "60", "-x"}, .env = {"LOCPATH=" + locales}}, "a\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.files(), (Files{{"Freitag", "a\n"}}));
}

// Names beginning with a dash: after --, and "-" alone; in the working
// directory, the sandbox.
TEST(Positional, TemplatesBeginningWithADash)
{
    for (const auto &[args, name] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{{{"--", "-odd.%Y", "60"}, "-odd.2026"},
                                                                       {{"-", "60"}, "-"},
                                                                       {{"--align", "-", "60"}, "-"},
                                                                       {{"--", "--", "60"}, "--"}}) {
        Sandbox box;
        Result r = run(box, {.args = args}, "a\n");
        EXPECT_EQ(r.status, 3) << name;
        EXPECT_EQ(r.err, "") << name;
        EXPECT_EQ(readFile(box.dir() + "/" + name), "a\n") << name;
    }
}

TEST(Help, ListsEveryOptionOnStandardOutputWithStatusZero)
{
    Sandbox box;
    for (const char *asked : {"--help", "-h"}) {
        Result r = run(box, {.args = {"--align", asked, "--bogus"}});
        EXPECT_EQ(r.status, 0) << asked;
        EXPECT_EQ(r.err, "") << asked;
        EXPECT_EQ(r.out.rfind("Usage: " + fromEnv("LOGCYCLE") +
                                  " [OPTION]... <logfile template> <rotation time in seconds> [locale]\n",
                              0),
                  0U)
            << r.out;
        for (const char *option : {"--align", "--mkdir", "--link=NAME", "--whole-lines", "--size=N", "--keep=N",
                                   "--max-age=N", "--max-total=N", "--on-retire=CMD", "--retry", "--buffer=N",
                                   "--reopen", "--syslog", "-h, --help", "-V, --version"})
            EXPECT_NE(r.out.find("\n  " + std::string(option) + " "), std::string::npos) << option;
        // Below the usage line, which holds the program's path.
        size_t at = r.out.find('\n') + 1;
        while (at < r.out.size()) {
            size_t end = r.out.find('\n', at);
            EXPECT_LE(end - at, 80U) << "a line of --help is wider than 80 columns: " << r.out.substr(at, end - at);
            at = end + 1;
        }
    }
    EXPECT_TRUE(box.files().empty());
}

TEST(Version, IsExactlyTheProjectsVersion)
{
    Sandbox box;
    for (const char *asked : {"--version", "-V"}) {
        Result r = run(box, {.args = {asked}});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string("logcycle ") + PROJECT_VERSION + "\n");
        EXPECT_EQ(r.err, "");
    }
}

// ---------------------------------------------------------------------------
// --help, the man page's OPTIONS and the README say the same of every option.

struct HelpLine {
    std::string left; // "--size=N", "-h, --help"
    std::string text;
};

std::vector<HelpLine> helpLines()
{
    Sandbox box;
    Result r = run(box, {.args = {"--help"}});
    std::vector<HelpLine> lines;
    std::regex line(R"(\n  (-[^\s,]*(?:, --\S+)?) +([^\n]+))");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it)
        lines.push_back({(*it)[1], (*it)[2]});
    return lines;
}

// Lower case, one blank between words: prose wraps and capitalises freely.
std::string flat(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!out.empty() && out.back() != ' ')
                out += ' ';
        } else {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return out;
}

TEST(Docs, HelpManPageAndReadmeNameEveryOptionAlike)
{
    std::vector<HelpLine> help = helpLines();
    ASSERT_EQ(help.size(), 15U);

    Shell man = shell("MANWIDTH=200 man -l " + std::string(SOURCE_DIR) + "/doc/logcycle.1 | col -bx");
    ASSERT_EQ(man.status, 0) << man.output;
    size_t from = man.output.find("\nOPTIONS\n");
    ASSERT_NE(from, std::string::npos) << "the man page has no OPTIONS section";
    std::smatch next;
    std::string rest = man.output.substr(from + 9);
    std::string options =
        std::regex_search(rest, next, std::regex("\n[A-Z][A-Z ]+\n")) ? rest.substr(0, next.position()) : rest;
    std::string readme = source("README.md");
    std::string flatOptions = flat(options), flatReadme = flat(readme);

    for (const HelpLine &h : help) {
        size_t entry = options.find("\n       " + h.left);
        EXPECT_TRUE(entry != std::string::npos &&
                    std::isspace(static_cast<unsigned char>(options[entry + 8 + h.left.size()])))
            << h.left << " is not an entry of the man page's OPTIONS";
        EXPECT_NE(flatOptions.find(flat(h.text)), std::string::npos)
            << "the man page does not say of " << h.left << ": " << h.text;
        EXPECT_NE(readme.find("`" + h.left + "`"), std::string::npos) << h.left << " is not in the README";
        EXPECT_NE(flatReadme.find(flat(h.text)), std::string::npos)
            << "the README does not say of " << h.left << ": " << h.text;
    }
}

// ---------------------------------------------------------------------------
// The README's examples for the options are the files in doc/examples: run
// through /bin/sh as a web server runs them, with the sandbox's paths.

struct ExampleCase {
    const char *name;
    const char *file;                                       // below doc/examples
    std::vector<std::pair<std::string, std::string>> edits; // besides the paths
    std::vector<Step> steps;
    Files expected;
    Links links = {};
};

// Each logger command of the example, as the server's shell gets it.
std::vector<std::string> loggerCommands(const std::string &example)
{
    std::vector<std::string> commands;
    std::regex piped(R"re("\|\s*([^"]*logcycle[^"]*)")re");
    for (std::sregex_iterator it(example.begin(), example.end(), piped), end; it != end; ++it)
        commands.push_back((*it)[1]);
    return commands;
}

void replaceAll(std::string &text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

class Example : public testing::TestWithParam<ExampleCase> {};

TEST_P(Example, DoesWhatTheReadmeSays)
{
    const ExampleCase &c = GetParam();
    std::string text = source("doc/examples/" + std::string(c.file));
    ASSERT_NE(source("README.md").find("```\n" + text + "```\n"), std::string::npos)
        << c.file << " is not in the README as it is";
    std::vector<std::string> commands = loggerCommands(text);
    ASSERT_FALSE(commands.empty()) << c.file;
    std::string access = commands.front();
    ASSERT_NE(access.find("access"), std::string::npos) << "the first logger is the access log's";

    Sandbox box;
    replaceAll(access, "/usr/bin/logcycle", fromEnv("LOGCYCLE"));
    replaceAll(access, "/var/log/www/", box.logs() + "/");
    for (const auto &[from, to] : c.edits) {
        ASSERT_NE(access.find(from), std::string::npos) << "the example no longer holds " << from;
        replaceAll(access, from, to);
    }
    if (!c.steps.empty())
        box.setClock(c.steps.front().at);
    Child child(box, {.env = {Berlin}, .wrapper = {"/bin/sh", "-c", access, "sh"}});
    for (const Step &step : c.steps) {
        box.setClock(step.at);
        child.sendAndLand(step.data);
    }
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.files(), c.expected);
    expectLinks(box, c.links);
}

// Berlin: T0 is 13:00 CET.
INSTANTIATE_TEST_SUITE_P(
    Table, Example,
    testing::Values(
        ExampleCase{"hourly, aligned, with a link",
                    "lighttpd-hourly.conf",
                    {},
                    {{T0 + 1200, "a\n"}, {T0 + 3599, "b-"}, {T0 + 3600, "c\nd\n"}},
                    {{"access.20260306-13", "a\nb-c\n"}, {"access.20260306-14", "d\n"}},
                    {{"current-access", "access.20260306-14"}}},
        ExampleCase{"daily under dated directories",
                    "h2o-dated.conf",
                    {},
                    {{T0, "a\n"}, {1772838000, "b\n"}, {1774994400, "c\n"}},
                    {{"2026/03/access.20260306", "a\n"},
                     {"2026/03/access.20260307", "b\n"},
                     {"2026/04/access.20260401", "c\n"}}},
        ExampleCase{"daily with a size cap",
                    "lighttpd-capped.conf",
                    {{"--size=1G", "--size=8"}},
                    {{T0, "aaa\nbbb\nccc\n"}, {1772838000, "ddd\n"}},
                    {{"access.20260306", "aaa\nbbb\n"}, {"access.20260306.1", "ccc\n"}, {"access.20260307", "ddd\n"}}}),
    ByName());

} // namespace
