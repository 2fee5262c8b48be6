// SPDX-License-Identifier: BSD-2-Clause
// Black-box tests: the real binary, real pipes, real files, a fake clock.
#include "harness.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace harness;

namespace {

using harness::PrintTo;

// Twelve hours after T0: the midnight rows below name a chunk at T0 20260306-120000 and a chunk at
// this moment 20260307-000000.
constexpr long long MidnightUtc = 1772841600; // 2026-03-07 00:00:00 UTC
// The rule is spelt out in POSIX form, so no zone file has to be read. The sign runs against the
// usual one: CET-1 is one hour east of UTC. Summer time lasts from the last Sunday of March to the
// last Sunday of October, when it ends at 03:00 local time.
constexpr const char *Berlin = "TZ=CET-1CEST,M3.5.0,M10.5.0/3";

// ---------------------------------------------------------------------------
// The command line: counts and periods that stop the program at start-up.

struct ArgCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    bool usage; // else the period message
};

class Arguments : public testing::TestWithParam<ArgCase> {};

// The arguments must be judged before standard input matters: a run that is refused leaves the
// logs directory empty although data is offered to it.
TEST_P(Arguments, RefusedWithExactMessageAndNoFile)
{
    const ArgCase &c = GetParam();
    Sandbox box;
    // The input is not empty on purpose. Without data no log would be made even by a program that
    // accepted the arguments, and the check for no files would prove nothing.
    Result r = run(box, {.args = c.args}, "data\n");
    EXPECT_EQ(r.status, c.status);
    // The usage text depends on the name the program was started by, so it is built from the same
    // path that the harness takes from LOGCYCLE.
    EXPECT_EQ(r.err, c.usage ? usageText(fromEnv("LOGCYCLE")) : "Rotation time must be > 0\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(box.files().empty());
}

// Two or three arguments are the right count. The row with five has a period of 0 as well and
// still expects status 1 with the usage text, which pins the order of the two checks. The rows
// with huge negative numbers make sure that a value too small for an integer is refused as
// negative instead of wrapping round to a usable period. Leading blanks are allowed, so "  -1" is
// refused for its sign, not for its spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, Arguments,
    testing::Values(ArgCase{"no arguments", {}, 1, true}, ArgCase{"template only", {"logs/x"}, 1, true},
                    ArgCase{"four arguments", {"logs/x", "60", "C", "extra"}, 1, true},
                    ArgCase{"count checked before period", {"logs/x", "0", "C", "extra", "more"}, 1, true},
                    ArgCase{"period zero", {"logs/x", "0"}, 6, false},
                    ArgCase{"period letters", {"logs/x", "abc"}, 6, false},
                    ArgCase{"period empty", {"logs/x", ""}, 6, false},
                    ArgCase{"period negative", {"logs/x", "-60"}, 6, false},
                    ArgCase{"period blanks then negative", {"logs/x", "  -1"}, 6, false},
                    ArgCase{"period below any integer", {"logs/x", "-99999999999999999999999"}, 6, false},
                    ArgCase{"period most negative", {"logs/x", "-9223372036854775808"}, 6, false},
                    ArgCase{"period zero with locale", {"logs/x", "0", "de_DE.UTF-8"}, 6, false},
                    // Only a blank or a tab may come before the number.
                    ArgCase{"period after a newline", {"logs/x", "\n60"}, 6, false},
                    ArgCase{"period after a carriage return", {"logs/x", "\r60"}, 6, false},
                    ArgCase{"period after a vertical tab", {"logs/x", "\v60"}, 6, false},
                    ArgCase{"period after a form feed", {"logs/x", "\f60"}, 6, false}),
    ByName());

// Linux hands an empty argument vector over as a single empty name.
TEST(Arguments, EmptyArgumentVectorStillGivesUsage)
{
    Sandbox box;
    Result r = run(box, {.noArgv = true});
    EXPECT_EQ(r.status, 1);
    // With no argument vector there is no name to print, so the usage text is expected with an
    // empty one; the program must get this far without relying on a first argument.
    EXPECT_EQ(r.err, usageText(""));
}

// ---------------------------------------------------------------------------
// Scenarios: chunks sent at moments of a fake clock, and the files they make.

class Scenarios : public testing::TestWithParam<Scenario> {};

// The Naming, Periods, Rotation, Locale and Faults tables all run through this one body. A row
// lists steps, which are moments of the fake clock with the chunk sent at each, and the files
// expected at the end; a change to how steps are played therefore touches all five tables.
TEST_P(Scenarios, FilesHoldWhatWasSent)
{
    Sandbox box;
    play(box, GetParam());
}

// Builds one row for each spelling of a 60-second period. The chunks are the same in all of them,
// so a spelling read as another number shows in the file names.
std::vector<Scenario> periodSpellings()
{
    std::vector<Scenario> rows;
    // Text after the digits is read past, and told.
    const std::tuple<const char *, const char *, const char *> spellings[] = {
        {"period plain", "60", ""},
        {"period with trailing letters", "60abc", "logcycle: period '60abc' read as 60 seconds\n"},
        {"period after blanks", "  60", ""},
        {"period after a tab with plus", "\t+60", ""},
        {"period with plus", "+60", ""}};
    // The first chunk opens 120030 at T0 + 30, and the period ends at T0 + 90. The chunk at T0 +
    // 89 still joins it, the one at T0 + 90 opens 120130. A period read as 59 or 61 would move b
    // or c into the other file.
    for (const auto &[name, period, err] : spellings)
        rows.push_back({.name = name,
                        .args = {"logs/%H%M%S", period},
                        .steps = {{T0 + 30, "a"}, {T0 + 89, "b"}, {T0 + 90, "c"}},
                        .expected = {{"120030", "ab"}, {"120130", "c"}},
                        .err = err});
    return rows;
}

