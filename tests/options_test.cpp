// SPDX-License-Identifier: BSD-2-Clause
// The options, through the real binary: aligned periods, missing
// directories, the link to the current file, whole lines, size caps, the
// command line's errors, and the documents that describe them.
#include "harness.h"
#include "linkreader.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace harness;

namespace {

using harness::PrintTo;

// The zone as a POSIX rule, so the cases that use it need no zone file: one hour ahead of UTC,
// with summer time from the last Sunday of March to the last Sunday of October. The March date
// names no hour and so takes the default, 02:00; October's change comes at 03:00 summer time. In
// 2026 that is 29 March, at 1774746000, and 25 October, at 1792890000, the seconds around which
// the cases below are built.
constexpr const char *Berlin = "TZ=CET-1CEST,M3.5.0,M10.5.0/3";
// tzdata's file: a zone that is missing becomes UTC, and the names then differ.
constexpr const char *ZoneFile = "TZ=Europe/Berlin";

// Absolute link targets are compared as text, so a symbolic link on the way to the sandbox would
// give one place two spellings. The path is resolved first for that reason. realpath fills the
// caller's buffer, which has to hold PATH_MAX bytes, and returns null when it fails; the
// unresolved path is then used.
std::string realDir(const Sandbox &box)
{
    char path[PATH_MAX];
    return realpath(box.dir().c_str(), path) ? path : box.dir();
}

// Takes the name relative to logs/, as the keys of the expected files are: a row writes `current`
// for what its command line calls logs/current.
std::string linkAt(const Sandbox &box, const std::string &name)
{
    return linkTarget(box.logs() + "/" + name);
}

// Where each symbolic link below logs/ points; "" for a name that is not there.
// A target written "@/..." is absolute, below the sandbox.
void expectLinks(const Sandbox &box, const Links &links)
{
    // Each pair is copied, not bound by reference, because the target is rewritten below while the
    // table's own row has to stay as it is.
    for (auto [name, target] : links) {
        // Dropping the @ alone keeps the slash: "@/logs/sub/120000" becomes the sandbox's real
        // path followed by "/logs/sub/120000". Any other target is compared letter for letter, so
        // a row also fixes whether the link is relative or absolute.
        if (target.rfind("@/", 0) == 0)
            target = realDir(box) + target.substr(1);
        EXPECT_EQ(linkAt(box, name), target) << "the link " << name;
    }
}

// And the symbolic links below logs/ at the end.
struct Case : Scenario {
    // Unlike the scenario's `links`, which exist before the program starts, these are what it must
    // leave behind. In a row the first inner braces fill the Scenario base and the second, where
    // there are any, fill this field; a row without them has no link checked.
    Links linked = {};
};

// An empty fixture that lets one test body serve every group of rows below. The groups differ in
// the name given to INSTANTIATE_TEST_SUITE_P, so that a failure shows which option it belongs to.
class Option : public testing::TestWithParam<Case> {};

// The links are read after the scenario has been played, so a row describes the last state and not
// the ones in between. A row that needs a link to have been replaced on the way has to tell it by
// the final target.
TEST_P(Option, FilesLinksStatusAndMessage)
{
    const Case &c = GetParam();
    Sandbox box;
    play(box, c);
    expectLinks(box, c.linked);
}

// Naming the file to the minute shows where its period began. Data at 12:20 in an hourly period
// gives 1200 when the period is aligned and 1220 when it runs from the opening, which a template
// of hours alone would not tell apart.
const char *const HourMinute = "logs/access.%Y%m%d-%H%M";

// Each step is a clock time and the bytes sent at it, and most rows step on the last second of a
// period and then the first of the next. With Berlin's zone 1772838000 is local midnight, 23:00
// UTC, so the day turns there and not at 1772841600. Seven hours do not divide a day: counted from
// midnight the periods start at 00:00, 07:00, 14:00 and 21:00, and the last is cut to three hours.
// The rows with FAULT_TIME hold time() one second behind the precise clock to tell which of the
// two names the file.
INSTANTIATE_TEST_SUITE_P(
    Align, Option,
    testing::Values(
        Case{{.name = "opened at 12:20, named 12:00, every record to 12:59:59 in it",
              .args = {"--align", HourMinute, "3600"},
              .steps = {{T0 + 1200, "a\n"}, {T0 + 3599, "b\n"}, {T0 + 3600, "c\n"}},
              .expected = {{"access.20260306-1200", "a\nb\n"}, {"access.20260306-1300", "c\n"}}}},
        Case{{.name = "without it the period runs from the opening",
              .args = {HourMinute, "3600"},
              .steps = {{T0 + 1200, "a\n"}, {T0 + 3600, "c\n"}, {T0 + 4800, "d\n"}},
              .expected = {{"access.20260306-1220", "a\nc\n"}, {"access.20260306-1320", "d\n"}}}},
        Case{{.name = "idle past boundaries: the next record names its own period",
              .args = {"--align", HourMinute, "3600"},
              .steps = {{T0 + 1200, "a\n"}, {T0 + 3 * 3600 + 2700, "b\n"}},
              .expected = {{"access.20260306-1200", "a\n"}, {"access.20260306-1500", "b\n"}}}},
        Case{{.name = "five minutes",
              .args = {"--align", HourMinute, "300"},
              .steps = {{T0 + 190, "a\n"}, {T0 + 299, "b\n"}, {T0 + 300, "c\n"}},
              .expected = {{"access.20260306-1200", "a\nb\n"}, {"access.20260306-1205", "c\n"}}}},
        Case{{.name = "a day from local midnight to local midnight",
              .args = {"--align", HourMinute, "86400"},
              .steps = {{T0, "a\n"}, {1772837999, "b\n"}, {1772838000, "c\n"}},
              .expected = {{"access.20260306-0000", "a\nb\n"}, {"access.20260307-0000", "c\n"}},
              .env = {Berlin}}},
        Case{{.name = "seven hours: 21:00 to midnight, then 00:00 to 07:00",
              .args = {"--align", HourMinute, "25200"},
              .steps = {{1772834400, "a\n"},
                        {1772841599, "b\n"},
                        {1772841600, "c\n"},
                        {1772866799, "d\n"},
                        {1772866800, "e\n"}},
              .expected = {{"access.20260306-2100", "a\nb\n"},
                           {"access.20260307-0000", "c\nd\n"},
                           {"access.20260307-0700", "e\n"}}}},
        // 01:30 and 01:59:59 CET, then 03:00 CEST.
        Case{{.name = "spring forward: the skipped hour has no file",
              .args = {"--align", "logs/%m%d-%H%M%Z", "3600"},
              .steps = {{1774744200, "a\n"}, {1774745999, "b\n"}, {1774746000, "c\n"}},
              .expected = {{"0329-0100CET", "a\nb\n"}, {"0329-0300CEST", "c\n"}},
              .env = {Berlin}}},
        // 00:00 CET, 23:59:59 CEST, 00:00 CEST.
        Case{{.name = "spring forward: a day of 23 hours",
              .args = {"--align", "logs/%Y%m%d", "86400"},
              .steps = {{1774738800, "a\n"}, {1774821599, "b\n"}, {1774821600, "c\n"}},
              .expected = {{"20260329", "a\nb\n"}, {"20260330", "c\n"}},
              .env = {Berlin}}},
        // 02:30 and 02:59:59 CEST, 02:00 and 02:59:59 CET, 03:00 CET.
        Case{{.name = "fall back: the repeated hour has its boundaries twice",
              .args = {"--align", "logs/%m%d-%H%M%Z", "3600"},
              .steps = {{1792888200, "a\n"},
                        {1792889999, "b\n"},
                        {1792890000, "c\n"},
                        {1792893599, "d\n"},
                        {1792893600, "e\n"}},
              .expected = {{"1025-0200CEST", "a\nb\n"}, {"1025-0200CET", "c\nd\n"}, {"1025-0300CET", "e\n"}},
              .env = {Berlin}}},
        Case{{.name = "fall back: without the zone the repeated hour appends to its name",
              .args = {"--align", "logs/%m%d-%H%M", "3600"},
              .steps = {{1792888200, "a\n"}, {1792890000, "c\n"}, {1792893600, "e\n"}},
              .expected = {{"1025-0200", "a\nc\n"}, {"1025-0300", "e\n"}},
              .env = {Berlin}}},
        // 00:00 CEST, 23:59:59 CET, 00:00 CET.
        Case{{.name = "fall back: a day of 25 hours",
              .args = {"--align", "logs/%Y%m%d", "86400"},
              .steps = {{1792879200, "a\n"}, {1792969199, "b\n"}, {1792969200, "c\n"}},
              .expected = {{"20261025", "a\nb\n"}, {"20261026", "c\n"}},
              .env = {Berlin}}},
        // The same two changes from the system's zone file.
        Case{{.name = "spring forward under Europe/Berlin's zone file",
              .args = {"--align", "logs/%m%d-%H%M%Z", "3600"},
              .steps = {{1774744200, "a\n"}, {1774745999, "b\n"}, {1774746000, "c\n"}},
              .expected = {{"0329-0100CET", "a\nb\n"}, {"0329-0300CEST", "c\n"}},
              .env = {ZoneFile}}},
        Case{{.name = "fall back under Europe/Berlin's zone file",
              .args = {"--align", "logs/%m%d-%H%M%Z", "3600"},
              .steps = {{1792888200, "a\n"},
                        {1792889999, "b\n"},
                        {1792890000, "c\n"},
                        {1792893599, "d\n"},
                        {1792893600, "e\n"}},
              .expected = {{"1025-0200CEST", "a\nb\n"}, {"1025-0200CET", "c\nd\n"}, {"1025-0300CET", "e\n"}},
              .env = {ZoneFile}}},
        // time() reads the coarse clock, which lags the precise one by up to a tick.
        Case{{.name = "the boundary by the precise clock: a coarse clock a second behind names the new hour",
              .args = {"--align", HourMinute, "3600"},
              .steps = {{T0 + 3600, "a\n"}},
              .expected = {{"access.20260306-1300", "a\n"}},
              .env = {"FAULT_TIME=" + std::to_string(T0 + 3599)},
              .shim = true}},
        Case{{.name = "without it the second is time()'s",
              .args = {"logs/%H%M%S", "3600"},
              .steps = {{T0 + 3600, "a\n"}},
              .expected = {{"125959", "a\n"}},
              .env = {"FAULT_TIME=" + std::to_string(T0 + 3599)},
              .shim = true}},
        Case{{.name = "a first chunk a second into the hour is named from its start",
              .args = {"--align", HourMinute, "3600"},
              .steps = {{T0 + 1, "a\n"}},
              .expected = {{"access.20260306-1200", "a\n"}}}},
        Case{{.name = "a first chunk a second before the hour's end is named from its start",
              .args = {"--align", HourMinute, "3600"},
              .steps = {{T0 + 3599, "a\n"}},
              .expected = {{"access.20260306-1200", "a\n"}}}},
        // 22:00 CET and 23:59:59 CET, the day's 24th and 25th hours.
        Case{{.name = "fall back: the late hours of a day of 25 hours name it from midnight",
              .args = {"--align", "logs/%Y%m%d", "86400"},
              .steps = {{1792962000, "a\n"}, {1792969199, "b\n"}, {1792969200, "c\n"}},
              .expected = {{"20261025", "a\nb\n"}, {"20261026", "c\n"}},
              .env = {Berlin}}},
        Case{{.name = "with a locale",
              .args = {"--align", "logs/%A-%H%M", "3600", "de_DE.UTF-8"},
              .steps = {{T0 + 1200, "a\n"}},
              .expected = {{"Freitag-1200", "a\n"}},
              .env = {"LOCPATH=" + localeDir()}}}),
    ByName());

// The two failures differ in what is named. Through the dangling link `d` it is making a directory
// that fails, so the message names logs/d/2026. Through the plain file `f` the open fails with
// "Not a directory", which is no missing directory, so nothing is made and the message names the
// log itself. The row with "old" shows that a file already there is appended to, and the date
// 1775001600 is midnight UTC on 1 April, where the month's directory changes as well.
INSTANTIATE_TEST_SUITE_P(
    Mkdir, Option,
    testing::Values(
        Case{{.name = "dated directories made as the dates come",
              .args = {"--mkdir", "logs/%Y/%m/access.%d", "86400"},
              .steps = {{T0, "a\n"}, {T0 + 43200, "b\n"}, {1775001600, "c\n"}},
              .expected = {{"2026/03/access.06", "a\n"}, {"2026/03/access.07", "b\n"}, {"2026/04/access.01", "c\n"}}}},
        Case{{.name = "existing directories are used as they are",
              .args = {"--mkdir", "logs/%Y/access", "86400"},
              .steps = {{T0, "a\n"}},
              .expected = {{"2026/access", "old\na\n"}},
              .before = {{"2026/access", "old\n"}}}},
        Case{{.name = "a directory that cannot be made ends with status 2 and its name",
              .args = {"--mkdir", "logs/d/%Y/access", "86400"},
              .steps = {{T0, "a\n"}},
              .links = {{"d", "nowhere"}},
              .status = 2,
              .err = "logs/d/2026: No such file or directory\n"}},
        Case{{.name = "a path through a file is no missing directory",
              .args = {"--mkdir", "logs/f/%Y/access", "86400"},
              .steps = {{T0, "a\n"}},
              .expected = {{"f", "file"}},
              .before = {{"f", "file"}},
              .status = 2,
              .err = "logs/f/2026/access: Not a directory\n"}},
        Case{{.name = "without it a missing directory ends as before",
              .args = {"--align", "logs/%Y/access", "86400"},
              .steps = {{T0, "a\n"}},
              .status = 2,
              .err = "logs/2026/access: No such file or directory\n"}}),
    ByName());

// An empty target for .current.logcycle-link demands that the temporary name is gone once the link
// is in place, both after normal work and when an old one lay in the way. In the row of logs/x
// nothing has that name at start-up, so the first check has nothing to report; the log is then
// created under it and the link fails with "File exists". Rows with several rotations and a single
// line in `err` fix that the failure is told once and that the records are still stored.
INSTANTIATE_TEST_SUITE_P(
    Link, Option,
    testing::Values(
        Case{{.name = "follows each file, relative in one directory",
              .args = {"--link=logs/current", "logs/%H%M%S", "60"},
              .steps = {{T0, "a\n"}, {T0 + 60, "b\n"}},
              .expected = {{"120000", "a\n"}, {"120100", "b\n"}}},
             {{"current", "120100"}, {".current.logcycle-link", ""}}},
        Case{{.name = "absolute into another directory",
              .args = {"--mkdir", "--link", "logs/current", "logs/sub/%H%M%S", "60"},
              .steps = {{T0, "a\n"}},
              .expected = {{"sub/120000", "a\n"}}},
             {{"current", "@/logs/sub/120000"}}},
        Case{{.name = "a link from before is replaced",
              .args = {"--link=logs/current", "logs/%H%M%S", "60"},
              .steps = {{T0, "a\n"}},
              .expected = {{"120000", "a\n"}},
              .links = {{"current", "somewhere"}}},
             {{"current", "120000"}}},
        Case{{.name = "a temporary link left by a crash is replaced",
              .args = {"--link=logs/current", "logs/%H%M%S", "60"},
              .steps = {{T0, "a\n"}},
              .expected = {{"120000", "a\n"}},
              .links = {{".current.logcycle-link", "stale"}}},
             {{"current", "120000"}, {".current.logcycle-link", ""}}},
        Case{{.name = "a name that is a file is told once at start-up, and logging goes on without the link",
              .args = {"--link=logs/current", "logs/%H%M%S", "60"},
              .steps = {{T0, "a\n"}, {T0 + 60, "b\n"}},
              .expected = {{"current", "keep"}, {"120000", "a\n"}, {"120100", "b\n"}},
              .before = {{"current", "keep"}},
              .err = "logcycle: --link: logs/current exists and is not a symbolic link; logging goes on without "
                     "the link\n"}},
        Case{{.name = "a name that becomes a log is never replaced",
              .args = {"--link=logs/x", "logs/x", "60"},
              .steps = {{T0, "a\n"}, {T0 + 60, "b\n"}},
              .expected = {{"x", "a\nb\n"}},
              .err = "logcycle: logs/x: cannot point the link at logs/x: File exists\n"}},
        Case{
            {.name = "a link that cannot be made is told once, and logging goes on",
             .args = {"--mkdir", "--link=logs/none/current", "logs/%H%M%S", "60"},
             .steps = {{T0, "a\n"}, {T0 + 60, "b\n"}, {T0 + 120, "c\n"}},
             .expected = {{"120000", "a\n"}, {"120100", "b\n"}, {"120200", "c\n"}},
             .err = "logcycle: logs/none/current: cannot point the link at logs/120000: No such file or directory\n"}}),
    ByName());

// Exactly the number of bytes without a newline at which --whole-lines gives up waiting for the
// end of a line. The rows use it whole and, through substr(1), one byte shorter, to hold the limit
// from both sides.
const std::string K64(65536, 'x');

// A rotation that is due waits for the next newline, and the new file takes its name from the
// clock when it is opened, not from when it fell due: with "more-" at T0 + 60 and "end\nb\n" at T0
// + 61, the file is 120101. If the newline ends the chunk, no empty file is opened; 120110 appears
// with the next data. The row with the failing read has a period of an hour, so its new file at T0
// + 5 can come only from the interruption. At the end of input an unfinished line is stored as it
// is.
INSTANTIATE_TEST_SUITE_P(
    WholeLines, Option,
    testing::Values(Case{{.name = "period: the line's rest goes to the old file",
                          .args = {"--whole-lines", "logs/%H%M%S", "60"},
                          .steps = {{T0, "a1\na2-"}, {T0 + 60, "rest\nb1\n"}},
                          .expected = {{"120000", "a1\na2-rest\n"}, {"120100", "b1\n"}}}},
                    Case{{.name = "without it the line is cut in two",
                          .args = {"logs/%H%M%S", "60"},
                          .steps = {{T0, "a1\na2-"}, {T0 + 60, "rest\nb1\n"}},
                          .expected = {{"120000", "a1\na2-"}, {"120100", "rest\nb1\n"}}}},
                    Case{{.name = "a chunk without a newline keeps the rotation due",
                          .args = {"--whole-lines", "logs/%H%M%S", "60"},
                          .steps = {{T0, "a-"}, {T0 + 60, "more-"}, {T0 + 61, "end\nb\n"}},
                          .expected = {{"120000", "a-more-end\n"}, {"120101", "b\n"}}}},
                    Case{{.name = "a line that ends the chunk: the next file opens with the next chunk",
                          .args = {"--whole-lines", "logs/%H%M%S", "60"},
                          .steps = {{T0, "a-"}, {T0 + 60, "end\n"}, {T0 + 70, "b\n"}},
                          .expected = {{"120000", "a-end\n"}, {"120110", "b\n"}}}},
                    Case{{.name = "the day change waits for the line",
                          .args = {"--whole-lines", "logs/%Y%m%d", "86400"},
                          .steps = {{T0, "x"}, {1772841600, "y\nz\n"}},
                          .expected = {{"20260306", "xy\n"}, {"20260307", "z\n"}}}},
                    Case{{.name = "an interrupted read waits for the line",
                          .args = {"--whole-lines", "logs/%H%M%S", "3600"},
                          .steps = {{T0, "a-"}, {T0 + 5, "b\nc\n"}},
                          .expected = {{"120000", "a-b\n"}, {"120005", "c\n"}},
                          .env = {"FAULT_READ_FAIL=2:4"},
                          .shim = true}},
                    Case{{.name = "64 KiB since the last newline: cut at the chunk boundary",
                          .args = {"--whole-lines", "logs/%H%M%S", "60"},
                          .steps = {{T0, K64}, {T0 + 60, "yy\nb\n"}},
                          .expected = {{"120000", K64}, {"120100", "yy\nb\n"}}}},
                    Case{{.name = "a byte less still waits for the line",
                          .args = {"--whole-lines", "logs/%H%M%S", "60"},
                          .steps = {{T0, K64.substr(1)}, {T0 + 60, "yy\nb\n"}},
                          .expected = {{"120000", K64.substr(1) + "yy\n"}, {"120100", "b\n"}}}},
                    Case{{.name = "the end of input writes what it has, a line begun included",
                          .args = {"--whole-lines", "logs/%H%M%S", "60"},
                          .steps = {{T0, "a\n"}, {T0 + 60, "b-"}},
                          .expected = {{"120000", "a\n"}, {"120100", "b-"}}}}),
    ByName());

// Without --whole-lines the cut is by bytes: 23 bytes at N = 10 give 10, 10 and 3. With it a file
// may pass N to finish a line, until 64 KiB have come without a newline: 5 a's and 65531 b's make
// 65536, and the 5 b's left open the next file. On a restart the highest number decides: x.1 with
// 3 of its 10 bytes takes 7 more and "k" goes to x.2. A .gz counts as full whatever its size.
// 4294967296 is 2^32, one more than 32 bits hold, so that name is no numbered part.
INSTANTIATE_TEST_SUITE_P(
    Size, Option,
    testing::Values(Case{{.name = "exact cuts: every file but the last holds N bytes",
                          .args = {"--size=10", "logs/x", "3600"},
                          .steps = {{T0, "0123456789abcdefghijKLM"}},
                          .expected = {{"x", "0123456789"}, {"x.1", "abcdefghij"}, {"x.2", "KLM"}}}},
                    Case{{.name = "a write that reaches N exactly stays",
                          .args = {"--size", "4", "logs/x", "3600"},
                          .steps = {{T0, "abcd"}, {T0 + 1, "ef"}},
                          .expected = {{"x", "abcd"}, {"x.1", "ef"}}}},
                    Case{{.name = "k is 1024",
                          .args = {"--size=1k", "logs/x", "3600"},
                          .steps = {{T0, std::string(1500, 'k')}},
                          .expected = {{"x", std::string(1024, 'k')}, {"x.1", std::string(476, 'k')}}}},
                    Case{{.name = "whole lines: cut at the last newline within N",
                          .args = {"--size=10", "--whole-lines", "logs/x", "3600"},
                          .steps = {{T0, "aaa\nbbb\nccc\nddd\n"}},
                          .expected = {{"x", "aaa\nbbb\n"}, {"x.1", "ccc\nddd\n"}}}},
                    Case{{.name = "whole lines: a line begun is finished past N",
                          .args = {"--size=10", "--whole-lines", "logs/x", "3600"},
                          .steps = {{T0, "aaaaaaaa"}, {T0 + 1, "bbbb\ncc\n"}},
                          .expected = {{"x", "aaaaaaaabbbb\n"}, {"x.1", "cc\n"}}}},
                    Case{{.name = "whole lines: a line longer than N has a file of its own",
                          .args = {"--size=5", "--whole-lines", "logs/x", "3600"},
                          .steps = {{T0, "ab\nlonglongline\ncd\n"}},
                          .expected = {{"x", "ab\n"}, {"x.1", "longlongline\n"}, {"x.2", "cd\n"}}}},
                    Case{{.name = "whole lines: past N by at most 64 KiB",
                          .args = {"--size=10", "--whole-lines", "logs/x", "3600"},
                          .steps = {{T0, "aaaaa"}, {T0 + 1, std::string(65536, 'b')}, {T0 + 2, "\n"}},
                          .expected = {{"x", "aaaaa" + std::string(65531, 'b')}, {"x.1", "bbbbb\n"}}}},
                    Case{{.name = "whole lines: at a rotation a line over 64 KiB ends the file within the bound",
                          .args = {"--size=10", "--whole-lines", "logs/%H%M%S", "60"},
                          .steps = {{T0, "aaaaa"}, {T0 + 60, std::string(65536, 'b')}, {T0 + 61, "b\nc\n"}},
                          .expected = {{"120000", "aaaaa" + std::string(65531, 'b')}, {"120100", "bbbbbb\nc\n"}}}},
                    Case{{.name = "restart: the highest number goes on while under N",
                          .args = {"--size=10", "logs/x", "3600"},
                          .steps = {{T0, "defghijk"}},
                          .expected = {{"x", "0123456789"}, {"x.1", "abcdefghij"}, {"x.2", "k"}},
                          .before = {{"x", "0123456789"}, {"x.1", "abc"}}}},
                    Case{{.name = "restart: a full highest file means the next number",
                          .args = {"--size=3", "logs/x", "3600"},
                          .steps = {{T0, "d"}},
                          .expected = {{"x.1", "abc"}, {"x.2", "d"}},
                          .before = {{"x.1", "abc"}}}},
                    Case{{.name = "restart: a compressed file counts as full",
                          .args = {"--size=10", "logs/x", "3600"},
                          .steps = {{T0, "d"}},
                          .expected = {{"x", "abc"}, {"x.1.gz", "z"}, {"x.2", "d"}},
                          .before = {{"x", "abc"}, {"x.1.gz", "z"}}}},
                    Case{{.name = "restart: the first file compressed",
                          .args = {"--size=10", "logs/x", "3600"},
                          .steps = {{T0, "d"}},
                          .expected = {{"x.gz", "z"}, {"x.1", "d"}},
                          .before = {{"x.gz", "z"}}}},
                    Case{{.name = "restart: numbers need not be contiguous",
                          .args = {"--size=10", "logs/x", "3600"},
                          .steps = {{T0, "d"}},
                          .expected = {{"x", "abc"}, {"x.3", "abcd"}},
                          .before = {{"x", "abc"}, {"x.3", "abc"}}}},
                    Case{{.name = "other names are not numbers of this one",
                          .args = {"--size=10", "logs/x", "3600"},
                          .steps = {{T0, "d"}},
                          .expected = {{"x.1x", "full-full-full"}, {"xy.5", "z"}, {"x", "d"}},
                          .before = {{"x.1x", "full-full-full"}, {"xy.5", "z"}}}},
                    Case{{.name = "a neighbour that is no part leaves the first number free",
                          .args = {"--size=10", "logs/access.%Y%m%d", "86400"},
                          .steps = {{T0, "d"}},
                          .expected = {{"access.20260306.bak", "z"}, {"access.20260306", "d"}},
                          .before = {{"access.20260306.bak", "z"}}}},
                    Case{{.name = "a directory that is no part leaves the first number free",
                          .args = {"--size=10", "logs/access.%Y%m%d", "86400"},
                          .steps = {{T0, "d"}},
                          .expected = {{"access.20260306.d/inside", "z"}, {"access.20260306", "d"}},
                          .before = {{"access.20260306.d/inside", "z"}}}},
                    Case{{.name = "a link that is no part leaves the first number free",
                          .args = {"--size=10", "logs/access.%Y%m%d", "86400"},
                          .steps = {{T0, "d"}},
                          .expected = {{"access.20260306", "d"}},
                          .links = {{"access.20260306.old", "elsewhere"}}}},
                    Case{{.name = "restart: a file caught mid-way by its compressor goes on after it",
                          .args = {"--size=10", "logs/x", "3600"},
                          .steps = {{T0, "d"}},
                          .expected = {{"x", "abc"}, {"x.2", "ab"}, {"x.2.gz", "z"}, {"x.3", "d"}},
                          .before = {{"x", "abc"}, {"x.2", "ab"}, {"x.2.gz", "z"}}}},
                    Case{{.name = "restart: a number past what an unsigned holds is no part",
                          .args = {"--size=10", "logs/x", "3600"},
                          .steps = {{T0, "d"}},
                          .expected = {{"x.4294967296", "full-full-full"}, {"x", "d"}},
                          .before = {{"x.4294967296", "full-full-full"}}}},
                    Case{{.name = "numbered files share the period of the first",
                          .args = {"--size=4", "logs/%H%M%S", "60"},
                          .steps = {{T0, "aaaa"}, {T0 + 30, "bbbb"}, {T0 + 60, "c"}},
                          .expected = {{"120000", "aaaa"}, {"120000.1", "bbbb"}, {"120100", "c"}}}},
                    Case{{.name = "a name ending in a slash has no numbers: its open fails as without",
                          .args = {"--size=10", "logs/", "3600"},
                          .steps = {{T0, "a\n"}},
                          .status = 2,
                          .err = "logs/: Is a directory\n"}},
                    Case{{.name = "with the link, it points at the numbered file",
                          .args = {"--size=4", "--link=logs/current", "logs/x", "3600"},
                          .steps = {{T0, "aaaabb"}},
                          .expected = {{"x", "aaaa"}, {"x.1", "bb"}}},
                         {{"current", "x.1"}}}),
    ByName());

// The rows above try the options mostly alone; here they have to agree. "aaa\nbbb\n" is exactly
// the cap of 8 bytes, so "cc" opens 1200.1. At 13:00 the rotation is due but the line is
// unfinished, so its "c\n" still goes to 1200.1 and "ddd\n" opens 1300. The link's target is
// absolute because the log lies one directory below the link, and the month's directory is the
// German name in UTF-8.
INSTANTIATE_TEST_SUITE_P(Together, Option,
                         testing::Values(Case{{.name = "every option of the kind at once, with a locale",
                                               .args = {"--align", "--mkdir", "--link=logs/current", "--whole-lines",
                                                        "--size=8", "logs/%B/%H%M", "3600", "de_DE.UTF-8"},
                                               .steps = {{T0 + 1200, "aaa\nbbb\ncc"}, {T0 + 3600, "c\nddd\n"}},
                                               .expected = {{"M\xC3\xA4rz/1200", "aaa\nbbb\n"},
                                                            {"M\xC3\xA4rz/1200.1", "ccc\n"},
                                                            {"M\xC3\xA4rz/1300", "ddd\n"}},
                                               .env = {"LOCPATH=" + localeDir()}},
                                              {{"current", "@/logs/M\xC3\xA4rz/1300"}}}),
                         ByName());

// ---------------------------------------------------------------------------
// --mkdir: the modes mkdir -p gives, and a directory the user may not make.

struct ModeCase {
    // Read by ByName() for the test's name, which is why this table and the others with a `name`
    // can share one name generator.
    const char *name;
    int umask;
    int parent; // logs/2026
    int last;   // logs/2026/03
};

// Separate from Option because a scenario describes files and links, while here the modes of the
// directories are what matters.
class DirectoryMode : public testing::TestWithParam<ModeCase> {};

TEST_P(DirectoryMode, IsWhatMkdirPGives)
{
    // The template has two dated levels on purpose: 2026 is a parent and 03 the last directory,
    // and the two can get different modes.
    const ModeCase &c = GetParam();
    Sandbox box;
    // The umask is part of the run's options and belongs to the program under test. The modes
    // below depend on it as well as on the mode the program asks for, so the row has to state it.
    Result r = run(box, {.args = {"--mkdir", "logs/%Y/%m/x", "60"}, .umask = c.umask}, "a\n");
    ASSERT_EQ(r.status, 3) << r.err;
    struct stat st;
    ASSERT_EQ(stat((box.logs() + "/2026").c_str(), &st), 0);
    // st_mode carries the file type too; the mask leaves the permission bits with setuid, setgid
    // and sticky. A directory that wrongly gained one of those three would fail here, which a mask
    // of 0777 would hide.
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.parent));
    ASSERT_EQ(stat((box.logs() + "/2026/03").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.last));
    EXPECT_EQ(box.files(), (Files{{"2026/03/x", "a\n"}}));
}

