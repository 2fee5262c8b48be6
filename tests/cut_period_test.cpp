// SPDX-License-Identifier: BSD-2-Clause
// The options' decisions as the functions they are: where an aligned period
// starts and ends, where a chunk is cut for whole lines and size caps, and
// when --retry tries again.
#include "cut.h"
#include "hold.h"
#include "period.h"

#include "harness.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using harness::PrintTo;

// In a POSIX TZ string the number is what must be added to local time to get UTC, so zones east of
// Greenwich carry a minus sign. The rules stand in the string itself, so no row depends on the
// machine's zone database.
constexpr const char *Utc = "UTC0";
// M3.5.0 is the last Sunday of March, at 02:00 when no hour is given; M10.5.0/3 is the last Sunday
// of October at 03:00, read on the daylight clock.
constexpr const char *Berlin = "CET-1CEST,M3.5.0,M10.5.0/3";
// Daylight time that begins at midnight: 29 March starts at 01:00.
constexpr const char *MidnightSkipped = "AAA-1BBB,M3.5.0/0,M10.5.0/3";

// An instant given as UTC "YYYY-MM-DD HH:MM:SS".
time_t utc(const char *text)
{
    // Zeroed because strptime fills in only the fields its format names; the others would be left
    // indeterminate.
    struct tm tm = {};
    // ADD_FAILURE does not leave the function, so a row with a bad time is reported and still gets
    // a value.
    if (!strptime(text, "%Y-%m-%d %H:%M:%S", &tm))
        ADD_FAILURE() << "bad time in a row: " << text;
    // timegm reads the fields as UTC whatever TZ says, so the expected instants do not move with
    // the machine's zone or with the one a test has set. mktime would shift them.
    return timegm(&tm);
}

// One instant in one zone, with the bounds of the period that holds it. The start belongs to the
// period and the end does not: 10:00:00 begins the hour that 10:59:59 is still in, and that hour's
// end is 11:00:00.
struct PeriodCase {
    const char *name;
    const char *tz;
    time_t at;
    // In seconds, but laid out on the local clock, so the real distance from start to end can
    // differ: 86400 spans 23 hours on the spring day and 25 on the autumn one.
    time_t period;
    time_t start; // names the file opened at `at`
    time_t end;
};