// Bytes that do not repeat within a short write, so a write that starts the
// chunk over instead of going on shows in the file.
std::string distinct(size_t n)
{
    // The byte at place i is i % 251, so the sequence starts again only after 251 bytes. If a
    // write stored 7 bytes and the next one began the chunk anew, the file would hold 0 at place 7
    // where 7 is due.
    std::string text;
    for (size_t i = 0; i < n; i++)
        text += static_cast<char>(i % 251);
    return text;
}

// Long enough to need many short writes: at 7 bytes a write, 142 of them store 994 bytes and one
// more stores the last 6.
const std::string Distinct = distinct(1000);

// A template without a conversion gives the same name at each opening, so the log must be opened
// for appending: the chunks at T0, after the period and at midnight end up as "123" in one file.
// The row with no steps shows that a log is opened for data, not at start-up. In the row for an
// existing file the empty braces stand for the environment, and the last field is what the file
// holds beforehand.
INSTANTIATE_TEST_SUITE_P(Naming, Scenarios,
                         testing::Values(Scenario{"date in name",
                                                  {"logs/access.%Y%m%d", "86400"},
                                                  {{T0, "a\n"}},
                                                  {{"access.20260306", "a\n"}}},
                                         Scenario{"percent", {"logs/a%%b", "60"}, {{T0, "x"}}, {{"a%b", "x"}}},
                                         Scenario{"no conversion reopens one file",
                                                  {"logs/plain", "60"},
                                                  {{T0, "1"}, {T0 + 61, "2"}, {MidnightUtc, "3"}},
                                                  {{"plain", "123"}}},
                                         Scenario{"existing file appended",
                                                  {"logs/plain", "60"},
                                                  {{T0, "new\n"}},
                                                  {{"plain", "old\nnew\n"}},
                                                  {},
                                                  {{"plain", "old\n"}}},
                                         Scenario{"empty input makes no file", {"logs/x", "60"}, {}, {}}),
                         ByName());

INSTANTIATE_TEST_SUITE_P(Periods, Scenarios, testing::ValuesIn(periodSpellings()), ByName());

// A log ends when its period, counted from its opening, is over, or when the local day differs
// from the one it was opened on, even backwards: 000010 on the 7th gives way to 235950 on the 6th.
// Otherwise a clock set back keeps the old end, so T0 + 59 still joins and T0 + 60 does not. At
// 1792890000 Berlin's clock goes from 02:59:59 back to 02:00:00 on the same day, so nothing
// rotates. The rows for endless periods put their late chunk at noon on the 6th of a month, T0's
// own day and hour, to keep the day from ending the log.
INSTANTIATE_TEST_SUITE_P(
    Rotation, Scenarios,
    testing::Values(Scenario{"counted from each opening",
                             {"logs/%H%M%S", "60"},
                             {{T0 + 30, "a"}, {T0 + 89, "b"}, {T0 + 90, "c"}, {T0 + 149, "d"}, {T0 + 150, "e"}},
                             {{"120030", "ab"}, {"120130", "cd"}, {"120230", "e"}}},
                    Scenario{"idle longer than the period",
                             {"logs/%H%M%S", "60"},
                             {{T0, "a"}, {T0 + 1000, "b"}},
                             {{"120000", "a"}, {"121640", "b"}}},
                    Scenario{"local midnight in UTC",
                             {"logs/%Y%m%d-%H%M%S", "86400"},
                             {{T0, "a"}, {MidnightUtc - 1, "b"}, {MidnightUtc, "c"}},
                             {{"20260306-120000", "ab"}, {"20260307-000000", "c"}}},
                    Scenario{"local midnight five hours east",
                             {"logs/%Y%m%d-%H%M%S", "86400"},
                             {{MidnightUtc - 5 * 3600 - 1, "a"}, {MidnightUtc - 5 * 3600, "b"}},
                             {{"20260306-235959", "a"}, {"20260307-000000", "b"}},
                             {"TZ=XXX-5"}},
                    Scenario{"local midnight with daylight rules",
                             {"logs/%Y%m%d-%H%M%S", "86400"},
                             {{1772751599, "a"}, {1772751600, "b"}},
                             {{"20260305-235959", "a"}, {"20260306-000000", "b"}},
                             {Berlin}},
                    Scenario{"fall-back hour is not a new day",
                             {"logs/%Y%m%d-%H%M%S", "7200"},
                             {{1792889999, "a"}, {1792890000, "b"}},
                             {{"20261025-025959", "ab"}},
                             {Berlin}},
                    Scenario{"same day of the month next month",
                             {"logs/%Y%m%d", "10000000"},
                             {{T0, "a"}, {1775476800, "b"}},
                             {{"20260306", "ab"}}},
                    Scenario{"clock set back holds the period",
                             {"logs/%H%M%S", "60"},
                             {{T0, "a"}, {T0 - 3600, "b"}, {T0 + 59, "c"}, {T0 + 60, "d"}},
                             {{"120000", "abc"}, {"120100", "d"}}},
                    Scenario{"clock set back over midnight",
                             {"logs/%Y%m%d-%H%M%S", "86400"},
                             {{MidnightUtc + 10, "a"}, {MidnightUtc - 10, "b"}},
                             {{"20260307-000010", "a"}, {"20260306-235950", "b"}}},
                    Scenario{"period of one second",
                             {"logs/%H%M%S", "1"},
                             {{T0, "a"}, {T0, "b"}, {T0 + 1, "c"}},
                             {{"120000", "ab"}, {"120001", "c"}}},
                    Scenario{"largest period does not overflow the end",
                             {"logs/%Y", "9223372036854775807"},
                             {{T0, "a"}, {253376337600, "b"}},
                             {{"2026", "ab"}}},
                    Scenario{"INT_MAX period outlasts ten years",
                             {"logs/%Y", "2147483647"},
                             {{T0, "a"}, {2088417600, "b"}},
                             {{"2026", "ab"}}},
                    Scenario{"period one past the largest integer never ends",
                             {"logs/%Y", "9223372036854775808"},
                             {{T0, "a"}, {253376337600, "b"}},
                             {{"2026", "ab"}}},
                    Scenario{"period ten times the largest integer never ends",
                             {"logs/%Y", "92233720368547758070"},
                             {{T0, "a"}, {253376337600, "b"}},
                             {{"2026", "ab"}}},
                    Scenario{"period beyond any integer never ends",
                             {"logs/%Y", "99999999999999999999999999"},
                             {{T0, "a"}, {253376337600, "b"}},
                             {{"2026", "ab"}}},
                    // Periods that a 32-bit time cannot hold: cut instead of
                    // saturated, they would rotate at every chunk.
                    Scenario{"period 3000000000 saturates",
                             {"logs/%H%M%S", "3000000000"},
                             {{T0, "a"}, {T0 + 1, "b"}, {T0 + 3600, "c"}},
                             {{"120000", "abc"}}},
                    Scenario{"period 4294967296 saturates",
                             {"logs/%H%M%S", "4294967296"},
                             {{T0, "a"}, {T0 + 1, "b"}, {T0 + 3600, "c"}},
                             {{"120000", "abc"}}},
                    Scenario{"largest period saturates",
                             {"logs/%H%M%S", "9223372036854775807"},
                             {{T0, "a"}, {T0 + 1, "b"}, {T0 + 3600, "c"}},
                             {{"120000", "abc"}}}),
    ByName());

