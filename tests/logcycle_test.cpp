// Black-box tests: the real binary, real pipes, real files, a fake clock.
#include "harness.h"

#include <csignal>
#include <string>

#include <gtest/gtest.h>

using namespace harness;

namespace {

constexpr long long T0 = 1772798400;          // 2026-03-06 12:00:00 UTC, a Friday
constexpr long long MidnightUtc = 1772841600; // 2026-03-07 00:00:00 UTC
constexpr const char *Berlin = "TZ=CET-1CEST,M3.5.0,M10.5.0/3";

std::string usageText(const std::string &prog)
{
    return prog +
           " <logfile template> <rotation time in seconds> [locale]\n\n"
           "Add this:\n\nTransferLog \"|" +
           prog +
           " /some/where.%Y%m%d 86400\"\n\n"
           "to corvex.conf. The generated name will be /some/where.nnnn where nnnn is the\n"
           "system time at which the log nominally starts (N.B. this time will always be a\n"
           "multiple of the rotation time, so you can synchronize cron scripts with it).\n"
           "At the end of each rotation time a new log is started.\n"
           "The time is converted according to the format specification for strftime\n"
           "given in the logfile template using the optional LC_TIME locale.\n"
           "It can also be used for ErrorLog";
}

// ---------------------------------------------------------------------------
// The command line: counts and periods that stop the program at start-up.

struct ArgCase {
    std::vector<std::string> args;
    int status;
    bool usage; // else the period message
};

class Arguments : public testing::TestWithParam<ArgCase> {};

TEST_P(Arguments, RefusedWithExactMessageAndNoFile)
{
    const ArgCase &c = GetParam();
    Sandbox box;
    Result r = run(box, {.args = c.args}, "data\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.usage ? usageText(fromEnv("LOGCYCLE")) : "Rotation time must be > 0\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(box.files().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, Arguments,
                         testing::Values(ArgCase{{}, 1, true}, ArgCase{{"logs/x"}, 1, true},
                                         ArgCase{{"logs/x", "60", "C", "extra"}, 1, true},
                                         ArgCase{{"logs/x", "0", "C", "extra", "more"}, 1, true}, // count before period
                                         ArgCase{{"logs/x", "0"}, 6, false}, ArgCase{{"logs/x", "abc"}, 6, false},
                                         ArgCase{{"logs/x", ""}, 6, false}, ArgCase{{"logs/x", "-60"}, 6, false},
                                         ArgCase{{"logs/x", "  -1"}, 6, false},
                                         ArgCase{{"logs/x", "-99999999999999999999999"}, 6, false},
                                         ArgCase{{"logs/x", "0", "de_DE.UTF-8"}, 6, false}));

// Linux hands an empty argument vector over as a single empty name.
TEST(Arguments, EmptyArgumentVectorStillGivesUsage)
{
    Sandbox box;
    Result r = run(box, {.noArgv = true});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, usageText(""));
}

// ---------------------------------------------------------------------------
// Scenarios: chunks sent at moments of a fake clock, and the files they make.

struct Step {
    long long at;
    std::string data;
};

struct Scenario {
    const char *name;
    std::vector<std::string> args;
    std::vector<Step> steps;
    Files expected; // below logs/, after input ends
    std::vector<std::string> env = {};
    Files before = {}; // present below logs/ at start
    bool shim = false; // preload the fault shim
};

void PrintTo(const Scenario &s, std::ostream *os)
{
    *os << s.name;
}

class Scenarios : public testing::TestWithParam<Scenario> {};

TEST_P(Scenarios, FilesHoldWhatWasSent)
{
    const Scenario &s = GetParam();
    Sandbox box;
    for (const auto &[name, content] : s.before)
        box.put(name, content);
    if (!s.steps.empty())
        box.setClock(s.steps.front().at);
    Options options{.args = s.args, .env = s.env};
    if (s.shim)
        options.preload = std::string(FAULTSHIM);
    Child child(box, options);
    for (const Step &step : s.steps) {
        box.setClock(step.at);
        child.sendAndLand(step.data);
    }
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(box.files(), s.expected);
}

std::vector<Scenario> periodSpellings()
{
    std::vector<Scenario> rows;
    for (const char *period : {"60", "60abc", "  60", "\t+60", "+60"})
        rows.push_back({"period spelt",
                        {"logs/%H%M%S", period},
                        {{T0 + 30, "a"}, {T0 + 89, "b"}, {T0 + 90, "c"}},
                        {{"120030", "ab"}, {"120130", "c"}}});
    return rows;
}

const std::string Long(1000, 'L');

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
                                         Scenario{"empty input makes no file", {"logs/x", "60"}, {}, {}}));

