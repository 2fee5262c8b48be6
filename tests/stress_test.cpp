// SPDX-License-Identifier: BSD-2-Clause
// Under load, under faults and on hostile input, nothing that was read may be
// lost, doubled, reordered or split across files.
#include "harness.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;

namespace {

using harness::PrintTo;

// The text follows from n alone: n = 1 gives 7919 % 397 = 376, so "1:", 376 times "b" and a
// newline, 379 bytes. A lost, doubled or moved record therefore changes the stream's bytes
// visibly.
std::string record(long long n)
{
    // Numbered, of varied length, each well under the pipe's atomic size.
    size_t pad = static_cast<size_t>((n * 7919) % 397);
    return std::to_string(n) + ":" + std::string(pad, static_cast<char>('a' + n % 26)) + "\n";
}

// Reads a log of one decimal number per line, in file order. The last number needs its newline
// too, since the scan moves on by end + 1.
std::vector<long long> readSizes(const std::string &path)
{
    std::vector<long long> sizes;
    std::string text = readFile(path);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        sizes.push_back(std::stoll(text.substr(at, end - at)));
        at = end + 1;
    }
    return sizes;
}

// ---------------------------------------------------------------------------
// Full-speed stream while the clock runs forwards, over midnights and back.

struct LoadCase {
    const char *name;
    const char *tz;
    const char *period;
};

class Load : public testing::TestWithParam<LoadCase> {};

// Distinct seconds, so that each file's name (the epoch second of its
// opening) tells when in the run it was opened.
std::vector<long long> clockPath(std::mt19937_64 &rng, int steps)
{
    std::vector<long long> path = {T0};
    std::set<long long> used = {T0};
    while (static_cast<int>(path.size()) < steps) {
        long long t = path.back();
        switch (rng() % 8) {
        case 0:
            t -= 1 + static_cast<long long>(rng() % 7200);
            break; // set back
        case 1:
            // Lands on 23:59:59, 00:00:00 or 00:00:01 UTC, depending on whether 0, 1 or 2 is
            // drawn. From 23:59:59 a drawn 0 does not move at all, and the check below drops that
            // time.
            t += 86400 - (t % 86400) - 1 + static_cast<long long>(rng() % 3);
            break; // around UTC midnight
        case 2:
            t += 3600 * (1 + static_cast<long long>(rng() % 30));
            break; // idle for hours
        default:
            t += 1 + static_cast<long long>(rng() % 40);
            break; // periods run out
        }
        // A second already used is dropped and the next draw starts again from the same
        // path.back(), so the loop ends only with the full number of distinct times.
        if (used.insert(t).second)
            path.push_back(t);
    }
    return path;
}