// T0 is a Friday in March, so the weekday and month in the name tell which locale was in force.
// The last two rows set LC_ALL to German although they expect English names: a program that fell
// back on the environment after an unknown locale, or without a locale argument, would give itself
// away. The a-umlaut is written as its two UTF-8 bytes because file names are compared as bytes.
INSTANTIATE_TEST_SUITE_P(Locale, Scenarios,
                         testing::Values(Scenario{"locale given",
                                                  {"logs/%A-%B", "60", "de_DE.UTF-8"},
                                                  {{T0, "a"}},
                                                  {{"Freitag-M\xC3\xA4rz", "a"}},
                                                  {"LOCPATH=" + localeDir()}},
                                         Scenario{"empty locale takes the environment",
                                                  {"logs/%A-%B", "60", ""},
                                                  {{T0, "a"}},
                                                  {{"Freitag-M\xC3\xA4rz", "a"}},
                                                  {"LOCPATH=" + localeDir(), "LC_ALL=de_DE.UTF-8"}},
                                         Scenario{"unknown locale keeps the default",
                                                  {"logs/%A-%B", "60", "xx_XX.nowhere"},
                                                  {{T0, "a"}},
                                                  {{"Friday-March", "a"}},
                                                  {"LOCPATH=" + localeDir(), "LC_ALL=de_DE.UTF-8"}},
                                         Scenario{"no locale argument ignores the environment",
                                                  {"logs/%A-%B", "60"},
                                                  {{T0, "a"}},
                                                  {{"Friday-March", "a"}},
                                                  {"LOCPATH=" + localeDir(), "LC_ALL=de_DE.UTF-8"}}),
                         ByName());

// The rows with FAULT_READ_FAIL expect a new log at T0 + 5 although the period is 3600 seconds,
// and an empty 120005 when the input ends there, so the new log does not wait for a chunk. The
// times -1 and 0 are real moments and must not be taken for "no time yet". In the row with the
// unconvertible time, b joins the open log and so does c at T0 + 1, so the odd time has not moved
// the period's end. Failed closes are reported for the two logs that are rotated away, not for the
// last one.
INSTANTIATE_TEST_SUITE_P(Faults, Scenarios,
                         testing::Values(Scenario{.name = "interrupted read retires the log",
                                                  .args = {"logs/%H%M%S", "3600"},
                                                  .steps = {{T0, "a"}, {T0 + 5, "b"}},
                                                  .expected = {{"120000", "a"}, {"120005", "b"}},
                                                  .env = {"FAULT_READ_FAIL=2:4"},
                                                  .shim = true},
                                         // The read fails as the input ends: no chunk follows it.
                                         Scenario{.name = "interrupted read opens the next log at once",
                                                  .args = {"logs/%H%M%S", "3600"},
                                                  .steps = {{T0, "a"}, {T0 + 5, ""}},
                                                  .expected = {{"120000", "a"}, {"120005", ""}},
                                                  .env = {"FAULT_READ_FAIL=2:4"},
                                                  .shim = true},
                                         Scenario{.name = "short and interrupted writes store the whole chunk",
                                                  .args = {"logs/x", "60"},
                                                  .steps = {{T0, Distinct}, {T0 + 1, "tail"}},
                                                  .expected = {{"x", Distinct + "tail"}},
                                                  .env = {"FAULT_WRITE_MAX=7", "FAULT_WRITE_EINTR=1"},
                                                  .shim = true},
                                         Scenario{.name = "interrupted opens are retried",
                                                  .args = {"logs/%H%M%S", "1"},
                                                  .steps = {{T0, "a"}, {T0 + 1, "b"}},
                                                  .expected = {{"120000", "a"}, {"120001", "b"}},
                                                  .env = {"FAULT_OPEN_EINTR=3"},
                                                  .shim = true},
                                         Scenario{.name = "first chunk at time -1 is named from its own time",
                                                  .args = {"logs/f.%Y-%m-%d_%H%M%S", "60"},
                                                  .steps = {{T0, "a"}},
                                                  .expected = {{"f.1969-12-31_235959", "a"}},
                                                  .env = {"FAULT_TIME=-1"},
                                                  .shim = true},
                                         Scenario{.name = "first chunk at time 0 is named from its own time",
                                                  .args = {"logs/f.%Y%m%d-%H%M%S", "60"},
                                                  .steps = {{T0, "a"}},
                                                  .expected = {{"f.19700101-000000", "a"}},
                                                  .env = {"FAULT_TIME=0"},
                                                  .shim = true},
                                         // The shim's clock reads the sandbox's clock file.
                                         Scenario{.name = "time that does not convert keeps the open log's name",
                                                  .args = {"logs/%H%M%S", "60"},
                                                  .steps = {{T0, "a"}, {9223372036854775807, "b"}, {T0 + 1, "c"}},
                                                  .expected = {{"120000", "abc"}},
                                                  .env = {"FAULT_TIME_FILE=clock"},
                                                  .shim = true},
                                         Scenario{.name = "failed close is reported and the next log opens",
                                                  .args = {"logs/%H%M%S", "60"},
                                                  .steps = {{T0, "a"}, {T0 + 60, "b"}, {T0 + 120, "c"}},
                                                  .expected = {{"120000", "a"}, {"120100", "b"}, {"120200", "c"}},
                                                  .env = {"FAULT_CLOSE_FAIL=5"},
                                                  .err = "logs/120000: Input/output error\n"
                                                         "logs/120100: Input/output error\n",
                                                  .shim = true}),
                         ByName());