// The functions under test get only an instant and a period, so the zone has to reach them through
// TZ. That is state of the whole process, which is why each row sets it and puts the old value
// back afterwards.
class Aligned : public testing::TestWithParam<PeriodCase> {
protected:
    void SetUp() override
    {
        // The value is copied before setenv runs, since getenv's pointer may lead into storage
        // that setenv changes.
        const char *old = getenv("TZ");
        saved_ = old ? old : "";
        hadTz_ = old != nullptr;
        setenv("TZ", GetParam().tz, 1);
        // Makes the C library take up the new TZ now; not every time function is bound to reread
        // it.
        tzset();
    }
    void TearDown() override
    {
        // An unset TZ and an empty one are different settings, so a variable that was not there is
        // removed again rather than set to an empty string.
        if (hadTz_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    bool hadTz_ = false;
};

// Boundaries are multiples of the period counted from local midnight, and midnight cuts the last
// one short. With 25200 s they fall at 00:00, 07:00, 14:00 and 21:00, so 22:00 gives 21:00 as its
// start and 00:00 as its end, three hours instead of seven.
TEST_P(Aligned, StartsAndEndsWhereTheClockShowsAMultiple)
{
    const PeriodCase &c = GetParam();
    EXPECT_EQ(alignedStart(c.at, c.period), c.start);
    EXPECT_EQ(alignedEnd(c.at, c.period), c.end);
}

// For the row at the end of the range: with a 64-bit time_t, tMax lies 1807 s into its hour, so
// the next boundary would be 1793 s beyond what the type can hold. The end expected there is tMax
// itself.
constexpr time_t tMax = std::numeric_limits<time_t>::max();

// Comments give the local clock. Berlin: CET is UTC+1, CEST UTC+2; in 2026
// the clock goes 02:00 -> 03:00 on 29 March and 03:00 -> 02:00 on 25 October.
INSTANTIATE_TEST_SUITE_P(
    Table, Aligned,
    testing::Values(
        PeriodCase{"10:20 belongs to the hour from 10:00", Utc, utc("2026-03-06 10:20:00"), 3600,
                   utc("2026-03-06 10:00:00"), utc("2026-03-06 11:00:00")},
        PeriodCase{"a boundary starts a period", Utc, utc("2026-03-06 10:00:00"), 3600, utc("2026-03-06 10:00:00"),
                   utc("2026-03-06 11:00:00")},
        PeriodCase{"the last second before a boundary", Utc, utc("2026-03-06 10:59:59"), 3600,
                   utc("2026-03-06 10:00:00"), utc("2026-03-06 11:00:00")},
        PeriodCase{"five minutes", Utc, utc("2026-03-06 10:07:30"), 300, utc("2026-03-06 10:05:00"),
                   utc("2026-03-06 10:10:00")},
        PeriodCase{"one second", Utc, utc("2026-03-06 10:07:30"), 1, utc("2026-03-06 10:07:30"),
                   utc("2026-03-06 10:07:31")},
        // 17:50 at UTC+5:30.
        PeriodCase{"hours of a half-hour zone", "XXX-5:30", utc("2026-03-06 12:20:00"), 3600,
                   utc("2026-03-06 11:30:00"), utc("2026-03-06 12:30:00")},
        // 13:00 CET: from 00:00 to 24:00 CET.
        PeriodCase{"a day counts from local midnight", Berlin, utc("2026-03-06 12:00:00"), 86400,
                   utc("2026-03-05 23:00:00"), utc("2026-03-06 23:00:00")},
        PeriodCase{"seven hours: 21:00 to midnight", Utc, utc("2026-03-06 22:00:00"), 25200, utc("2026-03-06 21:00:00"),
                   utc("2026-03-07 00:00:00")},
        PeriodCase{"seven hours: then 00:00 to 07:00", Utc, utc("2026-03-07 00:30:00"), 25200,
                   utc("2026-03-07 00:00:00"), utc("2026-03-07 07:00:00")},
        PeriodCase{"a period longer than a day ends at midnight", Utc, utc("2026-03-06 12:00:00"), 172800,
                   utc("2026-03-06 00:00:00"), utc("2026-03-07 00:00:00")},
        PeriodCase{"before 1970", Utc, -1, 3600, -3600, 0},
        // 01:30 CET: the next hour on the clock is 03:00 CEST.
        PeriodCase{"spring forward: the skipped hour has no boundary", Berlin, utc("2026-03-29 00:30:00"), 3600,
                   utc("2026-03-29 00:00:00"), utc("2026-03-29 01:00:00")},
        // 03:30 CEST.
        PeriodCase{"spring forward: the hour after the jump", Berlin, utc("2026-03-29 01:30:00"), 3600,
                   utc("2026-03-29 01:00:00"), utc("2026-03-29 02:00:00")},
        // 12:00 CEST: from 00:00 CET to 24:00 CEST, 23 hours.
        PeriodCase{"spring forward: a day of 23 hours", Berlin, utc("2026-03-29 10:00:00"), 86400,
                   utc("2026-03-28 23:00:00"), utc("2026-03-29 22:00:00")},
        // 03:10 CEST; boundaries at 01:20 CET and 03:20 CEST, none at the jump.
        PeriodCase{"spring forward: forty minutes across the jump", Berlin, utc("2026-03-29 01:10:00"), 2400,
                   utc("2026-03-29 00:20:00"), utc("2026-03-29 01:20:00")},
        // 01:30 CET: 00:00 CET to 07:00 CEST, six hours.
        PeriodCase{"spring forward: seven hours from midnight", Berlin, utc("2026-03-29 00:30:00"), 25200,
                   utc("2026-03-28 23:00:00"), utc("2026-03-29 05:00:00")},
        // 02:30 CEST, then 02:30 CET.
        PeriodCase{"fall back: the first 02:00 hour", Berlin, utc("2026-10-25 00:30:00"), 3600,
                   utc("2026-10-25 00:00:00"), utc("2026-10-25 01:00:00")},
        PeriodCase{"fall back: the repeated 02:00 hour", Berlin, utc("2026-10-25 01:30:00"), 3600,
                   utc("2026-10-25 01:00:00"), utc("2026-10-25 02:00:00")},
        // 12:00 CET: from 00:00 CEST to 24:00 CET, 25 hours.
        PeriodCase{"fall back: a day of 25 hours", Berlin, utc("2026-10-25 11:00:00"), 86400,
                   utc("2026-10-24 22:00:00"), utc("2026-10-25 23:00:00")},
        // 03:30 CET: 00:00 CEST to 07:00 CET, eight hours.
        PeriodCase{"fall back: seven hours from midnight", Berlin, utc("2026-10-25 02:30:00"), 25200,
                   utc("2026-10-24 22:00:00"), utc("2026-10-25 06:00:00")},
        // 05:00 BBB: the day begins at 01:00 BBB.
        PeriodCase{"midnight skipped: the day's first instant names the file", MidnightSkipped,
                   utc("2026-03-29 03:00:00"), 25200, utc("2026-03-28 23:00:00"), utc("2026-03-29 05:00:00")},
        PeriodCase{"no end beyond the largest time", Utc, tMax - 10, 3600, tMax - 10 - (tMax - 10) % 3600, tMax}),
    harness::ByName());

struct RotationCase {
    const char *name;
    // The values are size, sinceNewline and midLine: {10, 3, true} is a file of ten bytes whose
    // last three begin a line not yet ended.
    CutState file;
    std::string chunk;
    bool wholeLines;
    // take is how many bytes of the chunk still go to the open file; retire says whether the file
    // is finished after them. {4, false} therefore leaves the rotation due, to be decided again
    // with the next chunk.
    Cut expected;
};

class RotationCut : public testing::TestWithParam<RotationCase> {};

// With three bytes of a line in the file, the chunk "ab\ncd\n" gives take 3: "ab\n" completes the
// line, and "cd\n" is left for the next file.
TEST_P(RotationCut, GivesTheOpenFileTheRestOfItsLine)
{
    const RotationCase &c = GetParam();
    Cut cut = cutForRotation(c.file, c.chunk.data(), c.chunk.size(), c.wholeLines);
    EXPECT_EQ(cut.take, c.expected.take);
    EXPECT_EQ(cut.retire, c.expected.retire);
}

// The last two rows differ by one byte in sinceNewline, which pins the limit. It is checked before
// the chunk is counted: at 65535 the file still gets "a\n", at 65536 it gets nothing more.
INSTANTIATE_TEST_SUITE_P(
    Table, RotationCut,
    testing::Values(RotationCase{"without whole lines: before the chunk", {10, 3, true}, "ab\ncd", false, {0, true}},
                    RotationCase{"the file ends a line: before the chunk", {10, 0, false}, "ab\ncd", true, {0, true}},
                    RotationCase{"a line begun: up to its newline", {10, 3, true}, "ab\ncd\n", true, {3, true}},
                    RotationCase{"a newline first: just that", {10, 3, true}, "\ncd\n", true, {1, true}},
                    RotationCase{"no newline: all of it, still due", {10, 3, true}, "abcd", true, {4, false}},
                    RotationCase{"an interrupted read: nothing, still due", {10, 3, true}, "", true, {0, false}},
                    RotationCase{"a line just under 64 KiB still waits", {70000, 65535, true}, "a\nb", true, {2, true}},
                    RotationCase{
                        "a line of 64 KiB is cut at the chunk", {70000, 65536, true}, "a\nb", true, {0, true}}),
    harness::ByName());

struct SizeCase {
    const char *name;
    // sinceNewline may exceed size, as in the row {5, 70000, true}: the line is counted on from
    // one file to the next, while size is the open file's alone.
    CutState file;
    std::string chunk;
    long long cap;
    bool wholeLines;
    Cut expected;
};

class SizeCut : public testing::TestWithParam<SizeCase> {};

// Without whole lines the cap is exact: 8 bytes in the file and a cap of 10 leave room for 2 of
// "abcd". With whole lines a line already begun may pass it: 8 bytes plus the 7 of "cdefgh\n" make
// 15. A file that is just full is retired only when another byte arrives.
TEST_P(SizeCut, KeepsTheFileWithinTheCap)
{
    const SizeCase &c = GetParam();
    Cut cut = cutForSize(c.file, c.chunk.data(), c.chunk.size(), c.cap, c.wholeLines);
    EXPECT_EQ(cut.take, c.expected.take);
    EXPECT_EQ(cut.retire, c.expected.retire);
}

// Holds no newline, and is one byte longer than the largest cap in the table, so both the 64 KiB
// limit and that cap have to cut it.
const std::string Long(100001, 'x');

// The 64 KiB limit counts from the line's start, not the chunk's: 65530 bytes already written
// leave 6, although the newline comes only at the eleventh byte. In an empty file a line longer
// than the cap is taken whole, up to that limit or the cap, whichever is larger.
INSTANTIATE_TEST_SUITE_P(
    Table, SizeCut,
    testing::Values(
        SizeCase{"fits", {5, 0, false}, "abcd", 10, false, {4, false}},
        SizeCase{"fills the cap exactly: no cut yet", {6, 0, false}, "abcd", 10, false, {4, false}},
        SizeCase{"exact cut", {8, 0, false}, "abcd", 10, false, {2, true}},
        SizeCase{"full: retired before the chunk", {10, 0, false}, "a", 10, false, {0, true}},
        SizeCase{"exact cut inside a line", {8, 2, true}, "ab\ncd", 10, false, {2, true}},
        SizeCase{
            "whole lines: at the last newline within the cap", {0, 0, false}, "abc\ndef\nghijk\n", 10, true, {8, true}},
        SizeCase{"whole lines: the next line starts the next file", {8, 0, false}, "abcdef\n", 10, true, {0, true}},
        SizeCase{"whole lines: a restart begins at a line", {5, 0, false}, "abcdefgh\n", 10, true, {0, true}},
        SizeCase{"whole lines: a line begun is finished past the cap", {8, 8, true}, "cdefgh\nij", 10, true, {7, true}},
        SizeCase{"whole lines: a line begun that goes on is waited for", {8, 8, true}, "cdefgh", 10, true, {6, false}},
        SizeCase{"whole lines: a line begun ends 64 KiB after its start",
                 {65540, 65530, true},
                 "xxxxxxxxxx\n",
                 10,
                 true,
                 {6, true}},
        SizeCase{"whole lines: past 64 KiB no longer a line", {5, 70000, true}, "xxxxxxxx", 10, true, {5, true}},
        SizeCase{"whole lines: a line longer than the cap fills a file",
                 {0, 0, false},
                 "abcdefghijklmno\npq",
                 10,
                 true,
                 {16, true}},
        SizeCase{"whole lines: a lone long line going on is waited for",
                 {0, 0, false},
                 "abcdefghijklmnop",
                 10,
                 true,
                 {16, false}},
        SizeCase{"whole lines: no line longer than 64 KiB", {0, 0, false}, Long, 10, true, {65536, true}},
        SizeCase{"whole lines: a cap above 64 KiB cuts a longer line at it",
                 {0, 0, false},
                 Long,
                 100000,
                 true,
                 {100000, true}}),
    harness::ByName());

struct AdvanceCase {
    const char *name;
    CutState before;
    std::string written;
    CutState after;
};

class Advance : public testing::TestWithParam<AdvanceCase> {};

// Size grows by everything written, while sinceNewline starts afresh after the last newline: {3,
// 0, false} and "ab\ncd" give 3 + 5 = 8 bytes, 2 of them in the line now open.
TEST_P(Advance, CountsSizeAndTheLineGoingOn)
{
    const AdvanceCase &c = GetParam();
    // A copy, because advance changes the state it is given and the row is const.
    CutState state = c.before;
    advance(state, c.written.data(), c.written.size());
    EXPECT_EQ(state.size, c.after.size);
    EXPECT_EQ(state.sinceNewline, c.after.sinceNewline);
    EXPECT_EQ(state.midLine, c.after.midLine);
}

INSTANTIATE_TEST_SUITE_P(Table, Advance,
                         testing::Values(AdvanceCase{"a line ends", {3, 3, true}, "ab\n", {6, 0, false}},
                                         AdvanceCase{"a line begins", {3, 0, false}, "ab\ncd", {8, 2, true}},
                                         AdvanceCase{"a line goes on", {3, 3, true}, "abcd", {7, 7, true}},
                                         AdvanceCase{"nothing written", {3, 3, true}, "", {3, 3, true}}),
                         harness::ByName());

// --retry's schedule: the first try a second after the failure, 60 tries a
// second apart, then 2, 4, 8 and 16 s, then every 30 s.
struct ScheduleCase {
    const char *name;
    int failedTries;
    int seconds; // until the next try
};

class RetrySchedule : public testing::TestWithParam<ScheduleCase> {};

// Failed tries 0 to 59 leave a wait of 1 s, and from the sixtieth on it doubles: 2, 4, 8, 16. The
// next step is 30 rather than 32, and stays there.
TEST_P(RetrySchedule, AsDocumented)
{
    const ScheduleCase &c = GetParam();
    Hold hold;
    // Taken before begin, so that the time measured covers all that the hold itself may have
    // counted. Started later, it could come out too short and fail the lower bound.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(hold.begin("cannot write logs/x: No space left on device", 1024));
    // The failures are reported back to back without waiting, so a row of 100 is quick. Each wait
    // must count from the latest failure; if they added up, the upper bound would fail.
    for (int i = 0; i < c.failedTries; i++)
        hold.failedAgain();
    int ms = hold.untilDue();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Rounded up by a millisecond; less by what the calls took, however long
    // a busy machine made them.
    EXPECT_LE(ms, c.seconds * 1000 + 1);
    // The time taken is cut to whole milliseconds, hence one more off. For a wait of 2 s and 5 ms
    // spent, anything from 1994 to 2001 passes.
    EXPECT_GE(ms, c.seconds * 1000 - static_cast<int>(took.count()) - 1);
    hold.end("logs/x");
}

INSTANTIATE_TEST_SUITE_P(Table, RetrySchedule,
                         testing::Values(ScheduleCase{"the first try a second after the failure", 0, 1},
                                         ScheduleCase{"after the first failed try", 1, 1},
                                         ScheduleCase{"the sixtieth try still a second later", 59, 1},
                                         ScheduleCase{"then 2 s", 60, 2}, ScheduleCase{"then 4 s", 61, 4},
                                         ScheduleCase{"then 8 s", 62, 8}, ScheduleCase{"then 16 s", 63, 16},
                                         ScheduleCase{"then 30 s", 64, 30},
                                         ScheduleCase{"and 30 s from then on", 100, 30}),
                         harness::ByName());

} // namespace