// A directory's mode is 0777 without the umask's bits: 0777 less 027 gives 0750. With 0277 that
// would be 0500, in which an ordinary owner could not make the next level, so parents get the
// owner's write and search bits added, 0500 | 0300 = 0700, while the last directory keeps 0500.
// Creating x in that last one needs a user, such as root, whom the missing write bit does not
// stop.
INSTANTIATE_TEST_SUITE_P(Umask, DirectoryMode,
                         testing::Values(ModeCase{"umask 022", 022, 0755, 0755}, ModeCase{"umask 027", 027, 0750, 0750},
                                         ModeCase{"umask 277 keeps u+wx on the parents", 0277, 0700, 0500},
                                         ModeCase{"umask 002 keeps group write", 002, 0775, 0775}),
                         ByName());

TEST(Mkdir, ADirectoryNotPermittedIsNamedAsPerrorNamesIt)
{
    // Changing to another user with setpriv needs root. The rest of the test would be meaningless
    // without the change, as root itself is not stopped by the directory's mode.
    if (getuid() != 0)
        SKIP_OR_FAIL("needs root to run the program as nobody");
    Sandbox box;
    // nobody reaches the sandbox and a copy of the program, but may not
    // write below logs/.
    ASSERT_EQ(chmod(box.dir().c_str(), 0711), 0);
    // The program is copied into the sandbox because the built one may lie below a directory that
    // nobody cannot enter. The exec would then fail before the program had a chance to report
    // anything.
    std::string copy = box.dir() + "/logcycle";
    ASSERT_EQ(
        shell("cp " + shellWord(fromEnv("LOGCYCLE")) + " " + shellWord(copy) + " && chmod 0755 " + shellWord(copy))
            .status,
        0);
    // The harness puts the program and its arguments after the wrapper. The shell takes "sh" as
    // $0, `shift` drops the program's path that comes next, and the copy is run with the arguments
    // that remain. The fake clock is off, which costs nothing here: the template holds no date, so
    // the result does not depend on the time.
    Options options{.args = {"--mkdir", "logs/2026/access", "60"},
                    .fakeClock = false,
                    .wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                                "shift; exec " + shellWord(copy) + " \"$@\"", "sh"}};
    Result r = run(box, options, "a\n");
    // Status 2 with the directory's name and the system's text is the same form as in the Mkdir
    // rows above. The message names logs/2026, the directory that could not be made, not the log
    // below it.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "logs/2026: Permission denied\n");
    EXPECT_TRUE(box.files().empty());
}