// ---------------------------------------------------------------------------
// Failures: exact status, exact message, and what was stored before.

struct FailCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    // Compared with the whole of standard error, so an extra line fails the row as surely as a
    // missing one.
    std::string err;
    Files expected;
    // The fields from here on have defaults, so most rows stop before them. Rows are filled by
    // position: to set the environment, a row must also spell out the input, the size limit and
    // the files made beforehand.
    Input input = Input::Pipe;
    // The largest size in bytes that a file may reach; -1 leaves it unlimited.
    long fileSizeLimit = -1;
    Files before = {};
    std::vector<std::string> env = {}; // a FAULT_ variable preloads the fault shim
};

class Failures : public testing::TestWithParam<FailCase> {};

// Each row must fail in its own way with its own status: 2 when no log can be named or opened, 4
// when the input cannot be read, 5 when a write fails. The files left behind are compared as well,
// because what was stored before the failure has to stay.
TEST_P(Failures, ExactStatusAndMessage)
{
    const FailCase &c = GetParam();
    Sandbox box;
    for (const auto &[name, content] : c.before)
        box.put(name, content);
    // No fake clock: it would open a descriptor of its own where input is closed.
    Options options{
        .args = c.args, .env = c.env, .input = c.input, .fileSizeLimit = c.fileSizeLimit, .fakeClock = false};
    // rfind with position 0 looks only at the start of the entry, so this is a test for a prefix.
    // A row that sets just LOCPATH runs without the shim.
    for (const std::string &entry : c.env)
        if (entry.rfind("FAULT_", 0) == 0)
            options.preload = FAULTSHIM;
    // The 150 bytes are chosen against the limit of 100 in the table: the first write can store
    // only 100 of them, and the attempt to store the remaining 50 brings the error.
    Result r = run(box, options, std::string(150, 'z'));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(box.files(), c.expected);
}

// The 5 characters of "logs/", 1014 letters and the 4 digits of the year make 1023, which together
// with the closing null fills 1024 bytes. The name is thus expanded and handed to the system,
// which refuses it because a single component is far longer than a file system allows.
const std::string Fits1023 = "logs/" + std::string(1014, 'n') + "%Y"; // expands to 1023
// One letter more than the name above, so the expansion with its closing null no longer fits.
// There is no expanded name to report, and the message shows the template with its %Y still in
// place.
const std::string Over1024 = "logs/" + std::string(1015, 'n') + "%Y"; // expands to 1024