// Sends numbered records while the clock jumps, then puts the files back into opening order and
// compares them with the stream byte for byte. The log of read sizes shows separately that files
// begin only at chunk boundaries.
TEST_P(Load, StreamSurvivesRotationsWholeAndInOrder)
{
    const LoadCase &c = GetParam();
    constexpr long long Records = 200000;
    constexpr long long RecordsPerTick = 400;
    std::mt19937_64 rng(42);
    // 200,000 / 400 + 1 = 501 times. The loop uses indexes 0 to 499, so the index is in range for
    // every record.
    std::vector<long long> path = clockPath(rng, static_cast<int>(Records / RecordsPerTick) + 1);

    Sandbox box;
    box.setClock(path[0]);
    std::string readLog = box.dir() + "/reads";
    Child child(box, {.args = {"logs/%s", c.period},
                      .env = {std::string("TZ=") + c.tz, "FAULT_READ_LOG=" + readLog},
                      .preload = std::string(FAULTSHIM)});
    std::string sent;
    // The producer moves the clock itself, so moves land at known places
    // in the stream and never wait on the wall clock.
    for (long long n = 0; n < Records; n++) {
        // Runs at n = 0, 400, 800 and so on. Records already in the pipe may still be read after
        // the move, so the test does not predict which record starts a file, only that order and
        // wholeness hold.
        if (n % RecordsPerTick == 0)
            box.setClock(path[static_cast<size_t>(n / RecordsPerTick)]);
        std::string r = record(n);
        child.send(r);
        sent += r;
    }
    child.closeInput();
    Result result = child.wait(std::chrono::seconds(60));
    ASSERT_EQ(result.status, 3);
    EXPECT_EQ(result.err, "");

    // Maps each second back to its place in the path. Because the clock also runs backwards,
    // sorting files by name would not give the order in which they were opened.
    std::map<long long, size_t> order;
    for (size_t i = 0; i < path.size(); i++)
        order[path[i]] = i;
    std::vector<std::pair<size_t, std::string>> opened;
    for (auto &[name, content] : box.files()) {
        auto it = order.find(std::stoll(name));
        ASSERT_NE(it, order.end()) << "file " << name << " is not named from a time of the run";
        opened.emplace_back(it->second, content);
    }
    // Pairs sort by path index first, and the indexes differ because each file has its own second.
    // Joining the contents in this order must give back the stream.
    std::sort(opened.begin(), opened.end());
    std::string stored;
    std::set<long long> fileEdges;
    for (auto &[index, content] : opened) {
        // Taken before the content is appended, so this is the offset in the whole stream at which
        // the file begins.
        fileEdges.insert(static_cast<long long>(stored.size()));
        stored += content;
    }
    ASSERT_EQ(stored.size(), sent.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on failure, and these
    // run to many megabytes.
    EXPECT_TRUE(stored == sent) << "files in opening order differ from the stream";

    // Every file starts where a chunk starts: no chunk is split.
    std::set<long long> chunkEdges = {0};
    // Running sum of the read sizes, so each sum is the offset where a chunk ends and the next
    // begins. Reads of 65536, 100 and 0 give the edges 0, 65536 and 65636; the closing read of 0
    // adds no new edge.
    long long at = 0;
    for (long long size : readSizes(readLog))
        chunkEdges.insert(at += size);
    EXPECT_EQ(at, static_cast<long long>(sent.size()));
    for (long long edge : fileEdges)
        EXPECT_TRUE(chunkEdges.count(edge)) << "a chunk was split at byte " << edge;
    printf("records %lld, bytes %zu, chunks %zu, files %zu\n", Records, sent.size(), chunkEdges.size() - 1,
           opened.size());
    // Guards against passing for nothing: with only a few files the checks above would say little
    // about rotation.
    EXPECT_GT(opened.size(), 50U);
}

// POSIX TZ strings count westwards, so "XXX-5" is five hours ahead of UTC and its midnight falls
// at 19:00 UTC, away from the UTC midnights the path aims at.
INSTANTIATE_TEST_SUITE_P(
    Zones, Load,
    testing::Values(LoadCase{"UTC0 period 30", "UTC0", "30"}, LoadCase{"XXX-5 period 7", "XXX-5", "7"},
                    LoadCase{"CET-1CEST,M3.5.0,M10.5.0/3 period 1", "CET-1CEST,M3.5.0,M10.5.0/3", "1"}),
    ByName());

// ---------------------------------------------------------------------------
// SIGUSR1 at random moments of a full-speed stream, a fresh process each time.

TEST(SignalUnderLoad, FilesPlusPipeEqualWhatWasSent)
{
    constexpr int Trials = 100;
    std::mt19937_64 rng(7);
    Sandbox box; // one template for all trials: each appends to the same file
    for (int trial = 0; trial < Trials; trial++) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        // The file grows from trial to trial, so its size now marks where this trial's bytes
        // begin.
        long long before = box.totalSize();
        Child child(box, {.args = {"logs/x", "60"}, .fakeClock = false});
        child.waitHandlerInstalled();
        int fd = child.input();
        // Non-blocking, so the producer can notice the stop flag. Once the logger has gone nobody
        // empties the pipe, and a blocking write to a full one would keep join() waiting.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        std::atomic<bool> stop{false};
        std::string sent;
        std::thread producer([&] {
            for (long long n = 0; !stop; n++) {
                std::string r = record(n);
                while (!stop) {
                    // A record is shorter than PIPE_BUF, so a non-blocking write takes all of it
                    // or fails with nothing written. Adding it to sent only on full success keeps
                    // sent equal to what entered the pipe.
                    if (write(fd, r.data(), r.size()) == static_cast<ssize_t>(r.size())) {
                        sent += r;
                        break;
                    }
                    pollfd pfd = {fd, POLLOUT, 0};
                    // Waits at most 5 ms for room, then goes round to look at the stop flag again.
                    poll(&pfd, 1, 5);
                }
            }
        });
        // A random amount of up to 1,499,999 new bytes, so the signal meets the logger at a
        // different point of the stream in each trial.
        long long threshold = before + static_cast<long long>(rng() % 1500000);
        EXPECT_TRUE(waitUntil([&] { return box.totalSize() >= threshold; }))
            << "the log never reached " << threshold << " bytes (have " << box.totalSize() << ")";
        kill(child.pid(), SIGUSR1);
        Result r = child.wait(std::chrono::seconds(5));
        // The producer runs until the logger has exited, so the signal arrives under load. sent is
        // an ordinary string shared with the thread and may be read only after the join. The
        // assertions also come after it, because returning early with a joinable thread would end
        // the whole process.
        stop = true;
        producer.join();
        // The signal ends the logger with 0, whereas the end of its input gives 3 in the other
        // tests.
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.err + r.out, "");
        std::string stored = readFile(box.logs() + "/x", before);
        // Bytes the logger never read are still in the pipe. They belong after the stored ones, so
        // the order of the concatenation below matters.
        std::string left = child.drainInput();
        ASSERT_EQ(stored.size() + left.size(), sent.size());
        ASSERT_TRUE(stored + left == sent) << "stream differs from what was sent";
    }
}