// ---------------------------------------------------------------------------
// --link: a reader that resolves it all the time always finds a file, and a
// failure is told once until the link works again.

TEST(Link, AReaderAlwaysFindsAFileWhileRotationsHappen)
{
    // The link has to be replaced in one step. If it were removed and then made anew, a reader
    // could come between the two and find nothing, and this test would count that as a miss.
    Sandbox box;
    // A period of one second and a template down to the second: each move of the clock by one
    // makes the next record open a file of its own and moves the link.
    Child child(box, {.args = {"--link=logs/current", "logs/%Y%m%d%H%M%S", "1"}});
    // The first record comes before the reader starts, so that the link exists by then. A reader
    // started earlier would count misses that have nothing to do with rotation.
    child.sendAndLand("0\n");
    std::string link = box.logs() + "/current";
    LinkReader reader(link);
    for (int i = 1; i <= 200; i++) {
        box.setClock(T0 + i);
        // The count is taken before the record is sent, and the loop goes on only once it has
        // grown. So the reader opens the link at least once in each round, at a time when a
        // rotation happens or has just happened; without the wait a slow reader could sleep
        // through many rotations.
        long opened = reader.opens();
        child.sendAndLand(std::to_string(i) + "\n");
        // The reader looks within every period, however busy the machine.
        ASSERT_TRUE(waitUntil([&] { return reader.opens() > opened; }));
    }
    // The reader is stopped before its numbers are judged, so that the count of misses and the
    // count of opens no longer change between the checks.
    reader.stop();
    child.closeInput();
    EXPECT_EQ(child.wait().status, 3);
    EXPECT_EQ(reader.misses(), 0);
    EXPECT_GT(reader.opens(), 200);
    // Record 0 and the 200 of the loop, one file each; the symbolic link is not among the files
    // counted. The last was written at T0 + 200, three minutes and twenty seconds after 12:00:00,
    // hence 120320.
    EXPECT_EQ(box.files().size(), 201U);
    EXPECT_EQ(linkAt(box, "current"), "20260306120320");
}