// Messages name the expanded file once there is one: "logs/x%%" is reported as "logs/x%". When the
// expansion itself fails, for a time that does not convert or a name too long, the template is
// shown. The %p row guards a trap in strftime, which returns 0 both for an empty result and for
// one that does not fit; the empty result has to end in the error of opening an empty name, not in
// "File name too long". An empty name also leaves the message without a prefix.
INSTANTIATE_TEST_SUITE_P(
    Table, Failures,
    testing::Values(
        FailCase{"disk full", {"/dev/full", "60"}, 5, "/dev/full: No space left on device\n", {}},
        FailCase{"short write then failure",
                 {"logs/x", "60"},
                 5,
                 "logs/x: File too large\n",
                 {{"x", std::string(100, 'z')}},
                 Input::Pipe,
                 100},
        FailCase{"write failure names the expanded file",
                 {"logs/x%%", "60"},
                 5,
                 "logs/x%: File too large\n",
                 {{"x%", std::string(100, 'z')}},
                 Input::Pipe,
                 100},
        FailCase{"write that makes no progress",
                 {"logs/x", "60"},
                 5,
                 "logs/x: Input/output error\n",
                 {{"x", ""}},
                 Input::Pipe,
                 -1,
                 {},
                 {"FAULT_WRITE_ZERO=1"}},
        FailCase{"first time that does not convert",
                 {"logs/f.%Y", "60"},
                 2,
                 "logs/f.%Y: Value too large for defined data type\n",
                 {},
                 Input::Pipe,
                 -1,
                 {},
                 {"FAULT_TIME=9223372036854775807"}},
        FailCase{"missing directory", {"logs/none/x", "60"}, 2, "logs/none/x: No such file or directory\n", {}},
        FailCase{"path through a file",
                 {"logs/f/x", "60"},
                 2,
                 "logs/f/x: Not a directory\n",
                 {{"f", "f"}},
                 Input::Pipe,
                 -1,
                 {{"f", "f"}}},
        FailCase{"directory as the name", {"logs", "60"}, 2, "logs: Is a directory\n", {}},
        FailCase{"empty template", {"", "60"}, 2, "No such file or directory\n", {}},
        FailCase{"expansion of 1023 reaches the system",
                 {Fits1023, "60"},
                 2,
                 "logs/" + std::string(1014, 'n') + "2026: File name too long\n",
                 {},
                 Input::Pipe,
                 -1,
                 {},
                 {"FAULT_TIME_FILE=clock"}}, // the sandbox's clock, in 2026
        FailCase{"expansion past the name buffer", {Over1024, "60"}, 2, Over1024 + ": File name too long\n", {}},
        // German has no AM/PM strings.
        FailCase{"empty expansion is no name too long",
                 {"%p", "60", "de_DE.UTF-8"},
                 2,
                 "No such file or directory\n",
                 {},
                 Input::Pipe,
                 -1,
                 {},
                 {"LOCPATH=" + localeDir()}},
        FailCase{"directory as input", {"logs/x", "60"}, 4, "", {}, Input::Directory},
        FailCase{"input closed", {"logs/x", "60"}, 4, "", {}, Input::Closed}),
    ByName());

// ---------------------------------------------------------------------------
// SIGUSR1: status 0 at once, nothing printed, nothing that was read lost.

struct Disposition {
    const char *name;
    // The state of SIGUSR1 that the program finds when it starts. An ignored signal and a blocked
    // one both stay so across exec, so the program has to undo either by itself.
    Usr1 usr1;
};

class IdleSignal : public testing::TestWithParam<Disposition> {};

// The order of the waits matters. Before the handler is installed the signal would meet whatever
// state the parent left, and before the process is blocked in read it would not test the idle
// case. The input stays open, so nothing but the signal can end the program.
TEST_P(IdleSignal, EndsWaitingProcessWithStatusZero)
{
    Sandbox box;
    Child child(box, {.args = {"logs/x", "60"}, .usr1 = GetParam().usr1});
    child.waitHandlerInstalled();
    child.sendAndLand("before\n");
    child.waitBlockedInRead();
    kill(child.pid(), SIGUSR1);
    // The wait has a bound because a missed signal would leave the program reading for good.
    // Status 0 tells an end by signal from an end of input, which gives 3.
    Result r = child.wait(std::chrono::seconds(5));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.files(), (Files{{"x", "before\n"}}));
}

// Before any input nothing has waited with the signal let in: start-up
// itself must have unblocked it.
TEST_P(IdleSignal, BeforeAnyInputEndsWithStatusZeroAndNoFile)
{
    Sandbox box;
    Child child(box, {.args = {"logs/x", "60"}, .usr1 = GetParam().usr1});
    child.waitHandlerInstalled();
    // Here the first read is the one interrupted, so the program has no log open and must not
    // create one on its way out.
    child.waitBlockedInRead();
    kill(child.pid(), SIGUSR1);
    Result r = child.wait(std::chrono::seconds(5));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(box.files().empty());
}

INSTANTIATE_TEST_SUITE_P(Disposition, IdleSignal,
                         testing::Values(Disposition{"default", Usr1::Default}, Disposition{"blocked", Usr1::Blocked},
                                         Disposition{"ignored", Usr1::Ignored}),
                         ByName());

// SIGUSR1 at fixed points of the loop, raised by the fault shim: whatever was
// read is written whole, nothing more is read, and the status is 0.
struct StopCase {
    const char *name;
    // A point in the program's loop and the occurrence at which the shim raises the signal:
    // "before-read:2" lets the first read pass and strikes ahead of the second.
    const char *when;
    std::vector<std::string> landed; // sent, each waited for until stored
    // What must still be in the pipe when the program has gone. It is empty for the row that
    // closes the input.
    std::string pending;             // sent last, not waited for
    bool closeInput;
    Files expected;
    std::vector<std::string> faults = {};
};

class StopSignal : public testing::TestWithParam<StopCase> {};

TEST_P(StopSignal, WritesWhatItReadAndReadsNoMore)
{
    const StopCase &c = GetParam();
    Sandbox box;
    Options options{.args = {"logs/x", "60"}, .env = c.faults, .preload = FAULTSHIM};
    // The signal comes from within the program's own calls and not from kill, so it strikes at the
    // same point in each run and needs no waiting for a state.
    options.env.push_back(std::string("FAULT_USR1=") + c.when);
    Child child(box, options);
    for (const std::string &data : c.landed)
        child.sendAndLand(data);
    child.send(c.pending);
    if (c.closeInput)
        child.closeInput();
    Result r = child.wait(std::chrono::seconds(5));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.files(), c.expected);
    // Read back only after the program has ended, when it can no longer take anything. Finding the
    // pending data whole proves that no read followed the signal.
    EXPECT_EQ(child.drainInput(), c.pending);
}