// ---------------------------------------------------------------------------
// Several writers into the one pipe: records stay whole and in each one's order.

TEST(Producers, ConcurrentRecordsArriveWholeAndUninterleaved)
{
    constexpr int Writers = 4;
    constexpr int PerWriter = 20000;
    Sandbox box;
    Child child(box, {.args = {"logs/x", "60"}, .fakeClock = false});
    // Builds a record from its writer and number alone, so the check can rebuild the expected text
    // instead of keeping a copy. Writer 1 with n = 2 gets (262 + 977) % (PIPE_BUF - 32) = 1239
    // letters when PIPE_BUF is 4096.
    auto line = [](int writer, int n) {
        // Up to PIPE_BUF in all, so that each write is atomic.
        size_t pad = static_cast<size_t>((n * 131 + writer * 977) % (PIPE_BUF - 32));
        return std::to_string(writer) + " " + std::to_string(n) + " " + std::string(pad, 'p') + "\n";
    };
    std::vector<std::thread> writers;
    for (int w = 0; w < Writers; w++)
        writers.emplace_back([&, w] {
            for (int n = 0; n < PerWriter; n++)
                child.send(line(w, n));
        });
    for (auto &t : writers)
        t.join();
    child.closeInput();
    ASSERT_EQ(child.wait(std::chrono::seconds(60)).status, 3);

    std::string stored = box.files()["x"];
    // The number expected next from each writer. Writers may mix freely with one another, but each
    // one's numbers must come as 0, 1, 2 and so on.
    std::vector<int> next(Writers, 0);
    size_t at = 0;
    while (at < stored.size()) {
        size_t end = stored.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        char *rest = nullptr;
        // rest is left at the space after the writer's number; the second strtol skips that space
        // and reads the record's number.
        int writer = static_cast<int>(strtol(stored.c_str() + at, &rest, 10));
        int n = static_cast<int>(strtol(rest, nullptr, 10));
        ASSERT_TRUE(writer >= 0 && writer < Writers);
        ASSERT_EQ(n, next[static_cast<size_t>(writer)]) << "writer " << writer << " out of order";
        // Rebuilds the whole record, newline included, so a foreign piece inside the padding shows
        // even when both numbers parse.
        ASSERT_EQ(stored.substr(at, end + 1 - at), line(writer, n)) << "torn record at " << at;
        next[static_cast<size_t>(writer)]++;
        at = end + 1;
    }
    // The loop above cannot notice records missing from the end of a writer's sequence; the final
    // counts do.
    for (int w = 0; w < Writers; w++)
        EXPECT_EQ(next[static_cast<size_t>(w)], PerWriter);
}