TEST(Link, AFailureIsToldOnceUntilTheLinkWorksAgain)
{
    Sandbox box;
    Child child(box, {.args = {"--link=logs/dir/current", "logs/%H%M%S", "1"}});
    // The clock moves first and the record follows, so the record finds its period over and opens
    // a file named after that second. It also waits for the record to land, which keeps the next
    // change to the directory from overtaking the rotation before it.
    auto rotate = [&](int second) {
        box.setClock(T0 + second);
        child.sendAndLand("x\n");
    };
    rotate(0); // no directory: told
    rotate(1); // still none: not told again
    // Made while the program is running and between two rotations. The program gets no signal or
    // restart; the next rotation has to find the directory by trying the link again.
    ASSERT_EQ(mkdir((box.logs() + "/dir").c_str(), 0755), 0);
    rotate(2); // works
    // The link lies in another directory than the log, so its target is absolute.
    EXPECT_EQ(linkAt(box, "dir/current"), realDir(box) + "/logs/120002");
    // The link goes first, since rmdir removes only an empty directory.
    ASSERT_EQ(unlink((box.logs() + "/dir/current").c_str()), 0);
    ASSERT_EQ(rmdir((box.logs() + "/dir").c_str()), 0);
    rotate(3); // fails again: told again
    rotate(4);
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    // Five rotations, four failures, two messages: 120000 is told and 120001 is silent, the
    // success at 120002 ends that spell, 120003 is told again and 120004 is silent. Comparing the
    // whole of stderr also proves the silent ones, which a search for the two lines would not.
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
    // Put before --whole-lines and the template, which the test adds itself; a row lists only what
    // it needs beyond them.
    std::vector<std::string> options = {};
    // Has to say in bytes what `options` says in the program's own notation, as in "--size=4k" and
    // 4096: the test does not read the number out of the option. Zero leaves out the check against
    // the cap.
    long long cap = 0; // the --size given, if any
};