INSTANTIATE_TEST_SUITE_P(Periods, Scenarios, testing::ValuesIn(periodSpellings()));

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
                    Scenario{"period beyond any integer never ends",
                             {"logs/%Y", "99999999999999999999999999"},
                             {{T0, "a"}, {253376337600, "b"}},
                             {{"2026", "ab"}}}));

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
                                                  {"LOCPATH=" + localeDir(), "LC_ALL=de_DE.UTF-8"}}));

INSTANTIATE_TEST_SUITE_P(Faults, Scenarios,
                         testing::Values(Scenario{"interrupted read retires the log",
                                                  {"logs/%H%M%S", "3600"},
                                                  {{T0, "a"}, {T0 + 5, "b"}},
                                                  {{"120000", "a"}, {"120005", "b"}},
                                                  {"FAULT_READ_FAIL=2:4"},
                                                  {},
                                                  true},
                                         Scenario{"short and interrupted writes store the whole chunk",
                                                  {"logs/x", "60"},
                                                  {{T0, Long}, {T0 + 1, "tail"}},
                                                  {{"x", Long + "tail"}},
                                                  {"FAULT_WRITE_MAX=7", "FAULT_WRITE_EINTR=1"},
                                                  {},
                                                  true}));

// ---------------------------------------------------------------------------
// Failures: exact status, exact message, and what was stored before.

struct FailCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string err;
    Files expected;
    Input input = Input::Pipe;
    long fileSizeLimit = -1;
    Files before = {};
};

void PrintTo(const FailCase &c, std::ostream *os)
{
    *os << c.name;
}

class Failures : public testing::TestWithParam<FailCase> {};

TEST_P(Failures, ExactStatusAndMessage)
{
    const FailCase &c = GetParam();
    Sandbox box;
    for (const auto &[name, content] : c.before)
        box.put(name, content);
    // No fake clock: it would open a descriptor of its own where input is closed.
    Result r = run(box, {.args = c.args, .input = c.input, .fileSizeLimit = c.fileSizeLimit, .fakeClock = false},
                   std::string(150, 'z'));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(box.files(), c.expected);
}

const std::string Fits1023 = "logs/" + std::string(1014, 'n') + "%Y"; // expands to 1023
const std::string Over1024 = "logs/" + std::string(1015, 'n') + "%Y"; // expands to 1024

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
                 {}},
        FailCase{"expansion past the name buffer", {Over1024, "60"}, 2, Over1024 + ": File name too long\n", {}},
        FailCase{"directory as input", {"logs/x", "60"}, 4, "", {}, Input::Directory},
        FailCase{"input closed", {"logs/x", "60"}, 4, "", {}, Input::Closed}));

// ---------------------------------------------------------------------------
// SIGUSR1: status 0 at once, nothing printed, nothing that was read lost.

class IdleSignal : public testing::TestWithParam<Usr1> {};

const char *const Usr1Names[] = {"default", "blocked", "ignored"};

} // namespace

namespace harness {
void PrintTo(Usr1 usr1, std::ostream *os)
{
    *os << Usr1Names[static_cast<int>(usr1)];
}
} // namespace harness

namespace {

TEST_P(IdleSignal, EndsWaitingProcessWithStatusZero)
{
    Sandbox box;
    Child child(box, {.args = {"logs/x", "60"}, .usr1 = GetParam()});
    child.waitHandlerInstalled();
    child.sendAndLand("before\n");
    child.waitBlockedInRead();
    kill(child.pid(), SIGUSR1);
    Result r = child.wait(std::chrono::seconds(5));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.files(), (Files{{"x", "before\n"}}));
}

INSTANTIATE_TEST_SUITE_P(Disposition, IdleSignal, testing::Values(Usr1::Default, Usr1::Blocked, Usr1::Ignored),
                         [](const testing::TestParamInfo<Usr1> &p) { return Usr1Names[static_cast<int>(p.param)]; });

TEST(Signal, BeforeAnyInputEndsWithStatusZeroAndNoFile)
{
    Sandbox box;
    Child child(box, {.args = {"logs/x", "60"}});
    child.waitHandlerInstalled();
    child.waitBlockedInRead();
    kill(child.pid(), SIGUSR1);
    Result r = child.wait(std::chrono::seconds(5));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(box.files().empty());
}

} // namespace