// ---------------------------------------------------------------------------
// A reference model of retirement and naming, against the binary.

struct Rules {
    std::string tz;
    std::string templ;
    long long period;
};

struct ModelLog {
    bool open = false;
    std::string name;
    // The first second that no longer belongs to the log: opened at 100 with period 60, it still
    // takes a chunk at 159 but not one at 160.
    long long end = 0;
    // Day of the month of the latest chunk, not of the opening. -1 matches no real day.
    int lastDay = -1;
};

// Uses the time zone of the test process, so callers set TZ and call tzset() first.
std::tm localAt(long long t)
{
    time_t tt = static_cast<time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

// Which file a chunk arriving at `t` goes to: a log is retired when its
// period has run out or the local day of the month differs from the last
// chunk's; a new one is named from the arrival time and ends a period later.
std::string route(ModelLog &log, const Rules &rules, long long t)
{
    std::tm tm = localAt(t);
    // Only the day of the month is compared, so a jump from the 5th of one month to the 5th of the
    // next retires the log through its period alone. Setting the clock back within the same day
    // keeps the log open.
    if (log.open && (log.end <= t || tm.tm_mday != log.lastDay))
        log.open = false;
    // Updated for every chunk, whether or not a log is opened, so that the next call compares with
    // the latest arrival.
    log.lastDay = tm.tm_mday;
    if (!log.open) {
        char name[1024];
        strftime(name, sizeof name, rules.templ.c_str(), &tm);
        // With a period of LLONG_MAX the sum would overflow, so the end is held at LLONG_MAX. The
        // subtraction in the test cannot overflow for the positive times used here.
        log = {true, name, rules.period > LLONG_MAX - t ? LLONG_MAX : t + rules.period, log.lastDay};
    }
    return log.name;
}

long long nextLocalMidnight(long long t)
{
    std::tm tm = localAt(t);
    // mktime carries a day past the month's end into the next month. Working through the calendar
    // instead of adding 86400 stays right on days of 23 or 25 hours.
    tm.tm_mday += 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // -1 lets mktime work out whether summer time holds on the new date, which may differ from the
    // date of t.
    tm.tm_isdst = -1;
    return static_cast<long long>(mktime(&tm));
}

long long lastSecondsOfMonth(long long t)
{
    std::tm tm = localAt(t);
    tm.tm_mon += 1;
    // The day is set to 1 before mktime runs; keeping the 31st while stepping to a shorter month
    // would carry over into the month after. December becomes month 12, which mktime turns into
    // January.
    tm.tm_mday = 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return static_cast<long long>(mktime(&tm)) - 3;
}

class Model : public testing::TestWithParam<int> {};

// Computes names and contents with route() first, then plays the same steps to the binary and
// compares the complete set of files.
TEST_P(Model, RandomScenariosMatchTheBinary)
{
    const char *zones[] = {"UTC0",
                           "XXX-5",
                           "CET-1CEST,M3.5.0,M10.5.0/3",
                           "EST5EDT,M3.2.0,M11.1.0",
                           "AEST-10AEDT,M10.1.0,M4.1.0/3",
                           "IST-5:30",
                           "NZST-12NZDT,M9.5.0,M4.1.0/3"};
    // Names such as "%H" and "day%d" come round again, so a later log can carry an earlier one's
    // name; the expected content is then appended to, not replaced.
    const char *templates[] = {"%Y%m%d-%H%M%S", "%Y%m%d", "%H", "day%d", "%j.%y-%M", "%F_%T"};
    const long long periods[] = {1, 2, 3, 59, 60, 3600, 86400, 604800, 2678400, 31536000, 94608000, LLONG_MAX};
    const long long starts[] = {T0, 1792880000 /* Berlin fall-back day */, 1835395200 /* 2028-02-28 */,
                                1798675200 /* 2026-12-31 */, 1774738800 /* spring forward */};
    constexpr int PerShard = 25;
    for (int i = 0; i < PerShard; i++) {
        // Eight shards of 25 give 200 scenarios, with seeds 0 to 24, 1000 to 1024 and so on up to
        // 7024. The seed alone decides the whole scenario.
        unsigned seed = static_cast<unsigned>(GetParam() * 1000 + i);
        SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun: --gtest_filter='*Model*' and this seed)");
        std::mt19937_64 rng(seed);
        Rules rules{zones[rng() % std::size(zones)], templates[rng() % std::size(templates)],
                    periods[rng() % std::size(periods)]};
        SCOPED_TRACE("TZ=" + rules.tz + " template " + rules.templ + " period " + std::to_string(rules.period));
        // The model runs in this process and must name files in the same zone that the child gets
        // through its environment.
        setenv("TZ", rules.tz.c_str(), 1);
        tzset();

        long long t = starts[rng() % std::size(starts)] + static_cast<long long>(rng() % 86400);
        int chunks = 5 + static_cast<int>(rng() % 20);
        std::vector<std::pair<long long, std::string>> steps;
        ModelLog log;
        Files expected;
        for (int k = 0; k < chunks; k++) {
            switch (rng() % 10) {
            case 0:
                t -= 1 + static_cast<long long>(rng() % 90000);
                break; // back
            case 1:
                t = nextLocalMidnight(t) - 1 + static_cast<long long>(rng() % 3);
                break; // midnight
            case 2:
                // From three seconds before the month's end to two seconds after it, 23:59:57 to
                // 00:00:02.
                t = lastSecondsOfMonth(t) + static_cast<long long>(rng() % 6);
                break; // month end
            case 3:
                t += static_cast<long long>(rng() % 40000000);
                break; // long idle
            case 4:
                break; // same second
            default:
                // Moves by 0 to twice the period, so chunks fall on both sides of its end: period
                // 60 gives 0 to 120 seconds. The cap of 100000 keeps the doubling from overflowing
                // at LLONG_MAX.
                t += static_cast<long long>(
                    rng() % static_cast<unsigned long long>(std::min<long long>(rules.period, 100000) * 2 + 1));
            }
            // A quarter of the chunks are a full 65,536 bytes; the others mix tiny and larger
            // ones. The size is never 0, which data.front() below relies on.
            size_t size = rng() % 4 == 0 ? 65536 : 1 + rng() % (rng() % 2 ? 64 : 65536);
            std::string data(size, static_cast<char>('A' + k % 26));
            // A digit marks where each chunk begins and the letter changes with each step, so a
            // misplaced chunk can be told from the stored text.
            data.front() = static_cast<char>('0' + k % 10);
            steps.emplace_back(t, data);
            expected[route(log, rules, t)] += data;
        }

        Sandbox box;
        box.setClock(steps.front().first);
        Child child(box, {.args = {"logs/" + rules.templ, std::to_string(rules.period)}, .env = {"TZ=" + rules.tz}});
        for (auto &[at, data] : steps) {
            // The model gives each chunk one arrival time, so the clock has to move before the
            // chunk is sent, and the chunk has to land before the next move.
            box.setClock(at);
            child.sendAndLand(data);
        }
        child.closeInput();
        ASSERT_EQ(child.wait().status, 3);
        // Compares whole maps, so an extra or a missing file fails as surely as wrong content.
        ASSERT_EQ(box.files(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, Model, testing::Range(0, 8));

// ---------------------------------------------------------------------------
// Faults in the middle of a stream: the exact end, and all stored before it.

// Each run ends by its fault, at its last step.
struct MidFault : Scenario {
    bool tmpfs = false; // a 16 KiB file system at logs/full
};

class MidStream : public testing::TestWithParam<MidFault> {};

TEST_P(MidStream, EndsExactlyAndKeepsWhatWasStored)
{
    const MidFault &c = GetParam();
    Sandbox box;
    // Declared after box and therefore destroyed before it, so the mount inside the sandbox is let
    // go first.
    std::unique_ptr<Tmpfs> disk;
    if (c.tmpfs) {
        // Mode 0755, not tmpfs's 1777: a root logger tells of a directory others may write.
        disk = std::make_unique<Tmpfs>(box.logs() + "/full", "size=16k,mode=0755");
        if (!disk->failure().empty())
            SKIP_OR_FAIL("cannot mount a small file system (needs root): " + disk->failure());
    }
    play(box, c);
}

// Sized so that the first chunk fits and the second crosses the limit: 16,384 bytes leave room for
// 6,384 of B, and a limit of 15,000 leaves room for 5,000.
const std::string A(10000, 'a'), B(10000, 'b');

// The expected status tells the kinds of failure apart: 5 for a failed write, 2 for a log that
// cannot be opened, 4 for failing input. In the rotation rows the file from the first step must
// keep its "a", and the "b" that met the fault appears nowhere.
INSTANTIATE_TEST_SUITE_P(
    Table, MidStream,
    testing::Values(
        MidFault{{.name = "disk fills up",
                  .args = {"logs/full/x", "60"},
                  .steps = {{T0, A}, {T0, B}},
                  .expected = {{"full/x", A + B.substr(0, 16384 - A.size())}},
                  .status = 5,
                  .err = "logs/full/x: No space left on device\n"},
                 true},
        MidFault{{.name = "short write then a failing one",
                  .args = {"logs/x", "60"},
                  .steps = {{T0, A}, {T0, B}},
                  .expected = {{"x", A + B.substr(0, 5000)}},
                  .status = 5,
                  .err = "logs/x: File too large\n",
                  .fileSizeLimit = 15000}},
        MidFault{
            {.name = "directory gone at the next rotation",
             .args = {"logs/sub/%H%M%S", "60"},
             .steps = {{T0, "a", [](const Sandbox &b) { mkdir((b.logs() + "/sub").c_str(), 0755); }},
                       {T0 + 60, "b",
                        [](const Sandbox &b) { rename((b.logs() + "/sub").c_str(), (b.logs() + "/moved").c_str()); }}},
             .expected = {{"moved/120000", "a"}},
             .status = 2,
             .err = "logs/sub/120100: No such file or directory\n"}},
        MidFault{{.name = "next name is a directory",
                  .args = {"logs/%H%M%S", "60"},
                  .steps = {{T0, "a"},
                            {T0 + 60, "b", [](const Sandbox &b) { mkdir((b.logs() + "/120100").c_str(), 0755); }}},
                  .expected = {{"120000", "a"}},
                  .status = 2,
                  .err = "logs/120100: Is a directory\n"}},
        MidFault{{.name = "input fails mid-stream",
                  .args = {"logs/x", "60"},
                  .steps = {{T0, "a"}, {T0 + 1, "b"}, {T0 + 2, "c"}},
                  .expected = {{"x", "ab"}},
                  .env = {"FAULT_READ_FAIL=3:5"},
                  .status = 4,
                  .shim = true}}),
    ByName());

// ---------------------------------------------------------------------------
// Hostile and odd input.

TEST(Hostile, EveryConversionExpandsAsTheSystemDoes)
{
    const char *conversions[] = {
        "a",  "A",  "b",  "B",  "c",  "C",  "d",  "D",  "e",  "F",  "g",  "G",  "h",  "H",  "I",  "j",   "k",
        "l",  "m",  "M",  "n",  "p",  "P",  "r",  "R",  "s",  "S",  "t",  "T",  "u",  "U",  "V",  "w",   "W",
        "x",  "X",  "y",  "Y",  "z",  "Z",  "+",  "%",  "Ec", "EC", "Ex", "EX", "Ey", "EY", "Od", "Oe",  "OH",
        "OI", "Om", "OM", "OS", "Ou", "OU", "OV", "Ow", "OW", "Oy", "_H", "-d", "0e", "^a", "#b", "10Y", "-10d",
        "q",  "J",  "K",  "L",  "N",  "Q",  "v",  "i",  "o",  "E",  "O",  "1",  "@",  "!",  "",   "5",   "E%"};
    setenv("TZ", "UTC0", 1);
    tzset();
    std::tm tm = localAt(T0);
    Sandbox box;
    int index = 0;
    for (const char *conversion : conversions) {
        // The index gives every conversion its own file. The text behind it matters too: the empty
        // entry makes "%-end", where what follows the percent sign may be read as part of a
        // conversion.
        std::string templ = "logs/" + std::to_string(index++) + "-%" + conversion + "-end";
        SCOPED_TRACE(templ);
        char name[1024];
        size_t length = strftime(name, sizeof name, templ.c_str(), &tm);
        ASSERT_GT(length, 0U);
        Result r = run(box, {.args = {templ, "60"}}, "x");
        // Position 5 is just past "logs/", so this finds a slash made by the conversion itself.
        // "%D", for example, gives month/day/year and so names directories that do not exist.
        if (std::string(name).find('/', 5) != std::string::npos) {
            EXPECT_EQ(r.status, 2); // no directories are created
            EXPECT_EQ(r.err, std::string(name) + ": No such file or directory\n");
        } else {
            EXPECT_EQ(r.status, 3) << r.err;
            EXPECT_EQ(readFile(box.dir() + "/" + name), "x");
        }
    }
}

struct Length {
    const char *name;
    // Length in bytes of the expanded path, not of the template.
    int size;
    const char *locale;
};

class NameLength : public testing::TestWithParam<Length> {};

// Four directories of 250 characters leave room for a file name of at most
// 255, so 1,023 bytes reach the file system and open.
TEST_P(NameLength, FitsUpTo1023BytesAndIsRefusedBeyond)
{
    const Length &c = GetParam();
    Sandbox box;
    std::string dirs = "logs";
    for (char d : {'A', 'B', 'C', 'D'}) {
        dirs += "/" + std::string(250, d);
        // mkdir creates only the last component, so the levels are made one at a time from the
        // outside in.
        mkdir((box.dir() + "/" + dirs).c_str(), 0755);
    }
    // "%B" is "March" or "März": five bytes either way, one of them multi-byte.
    std::string prefix = dirs + "/f";
    // The prefix is 4 + 4 * 251 + 2 = 1010 bytes. For a size of 1023 that leaves 1023 - 1010 - 5 =
    // 8 letters of padding before the month. The template is three bytes shorter than the name, so
    // at size 1024 it is the expansion that goes over the limit.
    std::string templ = prefix + std::string(static_cast<size_t>(c.size) - prefix.size() - 5, 'p') + "%B";
    std::string name = templ.substr(0, templ.size() - 2) + (std::string(c.locale) == "C" ? "March" : "M\xC3\xA4rz");
    ASSERT_EQ(name.size(), static_cast<size_t>(c.size));
    Result r = run(box, {.args = {templ, "60", c.locale}, .env = {"LOCPATH=" + localeDir()}}, "x");
    if (c.size <= 1023) {
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(readFile(box.dir() + "/" + name), "x");
    } else {
        EXPECT_EQ(r.status, 2);
        // The message carries the template as it was given, not the expanded name, and no byte may
        // have been stored anywhere.
        EXPECT_EQ(r.err, templ + ": File name too long\n");
        EXPECT_EQ(box.totalSize(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NameLength,
                         testing::Values(Length{"1023 C", 1023, "C"}, Length{"1024 C", 1024, "C"},
                                         Length{"1025 C", 1025, "C"}, Length{"1023 German", 1023, "de_DE.UTF-8"},
                                         Length{"1024 German", 1024, "de_DE.UTF-8"},
                                         Length{"1025 German", 1025, "de_DE.UTF-8"}),
                         ByName());

TEST(Hostile, TemplateOfOnlyPercentNamesPercent)
{
    Sandbox box;
    Result r = run(box, {.args = {"%%", "60"}}, "x");
    EXPECT_EQ(r.status, 3);
    // The template has no directory part, so the file is in the sandbox's top directory and not
    // under logs.
    EXPECT_EQ(readFile(box.dir() + "/%"), "x");
}

TEST(Hostile, EveryByteValuePassesUnchanged)
{
    // The explicit length is needed because a plain C string would stop at the first NUL; 11 also
    // takes in the literal's closing NUL.
    std::string data = std::string("a\0b\r\nc\r\n\x1a\n", 11);
    for (int i = 0; i < 256; i++)
        data += static_cast<char>(i);
    data += "\x1a";
    Sandbox box;
    Result r = run(box, {.args = {"logs/x", "60"}}, data);
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(box.files()["x"] == data);
}

// Reads never exceed the buffer: a long line and a held-back burst both come
// through in chunks of at most 65,536 bytes, and whole.
TEST(Hostile, LongLineAndBurstArriveInFullChunks)
{
    Sandbox box;
    std::string readLog = box.dir() + "/reads";
    Child child(
        box,
        {.args = {"logs/x", "60"}, .env = {"FAULT_READ_LOG=" + readLog}, .preload = FAULTSHIM, .fakeClock = false});
    std::string line(1 << 20, 'L');
    child.sendAndLand(line);
    for (long long size : readSizes(readLog))
        EXPECT_LE(size, 65536);

    // Held back while stopped, a burst waits in a pipe made large enough.
    ASSERT_GE(fcntl(child.input(), F_SETPIPE_SZ, 1 << 20), 4 * 65536 + 100);
    size_t readsBefore = readSizes(readLog).size();
    // The order matters: the logger first finishes its earlier reads, is then stopped, and gets
    // the burst only once it has really stopped. If it were running, it could read part of the
    // burst early and the sizes checked below would vary.
    child.waitBlockedInRead();
    kill(child.pid(), SIGSTOP);
    child.waitStopped();
    std::string burst(4 * 65536 + 100, 'B');
    child.send(burst);
    kill(child.pid(), SIGCONT);
    child.waitLanded(static_cast<long long>(line.size() + burst.size()));
    child.closeInput();
    EXPECT_EQ(child.wait().status, 3);
    std::vector<long long> sizes = readSizes(readLog);
    std::vector<long long> burstReads(sizes.begin() + static_cast<long>(readsBefore), sizes.end());
    // Four full buffers, the remaining 100 bytes, and the 0 that read returns at the end of the
    // input.
    EXPECT_EQ(burstReads, (std::vector<long long>{65536, 65536, 65536, 65536, 100, 0}));
    EXPECT_TRUE(box.files()["x"] == line + burst);
}

// ---------------------------------------------------------------------------
// memcheck over a stream with rotations.

TEST(Valgrind, MemcheckFindsNothingOverRotations)
{
    // The sanitize test preset leaves this test out.
    if (getenv("LOGCYCLE_SANITIZED"))
        GTEST_SKIP() << "sanitizer build: memcheck runs on the plain build";
    if (access("/usr/bin/valgrind", X_OK) != 0)
        SKIP_OR_FAIL("valgrind is not installed (tests/run-all installs it)");
    Sandbox box;
    Child child(box, {.args = {"logs/%H%M%S", "60"},
                      .wrapper = {"/usr/bin/valgrind", "--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
                                  "--track-fds=no", "-q"}});
    for (int i = 0; i < 5; i++) {
        // Each step is one full period later, so each chunk retires the log before it and five
        // chunks make five files.
        box.setClock(T0 + 60 * i);
        child.sendAndLand(std::string(1000 + static_cast<size_t>(i), 'v'));
    }
    child.closeInput();
    Result r = child.wait(std::chrono::seconds(60));
    // Memcheck exits with 99 when it finds errors, so a 3 means the logger's own status came
    // through.
    EXPECT_EQ(r.status, 3) << r.err;
    // Valgrind 3.19 does not know openat2 and says so (lines of its own,
    // "--PID-- "); the program then reaches its names the other way.
    std::string said;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("--", 0) != 0)
            said += line + "\n";
    EXPECT_EQ(said, "");
    EXPECT_EQ(box.files().size(), 5U);
}

} // namespace