// Files in the order they were written: by name, then by --size number.
std::vector<std::pair<std::string, std::string>> inOrder(const Files &files)
{
    // The files come keyed by name, and in the order of text .10 stands before .2. The joined
    // contents would then differ from what was sent although each file is right, so the list is
    // sorted by number.
    std::vector<std::pair<std::string, std::string>> list(files.begin(), files.end());
    // The template of these tests puts no dot into a name, so what follows the first dot is the
    // number from --size: "20260306120001.12" gives the date and 12. The first file of a period
    // has no dot and counts as 0, ahead of .1. Another suffix would make std::stol throw.
    auto key = [](const std::string &name) {
        size_t dot = name.find('.');
        return std::pair(name.substr(0, dot), dot == std::string::npos ? 0 : std::stol(name.substr(dot + 1)));
    };
    std::sort(list.begin(), list.end(), [&](const auto &a, const auto &b) { return key(a.first) < key(b.first); });
    return list;
}

// The rows describe the writer, not the expected files. What must come out is derived from the
// stream itself, so a row can be added without working out where each file ends.
class Writers : public testing::TestWithParam<WriterCase> {};

TEST_P(Writers, EveryFileHoldsWholeLinesAndTogetherAllThatWasSent)
{
    const WriterCase &c = GetParam();
    // A fixed seed, so that a failing row fails the same way when it is run again with the same
    // library. Both the lines and the sizes of the pieces are drawn from this one generator.
    std::mt19937 rng(20261222);
    std::string stream;
    for (int i = 0; i < c.lines; i++) {
        // The length counts the newline. The line is filled up to one byte less and the newline
        // added last.
        int length = std::uniform_int_distribution<int>(c.lineMin, c.lineMax)(rng);
        std::string line = std::to_string(i) + ":";
        // The letter depends on the position within the line, and the line begins with its number,
        // so bytes that are lost, doubled or swapped change the text and cannot go unnoticed in
        // the comparison at the end.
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
        // One second more for each piece against a period of one second: each piece arrives with a
        // rotation due, whatever part of a line it holds. That is the hardest case for
        // --whole-lines, which then has to put the rotation off again and again.
        box.setClock(T0 + ++pieces);
        // Waiting for the piece to land ties it to its clock time. If the next move of the clock
        // came first, two pieces could be read under one time and fewer rotations would be tried.
        // The last piece may be shorter than drawn, as substr stops at the end of the stream.
        child.sendAndLand(std::string_view(stream).substr(at, piece));
        // May step past the end of the stream after the last piece; the loop's condition is a
        // comparison and not a test for equality, so that ends it as well.
        at += piece;
    }
    child.closeInput();
    Result r = child.wait();
    ASSERT_EQ(r.status, 3) << r.err;

    std::string together;
    auto files = inOrder(box.files());
    for (const auto &[name, text] : files) {
        // These are ASSERTs because the next lines need a file that has text: back() is undefined
        // on an empty string. An empty file would also mean that a rotation opened a file before
        // there was a record for it.
        ASSERT_FALSE(text.empty()) << name;
        ASSERT_EQ(text.back(), '\n') << name << " ends in the middle of a line";
        // A file over the cap is not wrong by itself, because a line begun has to be finished. The
        // check asks where the last line started instead of how long the file is.
        if (c.cap > 0 && static_cast<long long>(text.size()) > c.cap) {
            // The search starts two bytes before the end to pass over the file's own last newline
            // and finds the one before it; the last line starts one byte later. With a cap of 200
            // and that newline at 150 the last line starts at 151 and may run past 200. With the
            // newline at 199 the file was already full, the start is 200, and the check fails.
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
    // Compared as a truth value, so that a failure prints one sentence and not two streams that
    // can run to megabytes.
    EXPECT_TRUE(together == stream) << "the files do not hold exactly what was sent";
    // Rotations really happened: far more files than one.
    EXPECT_GT(files.size(), static_cast<size_t>(std::min(pieces, c.lines) / 4)) << "only " << files.size() << " files";
}

// Each row cuts lines in another way. Pieces of 4096 bytes mostly end inside a line; lines from
// 4097 bytes up are longer than what Linux writes to a pipe in one piece; writes from 70000 bytes
// up do not fit the pipe's usual 64 KiB at once. The two last rows add a cap: with 200 bytes many
// lines are longer than the cap and need files of their own, with 4 KiB many lines share a file.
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
    // The same command line for all runs. The program gets no hint that it is a restart and has to
    // work out the number and the room left from the names and sizes in logs/.
    Options options{.args = {"--size=10", "logs/x", "3600"}};
    // 15 bytes at a cap of 10: 10 in x and 5 in x.1, which leaves room for 5 more.
    EXPECT_EQ(run(box, options, "0123456789abcde").status, 3);
    EXPECT_EQ(box.files(), (Files{{"x", "0123456789"}, {"x.1", "abcde"}}));
    // Of the 8 bytes the first 5 fill x.1 up to its cap and "klm" opens x.2. The full x is not
    // touched, though it comes first.
    EXPECT_EQ(run(box, options, "fghijklm").status, 3);
    EXPECT_EQ(box.files(), (Files{{"x", "0123456789"}, {"x.1", "abcdefghij"}, {"x.2", "klm"}}));
    // Renamed without being compressed: the name alone has to count. x.2 holds 3 of its 10 bytes,
    // so the program would go on in it if it were not for the suffix; appending to a compressed
    // file would spoil it, so x.3 is next.
    ASSERT_EQ(rename((box.logs() + "/x.2").c_str(), (box.logs() + "/x.2.gz").c_str()), 0);
    EXPECT_EQ(run(box, options, "n").status, 3);
    EXPECT_EQ(box.files(), (Files{{"x", "0123456789"}, {"x.1", "abcdefghij"}, {"x.2.gz", "klm"}, {"x.3", "n"}}));
    // sort -V lists them in the order they were written.
    Shell sorted = shell("ls " + shellWord(box.logs()) + " | sort -V | tr '\\n' ' '");
    // Numbers after the name, and .gz after the number, are what let a plain version sort give the
    // order of writing, which someone reading the logs back needs.
    EXPECT_EQ(sorted.output, "x x.1 x.2.gz x.3 ");
}

// ---------------------------------------------------------------------------
// SIGUSR1 and the end of input, with each option.

class EveryOption : public testing::TestWithParam<std::vector<std::string>> {};

// Both ways to end, with the same data: the last line has no newline and has to be stored in
// either case, even under --whole-lines, where it would otherwise wait for its end. The statuses
// differ, 0 after the signal and 3 at the end of input.
TEST_P(EveryOption, Usr1EndsWithZeroAndTheEndOfInputWithThree)
{
    std::vector<std::string> args = GetParam();
    // The options have to stand before the template, so the two positional arguments are appended.
    args.insert(args.end(), {"logs/x", "60"});
    {
        Sandbox box;
        Child child(box, {.args = args});
        // Until the handler is there SIGUSR1 has its default action and kills the process, and the
        // status would then be the signal's and not the program's own.
        child.waitHandlerInstalled();
        child.sendAndLand("a\nb");
        // The record has landed, but the program may still be busy with it. Waiting until it
        // blocks in read makes the signal meet it in that one state on each run.
        child.waitBlockedInRead();
        kill(child.pid(), SIGUSR1);
        Result r = child.wait(std::chrono::seconds(5));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.files(), (Files{{"x", "a\nb"}}));
    }
    Sandbox box;
    // A fresh sandbox, because logs/x from the first half would be appended to and the expected
    // content would then be doubled.
    Result r = run(box, {.args = args}, "a\nb");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.files(), (Files{{"x", "a\nb"}}));
}