// In "after-read:1" the signal falls between reading abc and storing it, yet abc must land while d
// stays in the pipe. In the last row it comes after the first 7 bytes of 1000, and the other 993
// must still be written: a single signal stops the reading, not the chunk in hand.
INSTANTIATE_TEST_SUITE_P(
    Table, StopSignal,
    testing::Values(StopCase{"at start-up, before the options are read", "start:1", {}, "a", false, {}},
                    StopCase{"before a read with data waiting", "before-read:2", {"a"}, "b", false, {{"x", "a"}}},
                    StopCase{"after the read that found the end", "after-read:2", {"a"}, "", true, {{"x", "a"}}},
                    StopCase{"after a read that brought data", "after-read:1", {"abc"}, "d", false, {{"x", "abc"}}},
                    StopCase{"within a chunk written in pieces",
                             "after-write:1",
                             {Distinct},
                             "d",
                             false,
                             {{"x", Distinct}},
                             {"FAULT_WRITE_MAX=7"}}),
    ByName());

// The log is a FIFO whose reader has stalled: a pipe of one page, which the
// chunk overfills, so the write blocks with the page stored.
struct StalledFifo {
    int reader = -1;
    // Create it before the program starts. The reading end has to be open by the time the program
    // opens the FIFO for writing, or that open would block instead of the write. O_NONBLOCK lets
    // this side open without a writer.
    explicit StalledFifo(const Sandbox &box)
    {
        std::string path = box.logs() + "/fifo";
        if (mkfifo(path.c_str(), 0644) == 0)
            reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // The kernel rounds the size up and returns what it set, so comparing with 4096 also
        // catches a system with larger pages, on which the byte counts below would not hold.
        if (reader < 0 || fcntl(reader, F_SETPIPE_SZ, 4096) != 4096)
            ADD_FAILURE() << "no FIFO of one page at " << path;
    }
    ~StalledFifo()
    {
        if (reader >= 0)
            close(reader);
    }
    // A copy would close the same descriptor a second time.
    StalledFifo(const StalledFifo &) = delete;
    StalledFifo &operator=(const StalledFifo &) = delete;
    int queued() const
    {
        // Starts at -1 so that a failed ioctl cannot pass for a count of bytes; the caller waits
        // for exactly 4096.
        int n = -1;
        ioctl(reader, FIONREAD, &n);
        return n;
    }
    // Everything until the writer has gone, read as it comes.
    std::string drain() const
    {
        std::string text;
        char chunk[4096];
        pollfd pfd = {reader, POLLIN, 0};
        // The loop ends in one of two ways: read returns 0 once the last writer has closed the
        // FIFO and its bytes are used up, or ten seconds pass with nothing to read. The caller
        // first waits until bytes are queued, so the writer already has the FIFO open, and a 0
        // cannot mean that it has yet to come.
        while (poll(&pfd, 1, 10000) == 1) {
            ssize_t n = read(reader, chunk, sizeof chunk);
            if (n <= 0)
                break;
            text.append(chunk, static_cast<size_t>(n));
        }
        return text;
    }
};

struct BlockedCase {
    const char *name;
    std::vector<std::string> faults; // the shim's signal, before the test's
    // In the second row this is 0, which makes the test wait for a write on that very descriptor
    // and so confirms that the log took the place of standard input. -1 is used where the number
    // does not matter.
    int logFd;                       // where the log is open when it blocks, if known
    int signals;                     // sent by the test, in a row
    size_t stored;                   // what reaches the FIFO, read until the end
};

// Tells whether SIGUSR1 has been sent but not yet taken, from the signal masks in the process's
// status file.
bool usr1Pending(pid_t pid)
{
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    // SigPnd holds what is pending for the thread and ShdPnd what is pending for the whole
    // process, where a signal from kill goes. The newline in front ties the match to the start of
    // a line.
    for (const char *line : {"\nSigPnd:", "\nShdPnd:"}) {
        size_t at = status.find(line);
        if (at != std::string::npos &&
            (std::stoull(status.substr(at + strlen(line)), nullptr, 16) & (1ULL << (SIGUSR1 - 1))))
            return true;
    }
    return false;
}

class BlockedWrite : public testing::TestWithParam<BlockedCase> {};

// Status 0 and never the default action: a signal that comes while the write
// blocks ends it at once with what was stored; one that came before the write
// lets the chunk be written whole once the reader drains the FIFO.
TEST_P(BlockedWrite, StatusZeroStoringWhatWasDue)
{
    const BlockedCase &c = GetParam();
    Sandbox box;
    // Declared before the child, so the FIFO has its reader when the program opens it, and the
    // reader is closed only after the child object is gone.
    StalledFifo fifo(box);
    // No fake clock: it would take descriptor 0 before the log does.
    Options options{.args = {"logs/fifo", "60"}, .env = c.faults, .fakeClock = false};
    if (!c.faults.empty())
        options.preload = FAULTSHIM;
    Child child(box, options);
    child.waitHandlerInstalled();
    const std::string chunk = distinct(10000);
    child.send(chunk);
    // A full page alone does not show that the write is blocked, so the next line also waits until
    // the program is inside the call. Of the 10000 bytes, 4096 are then stored and 5904 are still
    // held by the program.
    EXPECT_TRUE(waitUntil([&] { return fifo.queued() == 4096; })) << "the FIFO holds " << fifo.queued() << " bytes";
    child.waitInCall(SYS_write, c.logFd);
    for (int i = 0; i < c.signals; i++)
        kill(child.pid(), SIGUSR1);
    // The signal must be taken before the FIFO is drained. Draining first would make room, and the
    // write might finish before the signal had any effect on it.
    EXPECT_TRUE(waitUntil([&] { return !usr1Pending(child.pid()); })) << "SIGUSR1 never taken";
    std::string stored = fifo.drain();
    Result r = child.wait(std::chrono::seconds(5));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Compared within EXPECT_TRUE so that a failure prints a size and not thousands of unprintable
    // bytes.
    EXPECT_TRUE(stored == chunk.substr(0, c.stored)) << "the FIFO got " << stored.size() << " bytes";
    EXPECT_EQ(child.drainInput(), "");
}