// One row for each option alone and a last one for them together, so that an option that disturbs
// the shutdown is named by its row. The rows are plain lists with no name field, so the name is
// made from the options by the function below.
INSTANTIATE_TEST_SUITE_P(Each, EveryOption,
                         testing::Values(std::vector<std::string>{"--align"}, std::vector<std::string>{"--mkdir"},
                                         std::vector<std::string>{"--link=logs/current"},
                                         std::vector<std::string>{"--whole-lines"},
                                         std::vector<std::string>{"--size=1k"},
                                         std::vector<std::string>{"--align", "--mkdir", "--link=logs/current",
                                                                  "--whole-lines", "--size=1k"}),
                         [](const testing::TestParamInfo<std::vector<std::string>> &p) {
                             std::string name;
                             // Takes what stands between the two dashes and the equals sign:
                             // "--link=logs/current" has its sign at 6, and four letters from 2
                             // give "link". Without a sign find returns npos, the count stays
                             // huge, and substr takes the rest of the word.
                             for (const std::string &arg : p.param)
                                 name += arg.substr(2, arg.find('=') - 2);
                             // Names of googletest parameters may hold only letters, digits and
                             // underscores and must differ within a suite, while "whole-lines"
                             // holds a dash; hence the detour through rowName.
                             return rowName(name);
                         });

// ---------------------------------------------------------------------------
// The command line: every error is one line naming the option, then where
// to look (the usage text lists no option), status 1, and nothing written.

struct ErrorCase {
    const char *name;
    std::vector<std::string> args;
    // The whole first line, with the program's name and without its newline. The test adds the
    // second line, which is the same for each error.
    std::string line; // before the usage text
};

class CommandLine : public testing::TestWithParam<ErrorCase> {};

TEST_P(CommandLine, OneLineThenWhereToLookAndStatusOne)
{
    const ErrorCase &c = GetParam();
    Sandbox box;
    // The input is not empty: a program that started to log before it had checked its options
    // would leave a file, which the last check would find.
    Result r = run(box, {.args = c.args}, "data\n");
    EXPECT_EQ(r.status, 1);
    // The whole of stderr is compared, so a second message or the usage text printed by mistake
    // fails too.
    EXPECT_EQ(r.err, c.line + "\nTry 'logcycle --help' for more information.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(box.files().empty());
}

// The end that the messages about a malformed number share, kept in one place; the rows for a zero
// and for a number too large have their own reason in its stead.
const std::string Digits = "(digits, then at most one of k, M, G)";

// The limits are exact: 9223372036854775808 is 2^63, and 8589934592G is 2^33 times 2^30, again
// 2^63, which fits before scaling and not after. Options are checked from left to right and before
// the positional arguments are counted, so --size=0 alone reports the size and not the usage.
// "--link t.%Y 60" swallows the template as its value; one argument is left, and the message names
// the option that took it. A word with two dashes after the period is refused and not taken for a
// locale.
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
        ErrorCase{"mode not octal",
                  {"--mode=0648", "logs/x", "60"},
                  "logcycle: --mode: malformed value '0648' (octal digits, at most 7777)"},
        ErrorCase{"mode past 7777",
                  {"--mode=17777", "logs/x", "60"},
                  "logcycle: --mode: malformed value '17777' (octal digits, at most 7777)"},
        ErrorCase{"mode empty",
                  {"--mode=", "logs/x", "60"},
                  "logcycle: --mode: malformed value '' (octal digits, at most 7777)"},
        ErrorCase{"empty group", {"--group=", "logs/x", "60"}, "logcycle: --group: malformed value '' (an empty name)"},
        ErrorCase{
            "empty stats file", {"--stats=", "logs/x", "60"}, "logcycle: --stats: malformed value '' (an empty name)"},
        ErrorCase{"an option of a later issue is checked too",
                  {"--keep=x", "logs/x", "60"},
                  "logcycle: --keep: malformed value 'x' " + Digits},
        ErrorCase{"an option after the period is refused, not taken for the locale",
                  {"logs/x", "60", "--keep=1"},
                  "logcycle: --keep=1: options come before the template"},
        ErrorCase{"an option after the period is refused even when it is none",
                  {"logs/x", "60", "--size=0"},
                  "logcycle: --size=0: options come before the template"},
        ErrorCase{"an option after -- and the period is refused too",
                  {"--", "logs/x", "60", "--align"},
                  "logcycle: --align: options come before the template"},
        ErrorCase{"a missing value that swallows the template names the option",
                  {"--link", "t.%Y", "60"},
                  "logcycle: --link: took 't.%Y' as its value, and too few arguments are left after it"},
        ErrorCase{"a missing value that swallows both names the option",
                  {"--align", "--on-retire", "gzip \"$1\""},
                  "logcycle: --on-retire: took 'gzip \"$1\"' as its value, and too few arguments are left after it"},
        ErrorCase{"buffer without retry does nothing, so it is refused",
                  {"--buffer=1M", "logs/x", "60"},
                  "logcycle: --buffer: needs --retry"},
        ErrorCase{"buffer after the retry it needs is checked as well",
                  {"--buffer=0", "--retry", "logs/x", "60"},
                  "logcycle: --buffer: malformed value '0' (not greater than 0)"}),
    ByName());

// What is not an option error: the positional arguments as they always were.
struct PlainCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    // The single word "usage" stands for the whole usage text; anything else is compared as it is.
    // An empty string demands that nothing is written to stderr.
    std::string err;
    // Empty for the rows that end with an error: the input is sent in each case, so the comparison
    // also shows that none of it was stored.
    Files expected;
};

class Positional : public testing::TestWithParam<PlainCase> {};

TEST_P(Positional, ReadAsBeforeOnceTheOptionsEnd)
{
    const PlainCase &c = GetParam();
    Sandbox box;
    Result r = run(box, {.args = c.args}, "a\n");
    EXPECT_EQ(r.status, c.status);
    // The usage text begins with the path the program was called by, which is known only when the
    // test runs. It is therefore built here from LOGCYCLE and not written into the table.
    EXPECT_EQ(r.err, c.err == "usage" ? usageText(fromEnv("LOGCYCLE")) : c.err);
    EXPECT_EQ(box.files(), c.expected);
}

// The place of a word decides how it is read. "-5" and "--size=1" in the period's place are read
// as numbers that are not greater than 0, which gives status 6 and not an option error. A period
// is read up to its first character that is no digit, so "24h" is 24 seconds; that is accepted
// with status 3, but told. The largest sizes mirror the errors above: 2^63-1 itself, and
// 8589934591G, which is 2^30 below 2^63.
INSTANTIATE_TEST_SUITE_P(
    Table, Positional,
    testing::Values(
        PlainCase{"a negative period after the template", {"logs/x", "-5"}, 6, "Rotation time must be > 0\n", {}},
        PlainCase{"a dash after the period is the locale", {"logs/x", "60", "-x"}, 3, "", {{"x", "a\n"}}},
        PlainCase{"buffer with retry is accepted", {"--retry", "--buffer=1M", "logs/x", "60"}, 3, "", {{"x", "a\n"}}},
        PlainCase{
            "a wrong count after an option with a value gives the usage text", {"--size=10", "logs/x"}, 1, "usage", {}},
        PlainCase{"an option after the template is the period",
                  {"logs/x", "--size=1", "C"},
                  6,
                  "Rotation time must be > 0\n",
                  {}},
        PlainCase{"a period with a unit is its number, and told",
                  {"logs/x", "1d"},
                  3,
                  "logcycle: period '1d' read as 1 second\n",
                  {{"x", "a\n"}}},
        PlainCase{"a period of hours is its number of seconds, and told",
                  {"logs/x", "24h"},
                  3,
                  "logcycle: period '24h' read as 24 seconds\n",
                  {{"x", "a\n"}}},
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
    // A private LOCPATH lets the test choose the locale's name freely. The entry "-x" is a link to
    // the German locale, so only a program that hands the word on unchanged finds it; if the
    // locale were not set, the day would be named in English.
    std::string locales = box.dir() + "/locales";
    ASSERT_EQ(mkdir(locales.c_str(), 0755), 0);
    ASSERT_EQ(symlink((localeDir() + "/de_DE.utf8").c_str(), (locales + "/-x").c_str()), 0);
    // T0 is a Friday in March 2026, hence "Freitag" below.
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
    // Each row pairs a command line with the file it must create. After the first "--" a second
    // one is an ordinary template, and a single dash is a name and not an option, with or without
    // options before it.
    for (const auto &[args, name] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{{{"--", "-odd.%Y", "60"}, "-odd.2026"},
                                                                       {{"-", "60"}, "-"},
                                                                       {{"--align", "-", "60"}, "-"},
                                                                       {{"--", "--", "60"}, "--"}}) {
        Sandbox box;
        Result r = run(box, {.args = args}, "a\n");
        EXPECT_EQ(r.status, 3) << name;
        EXPECT_EQ(r.err, "") << name;
        // Read from the sandbox itself and not through files(), which looks below logs/: these
        // templates have no directory in front, as a leading logs/ would take away the dash that
        // is being tested.
        EXPECT_EQ(readFile(box.dir() + "/" + name), "a\n") << name;
    }
}

TEST(Help, ListsEveryOptionOnStandardOutputWithStatusZero)
{
    Sandbox box;
    for (const char *asked : {"--help", "-h"}) {
        // The request for help stands between a valid option and an unknown one. It has to win as
        // soon as it is reached, so --bogus is not reported and the missing template does not
        // matter.
        Result r = run(box, {.args = {"--align", asked, "--bogus"}});
        EXPECT_EQ(r.status, 0) << asked;
        EXPECT_EQ(r.err, "") << asked;
        // rfind with position 0 can match only at the start, which makes it a test for a prefix.
        // The text has to be on standard output, where it can be piped to a pager, and its first
        // line has to name the program as it was called.
        EXPECT_EQ(r.out.rfind("Usage: " + fromEnv("LOGCYCLE") +
                                  " [OPTION]... <logfile template> <rotation time in seconds> [locale]\n",
                              0),
                  0U)
            << r.out;
        for (const char *option :
             {"--align", "--mkdir", "--link=NAME", "--whole-lines", "--size=N", "--keep=N", "--max-age=N",
              "--max-total=N", "--on-retire=CMD", "--retry", "--buffer=N", "--reopen", "--syslog", "--pipe-size=N",
              "--latency=MS", "-h, --help", "-V, --version"})
            EXPECT_NE(r.out.find("\n  " + std::string(option) + " "), std::string::npos) << option;
        // Below the usage line, which holds the program's path.
        size_t at = r.out.find('\n') + 1;
        // Walks the text line by line, each from just after the last newline, so the width
        // measured leaves the newline out. 80 itself is still allowed.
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
        // PROJECT_VERSION comes from the build, so the number is kept in one place and the test
        // does not have to be edited for a release. Equality with the whole output also rules out
        // a second line.
        EXPECT_EQ(r.out, std::string("logcycle ") + PROJECT_VERSION + "\n");
        EXPECT_EQ(r.err, "");
    }
}

// ---------------------------------------------------------------------------
// --help and the man page's OPTIONS say the same of every option.

struct HelpLine {
    // Kept with its value and its short form, because the man page has to show the entry in just
    // this spelling.
    std::string left; // "--size=N", "-h, --help"
    std::string text;
};

// Asks the program itself and not its source, so the comparison below is with what a user sees.
std::vector<HelpLine> helpLines()
{
    Sandbox box;
    Result r = run(box, {.args = {"--help"}});
    std::vector<HelpLine> lines;
    // An entry is a line with exactly two blanks before its dash; lines that carry on a
    // description are indented further and do not match. The first group takes "--size=N" or, with
    // the optional part, "-h, --help"; the second takes the text after the blanks. It stops before
    // the newline and leaves it for the next match, which has to begin with one; if it were
    // consumed, every second entry would be skipped.
    std::regex line(R"(\n  (-[^\s,]*(?:, --\S+)?) +([^\n]+))");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it)
        lines.push_back({(*it)[1], (*it)[2]});
    return lines;
}