// In the first row the program has no earlier signal: the write is broken off, and the FIFO gets
// just its first page. In the second the shim's signal came before the write, so the chunk is
// already due in full; the test's signal interrupts the blocked write, which must go on and
// deliver all 10000 bytes. Two signals sent in a row may merge into one while pending, and the
// first row holds either way.
INSTANTIATE_TEST_SUITE_P(
    Table, BlockedWrite,
    testing::Values(BlockedCase{"two signals while the write blocks", {}, -1, 2, 4096},
                    // The first signal closed standard input between the read
                    // and the open, so the log took descriptor 0.
                    BlockedCase{"second signal while the write blocks", {"FAULT_USR1=after-read:1"}, 0, 1, 10000}),
    ByName());

// The first signal comes between a read and its write, so the chunk is
// still written, to a log that took descriptor 0; a second one in the middle
// of that write must neither close the log nor end the program by default.
TEST(StopSignal, SecondSignalNeitherClosesTheLogNorKills)
{
    Sandbox box;
    Child child(box, {.args = {"logs/x", "60"},
                      .env = {"FAULT_USR1=after-read:1,after-write:1", "FAULT_WRITE_MAX=7"},
                      .preload = FAULTSHIM});
    // Sent without waiting for it to land, since the second signal may cut the chunk short.
    child.send(Distinct);
    Result r = child.wait(std::chrono::seconds(5));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string stored = box.files()["x"];
    // Both outcomes are allowed, the whole chunk or a part of it. At least 7 bytes must be there
    // because the second signal is raised after the first short write, and they must be the
    // chunk's beginning. If the file is missing, the lookup gives an empty string and the size
    // check fails.
    EXPECT_TRUE(stored.size() >= 7 && Distinct.rfind(stored, 0) == 0)
        << "stored " << stored.size() << " bytes, not a prefix of the chunk of " << Distinct.size();
}

TEST(StopSignal, EndsAnOpenThatWaitsForAReader)
{
    Sandbox box;
    ASSERT_EQ(mkfifo((box.logs() + "/fifo").c_str(), 0644), 0);
    Child child(box, {.args = {"logs/fifo", "60"}});
    child.waitHandlerInstalled();
    child.send("a");
    // Opening a FIFO for writing blocks until someone opens it for reading, and nobody does here.
    // Interrupted opens are normally tried again, as a row of the Faults table expects, so the
    // program must look for its own stop signal before it retries.
    child.waitInCall(SYS_openat);
    kill(child.pid(), SIGUSR1);
    Result r = child.wait(std::chrono::seconds(5));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// What a careless parent may hand over: closed descriptors, a non-blocking
// pipe, an unusual file-creation mask.

TEST(StartedBadly, ClosedOutputsAreNeverTakenByALog)
{
    Sandbox box;
    // No fake clock: it would take the closed numbers itself.
    Child child(box, {.args = {"logs/x", "60"}, .fakeClock = false, .closeOutputs = true});
    child.sendAndLand("a");
    std::map<int, std::string> fds = child.descriptors();
    // A new file takes the lowest free descriptor. Were 1 and 2 left closed, a log could land on
    // one of them and receive the program's own messages.
    EXPECT_EQ(fds[1], "/dev/null");
    EXPECT_EQ(fds[2], "/dev/null");
    int logs = 0;
    // Adds one for each descriptor that points at the log. Exactly one is expected, so a second
    // copy left open would fail the test too.
    for (const auto &[fd, target] : fds)
        logs += target == box.logs() + "/x";
    EXPECT_EQ(logs, 1);
    child.closeInput();
    EXPECT_EQ(child.wait().status, 3);
}

TEST(StartedBadly, EverythingClosedStillEndsWithStatusFour)
{
    Sandbox box;
    Result r = run(box, {.args = {"logs/x", "60"}, .input = Input::Closed, .fakeClock = false, .closeOutputs = true});
    EXPECT_EQ(r.status, 4);
    EXPECT_TRUE(box.files().empty());
}

// A failure's message must reach standard error, not the /dev/null that
// stands in for standard output.
TEST(StartedBadly, OpenFailureIsReportedWithOnlyStandardOutputClosed)
{
    Sandbox box;
    Result r = run(box, {.args = {"logs/none/x", "60"}, .fakeClock = false, .closeStdout = true}, "a");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "logs/none/x: No such file or directory\n");
}

// A read from an empty non-blocking pipe fails at once instead of waiting. The program must
// neither take that for an error nor spin on it, so the test looks for it waiting in poll, once
// after each chunk, and then lets the end of input arrive during such a wait.
TEST(StartedBadly, NonBlockingInputWaitsForMoreUntilTheEnd)
{
    Sandbox box;
    Child child(box, {.args = {"logs/x", "60"}, .nonBlockingInput = true});
    child.sendAndLand("a");
    child.waitInCall(SYS_poll);
    child.sendAndLand("b");
    child.waitInCall(SYS_poll);
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(box.files(), (Files{{"x", "ab"}}));
}

TEST(StartedBadly, NonBlockingInputStillStopsOnSignal)
{
    Sandbox box;
    Child child(box, {.args = {"logs/x", "60"}, .nonBlockingInput = true});
    child.waitHandlerInstalled();
    child.sendAndLand("a");
    // The signal has to end this wait as it ends a blocked read; it is sent only when the program
    // is known to be inside poll.
    child.waitInCall(SYS_poll);
    kill(child.pid(), SIGUSR1);
    Result r = child.wait(std::chrono::seconds(5));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.files(), (Files{{"x", "a"}}));
}