// Lower case, one blank between words: prose wraps and capitalises freely.
std::string flat(const std::string &text)
{
    // Makes wrapped prose comparable: "Keep  N\n   files" becomes "keep n files". Blanks at the
    // start are dropped and a run of them becomes one. The casts are needed because isspace and
    // tolower are undefined for a negative char, which bytes of UTF-8 can be.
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

TEST(Docs, HelpAndManPageNameEveryOptionAlike)
{
    std::vector<HelpLine> help = helpLines();
    // Guards the pattern in helpLines: if it matched fewer lines, the loop below would pass
    // without having looked at them. Whoever adds an option to --help has to raise this number.
    ASSERT_EQ(help.size(), 23U);

    // The wide page keeps an entry from being wrapped in the middle of its name. `col -b` takes
    // out the backspaces man uses for bold and underlined text, and -x turns tabs into blanks;
    // both would break the searches below.
    Shell man = shell("MANWIDTH=200 man -l " + shellWord(std::string(SOURCE_DIR) + "/doc/logcycle.1") + " | col -bx");
    ASSERT_EQ(man.status, 0) << man.output;
    size_t from = man.output.find("\nOPTIONS\n");
    ASSERT_NE(from, std::string::npos) << "the man page has no OPTIONS section";
    std::smatch next;
    // 9 is the length of the heading with its newline on either side. The text then starts at the
    // section's first line.
    std::string rest = man.output.substr(from + 9);
    // The section ends at the next heading, a line of capitals and blanks that starts in the first
    // column; without one it runs to the end of the page. The bound matters because options are
    // also mentioned in other sections, and a mention there must not pass for an entry.
    std::string options =
        std::regex_search(rest, next, std::regex("\n[A-Z][A-Z ]+\n")) ? rest.substr(0, next.position()) : rest;
    std::string flatOptions = flat(options);

    for (const HelpLine &h : help) {
        // An entry in the rendered page is indented by seven blanks. The 8 below is those and the
        // newline; it leads to the character after the name, which has to be white space, so that
        // "--size=N" is not found in a longer word.
        size_t entry = options.find("\n       " + h.left);
        EXPECT_TRUE(entry != std::string::npos &&
                    std::isspace(static_cast<unsigned char>(options[entry + 8 + h.left.size()])))
            << h.left << " is not an entry of the man page's OPTIONS";
        // The page may say more about an option, but the sentence of --help has to be in it word
        // for word. The search covers the flattened section as a whole, so it is free of line
        // breaks and capitals.
        EXPECT_NE(flatOptions.find(flat(h.text)), std::string::npos)
            << "the man page does not say of " << h.left << ": " << h.text;
    }
}

// ---------------------------------------------------------------------------
// The man page's examples for the options are the files in doc/examples: run
// through /bin/sh as a web server runs them, with the sandbox's paths.

struct ExampleCase {
    const char *name;
    const char *file;                                       // below doc/examples
    // Pairs of text to find and its replacement, for what cannot be tested as the example writes
    // it: a cap of 1G is lowered to 8 bytes, and a directory for metrics becomes the working
    // directory.
    std::vector<std::pair<std::string, std::string>> edits; // besides the paths
    std::vector<Step> steps;
    Files expected;
    Links links = {};
    // -1 cannot be a mode and so means that the row makes no claim; 0 could be one.
    int mode = -1;               // every file's, where given
    const char *group = nullptr; // every file's, where given
};

// Each logger command of the example, as the server's shell gets it.
std::vector<std::string> loggerCommands(const std::string &example)
{
    // An example can hold several loggers, such as one for access and one for errors. They are
    // returned in the order of the file, on which the test relies when it takes the first.
    std::vector<std::string> commands;
    // The server's string: \" and \\ stand for " and \.
    std::regex piped(R"re("\|\s*((?:[^"\\]|\\.)*logcycle(?:[^"\\]|\\.)*)")re");
    // A match is a quoted string that begins with a pipe sign and has logcycle somewhere in it.
    // Within it a backslash takes the next character along, so an escaped quote does not end the
    // string early.
    for (std::sregex_iterator it(example.begin(), example.end(), piped), end; it != end; ++it) {
        std::string quoted = (*it)[1], command;
        for (size_t i = 0; i < quoted.size(); i++) {
            if (quoted[i] == '\\' && i + 1 < quoted.size())
                i++;
            command += quoted[i];
        }
        commands.push_back(command);
    }
    return commands;
}

void replaceAll(std::string &text, const std::string &from, const std::string &to)
{
    // The search goes on after the inserted text. A replacement that contains what it replaces,
    // such as a sandbox path with the same directory in it, is therefore not replaced again, and
    // the loop ends. `from` must not be empty, since an empty string is found at each position.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Its rows run the example files themselves, so an example that is changed for the reader's sake
// is tested in its new form without a change here, as long as the expected files still hold.
class Example : public testing::TestWithParam<ExampleCase> {};

TEST_P(Example, DoesWhatTheManPageSays)
{
    const ExampleCase &c = GetParam();
    std::string text = source("doc/examples/" + std::string(c.file));
    // The example exists twice, as a file and in the man page. manPageLacks gives an empty string
    // when the page holds it; without this check the test would prove only the file.
    ASSERT_EQ(manPageLacks(text), "") << c.file << " is not in the man page as it is";
    std::vector<std::string> commands = loggerCommands(text);
    ASSERT_FALSE(commands.empty()) << c.file;
    std::string access = commands.front();
    ASSERT_NE(access.find("access"), std::string::npos) << "the first logger is the access log's";

    Sandbox box;
    // The paths are quoted for the shell, since the whole command is handed to /bin/sh. For the
    // logs only the directory is quoted and the slash follows outside, so that the template after
    // it keeps the quoting the example gives it.
    replaceAll(access, "/usr/bin/logcycle", shellWord(fromEnv("LOGCYCLE")));
    replaceAll(access, "/var/log/www/", shellWord(box.logs()) + "/");
    // Each edit has to find its text. An example that changed would otherwise run unedited, with a
    // cap of 1G for instance, and fail much later with files that explain nothing. With "--size=8"
    // the row for the cap gets "aaa\nbbb\n", 8 bytes, in the first file and "ccc\n" in .1.
    for (const auto &[from, to] : c.edits) {
        ASSERT_NE(access.find(from), std::string::npos) << "the example no longer holds " << from;
        replaceAll(access, from, to);
    }
    // The clock is set before the program starts, so that nothing it reads at start-up belongs to
    // another time than the first step.
    if (!c.steps.empty())
        box.setClock(c.steps.front().at);
    // The example's command is the script of the shell and "sh" its $0; what the harness adds
    // after them become positional parameters, which the script does not use. The zone is set so
    // that the expected names and the day's change do not depend on the machine.
    Child child(box, {.env = {Berlin}, .wrapper = {"/bin/sh", "-c", access, "sh"}});
    // Settled, not landed: a file compressed meanwhile changes the bytes on disk.
    for (const Step &step : c.steps) {
        // Expected names follow local time. In the hourly example T0 + 3599 is 13:59:59, so "b-"
        // opens nothing new; at 14:00 its rest "c\n" still goes to the file of 13 and "d\n" opens
        // that of 14.
        box.setClock(step.at);
        child.sendAndSettle(step.data);
    }
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3) << r.err;
    // Commands the example runs itself, a compressor for instance, share this stderr. Nothing may
    // come from them either, even if the logs turn out right.
    EXPECT_EQ(r.err, "");
    // A compressed file by what it holds.
    Files files = box.files();
    // The compressed bytes depend on the compressor and can carry a time, so they cannot stand in
    // a table. Unpacking also shows that the file is complete.
    for (auto &[name, content] : files)
        if (name.ends_with(".gz"))
            content = shell("gzip -dc " + box.logs() + "/" + name).output;
    EXPECT_EQ(files, c.expected);
    expectLinks(box, c.links);
    // Each file is looked at, the compressed ones too: a compressor writes a new file, and that
    // one has to end up with the mode and group of the log it replaces.
    for (const auto &[name, content] : files) {
        struct stat st;
        ASSERT_EQ(stat((box.logs() + "/" + name).c_str(), &st), 0);
        if (c.mode >= 0) {
            // The mask drops the file type and keeps setuid, setgid and sticky with the permission
            // bits, so an unexpected one of those fails as well.
            EXPECT_EQ(st.st_mode & 07777, static_cast<unsigned>(c.mode)) << name;
        }
        if (c.group) {
            // Groups are compared by number, as stat gives it; the number of a named group differs
            // between systems and is looked up when the test runs.
            EXPECT_EQ(st.st_gid, getgrnam(c.group)->gr_gid) << name;
        }
    }
}

// A server's block that does it all: a day's file compressed once the next
// day's opens, the link at the open one, 0640 with group adm, the metrics
// beside (the collector's directory is the sandbox).
ExampleCase allInOne(const char *name, const char *file)
{
    // The values follow the order of ExampleCase's fields: name, file, edits, steps, files, links,
    // mode and group. The one edit removes the collector's directory, which leaves a relative name
    // and so puts the metrics into the working directory, outside logs/ and so outside the files
    // compared. 1772838000 is midnight in Berlin: the record sent then opens the file of the 7th,
    // and that of the 6th is compressed.
    return {name,
            file,
            {{"/var/lib/prometheus/node-exporter/", ""}},
            {{T0, "a\n"}, {1772838000, "b\n"}},
            {{"access.20260306.gz", "a\n"}, {"access.20260307", "b\n"}},
            {{"current-access", "access.20260307"}},
            0640,
            "adm"};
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
        allInOne("lighttpd on Debian, all in one", "lighttpd-debian.conf"),
        allInOne("h2o on Debian, all in one", "h2o-debian.conf"),
        ExampleCase{"daily with a size cap",
                    "lighttpd-capped.conf",
                    {{"--size=1G", "--size=8"}},
                    {{T0, "aaa\nbbb\nccc\n"}, {1772838000, "ddd\n"}},
                    {{"access.20260306", "aaa\nbbb\n"}, {"access.20260306.1", "ccc\n"}, {"access.20260307", "ddd\n"}}}),
    ByName());

} // namespace