struct ModeCase {
    const char *name;
    int mask;
    // Octal, like the mask: 0666 with the bits of 027 taken away leaves 0640.
    int mode;
};

class FileMode : public testing::TestWithParam<ModeCase> {};

TEST_P(FileMode, IsEveryoneReadWriteLessTheMask)
{
    const ModeCase &c = GetParam();
    Sandbox box;
    Result r = run(box, {.args = {"logs/x", "60"}, .umask = c.mask}, "a");
    ASSERT_EQ(r.status, 3);
    struct stat st;
    ASSERT_EQ(stat((box.logs() + "/x").c_str(), &st), 0);
    // st_mode also holds the file's type; 07777 keeps the permission bits and the set-id and
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.mode));
}

INSTANTIATE_TEST_SUITE_P(Umask, FileMode,
                         testing::Values(ModeCase{"umask 0000", 0, 0666}, ModeCase{"umask 0027", 027, 0640}), ByName());

TEST(Descriptors, StayTheSameAcrossManyRotations)
{
    Sandbox box;
    Child child(box, {.args = {"logs/%H%M%S", "1"}});
    // Counted while it waits: reading the fake clock opens its file for a moment.
    child.sendAndLand("a");
    child.waitBlockedInRead();
    size_t open = child.descriptors().size();
    // The period is one second, so moving the clock on by one makes each chunk open a new log. The
    // clock must be set before the chunk is sent, because the chunk's arrival decides the name. A
    // log left open at any rotation raises the count, and the message tells at which.
    for (int i = 1; i <= 40; i++) {
        box.setClock(T0 + i);
        child.sendAndLand("a");
        child.waitBlockedInRead();
        ASSERT_EQ(child.descriptors().size(), open) << "after rotation " << i;
    }
    // The log opened before the loop and the 40 opened within it.
    EXPECT_EQ(box.files().size(), 41U);
    child.closeInput();
    EXPECT_EQ(child.wait().status, 3);
}

// ---------------------------------------------------------------------------
// A FIFO as the log, a zone file, a file past 2 GiB.

TEST(FifoLog, ReaderGoneIsAWriteFailure)
{
    Sandbox box;
    std::string path = box.logs() + "/fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    // Opened ahead of the program so that its open finds a reader and returns; O_NONBLOCK keeps
    // this open from waiting for a writer.
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Child child(box, {.args = {"logs/fifo", "60"}});
    child.send("a");
    pollfd pfd = {reader, POLLIN, 0};
    // Proves that the first chunk was stored, so the log is open before the reader goes away.
    // Closing it earlier could leave the program waiting in open instead.
    ASSERT_EQ(poll(&pfd, 1, 10000), 1) << "nothing reached the FIFO";
    char c = 0;
    EXPECT_EQ(read(reader, &c, 1), 1);
    // With the last reader gone, the next write raises SIGPIPE, whose default action would kill
    // the program without a word. Status 5 and the message show that it sees the failed write
    // instead.
    close(reader);
    child.send("b");
    Result r = child.wait(std::chrono::seconds(5));
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "logs/fifo: Broken pipe\n");
}

// The zone is read at start-up: a zone file replaced later changes nothing.
TEST(Zone, FileReplacedAfterStartUpDoesNotChangeNames)
{
    Sandbox box;
    std::string zone = box.dir() + "/zone";
    // The name GMT-5 has its sign reversed, as in POSIX: it is five hours east of UTC. A program
    // that read the replaced file would name the log +0500.
    std::string copy = "cp /usr/share/zoneinfo/Etc/UTC " + shellWord(zone) + " && cp /usr/share/zoneinfo/Etc/GMT-5 " +
                       shellWord(zone + ".east");
    ASSERT_EQ(system(copy.c_str()), 0) << "tzdata's zone files are missing";
    // The real clock: %z does not depend on the time.
    Child child(box, {.args = {"logs/%z", "60"}, .env = {"TZ=:" + zone}, .fakeClock = false});
    // Being blocked in its first read shows that start-up is over. Replacing the file sooner would
    // be a race with the program's own reading of the zone.
    child.waitBlockedInRead();
    ASSERT_EQ(rename((zone + ".east").c_str(), zone.c_str()), 0);
    child.sendAndLand("a");
    child.closeInput();
    EXPECT_EQ(child.wait().status, 3);
    EXPECT_EQ(box.files(), (Files{{"+0000", "a"}}));
}

TEST(LargeFile, AppendsPastTwoGibibytes)
{
    Sandbox box;
    std::string path = box.logs() + "/big";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // The size is 8 bytes short of 2 GiB, and the 10 bytes sent bring it to 2147483650, past
    // 2147483647, the largest offset a signed 32-bit number can hold. The write therefore crosses
    // that border in the middle.
    ASSERT_EQ(ftruncate(fd, 2147483640), 0); // sparse
    close(fd);
    Result r = run(box, {.args = {"logs/big", "60"}}, "0123456789");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.totalSize(), 2147483650);
    // Reading from the old end shows that the digits were appended there in one piece and did not
    // overwrite the start.
    EXPECT_EQ(readFile(path, 2147483640), "0123456789");
}

// ---------------------------------------------------------------------------
// The harness itself.

// More on standard error than a pipe holds must not stall the wait.
TEST(Harness, WaitReadsALongStandardErrorAsItComes)
{
    Sandbox box;
    Child child(box, {.args = {"logs/x", "60"},
                      .wrapper = {"/bin/sh", "-c", "head -c 200000 /dev/zero >&2; exec \"$0\" \"$@\""}});
    child.closeInput();
    Result r = child.wait(std::chrono::seconds(5));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.size(), 200000U);
}

} // namespace
