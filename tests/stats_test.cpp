// SPDX-License-Identifier: BSD-2-Clause
// --stats: what the file says after a run, checked by promtool where it is
// installed; --mode and --group on the files and directories made; SIGHUP,
// which never ends the program, rotates nothing and loses no line.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace harness;

namespace {

using harness::PrintTo;

// The samples of a --stats file by name and labels, without the template's.
std::map<std::string, long long> samples(const std::string &text, const std::string &templ)
{
    // Samples are keyed by metric name and any other labels, so a test can look up one figure
    // without repeating the template. Text after the last newline is not looked at, and empty text
    // gives an empty map.
    std::map<std::string, long long> found;
    std::string label = "template=\"" + templ + "\"";
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = text.substr(at, end - at);
        if (line.empty() || line[0] == '#')
            continue;
        // The value is cut off at the last space, because the template inside the label may hold
        // spaces of its own.
        size_t space = line.rfind(' ');
        std::string series = line.substr(0, space);
        size_t l = series.find(label);
        if (l == std::string::npos) {
            ADD_FAILURE() << "a sample without the template's label: " << line;
            continue;
        }
        // The label goes together with the comma after it, if there is one:
        // {template="logs/x",reason="size"} becomes {reason="size"}. The template is compared as
        // it stands, so one that FILE has to escape is not found here.
        series.erase(l, label.size() + (series[l + label.size()] == ',' ? 1 : 0));
        // A series whose one label was the template's is left with empty braces; without them its
        // key is the bare metric name that the tables use.
        if (series.ends_with("{}"))
            series.resize(series.size() - 2);
        // stoll throws on a value that does not begin with a number, which fails the test. A
        // series given twice keeps its last value.
        found[series] = std::stoll(line.substr(space + 1));
    }
    return found;
}

// One row of the table: the run itself as a Scenario, in the inner braces, then the figures FILE
// must show after it.
struct StatsCase : Scenario {
    std::map<std::string, long long> figures; // besides those 0 (the start time aside); none: no file
};

class Stats : public testing::TestWithParam<StatsCase> {};

TEST_P(Stats, FileCountsWhatTheRunDid)
{
    // The figures are compared as a whole map, so a counter that moved without being named in the
    // row fails the case just as a wrong number does.
    const StatsCase &c = GetParam();
    Sandbox box;
    play(box, c);
    std::string text = readFile(box.dir() + "/metrics.prom");
    // A row without figures expects FILE not to be there, which reads as empty text; there is
    // nothing further to compare.
    if (c.figures.empty()) {
        EXPECT_EQ(text, "");
        return;
    }
    // The template is the last argument but one, before the period, so every row's args must end
    // in those two.
    std::map<std::string, long long> got = samples(text, c.args[c.args.size() - 2]);
    // Checked by itself and then taken out, since the rows do not list it. A missing sample reads
    // as 0 through operator[] and fails here.
    EXPECT_GT(got["logcycle_start_time_seconds"], 0);
    got.erase("logcycle_start_time_seconds");
    // Rows give the last write in seconds after T0: a write at T0 + 2 is listed as 2. A run that
    // stored nothing has 0, which stays as it is instead of turning negative.
    if (got["logcycle_last_write_timestamp_seconds"] > 0)
        got["logcycle_last_write_timestamp_seconds"] -= T0;
    // This has to come after the subtraction: a last write at T0 itself has become 0 by now and is
    // dropped, which is why the row that cuts by size lists no timestamp.
    std::erase_if(got, [](const auto &entry) { return entry.second == 0; });
    EXPECT_EQ(got, c.figures) << text;
    // promtool reads the exposition format from standard input and ends with a status other than 0
    // if it finds fault. Where it is not installed the figures above are the whole check.
    if (access("/usr/bin/promtool", X_OK) == 0) {
        Shell check = shell("promtool check metrics < " + shellWord(box.dir() + "/metrics.prom"));
        EXPECT_EQ(check.status, 0) << check.output;
    }
    // The temporary name is gone with the rename.
    EXPECT_NE(access((box.dir() + "/.metrics.prom.logcycle-tmp").c_str(), F_OK), 0);
}

// A relative name, which the tests read back as metrics.prom in the sandbox's own directory.
const char *const Stat = "--stats=metrics.prom";

// The first row shows how the figures come about: "a\n", "bb\n" and "c\n" are 2 + 3 + 2 = 7 bytes
// in three reads and three records. Three files are opened but two retired, as the last is still
// current when input ends. Cutting by size gives the same 3 and 2 from a single read of 6 bytes.
// In the two rows where a write or an open fails, the bytes count as read but no stored figure is
// listed, which means it must be 0.
INSTANTIATE_TEST_SUITE_P(
    Table, Stats,
    testing::Values(StatsCase{{.name = "periods",
                               .args = {Stat, "logs/%H%M%S", "1"},
                               .steps = {{T0, "a\n"}, {T0 + 1, "bb\n"}, {T0 + 2, "c\n"}},
                               .expected = {{"120000", "a\n"}, {"120001", "bb\n"}, {"120002", "c\n"}}},
                              {{"logcycle_read_bytes_total", 7},
                               {"logcycle_read_chunks_total", 3},
                               {"logcycle_stored_bytes_total", 7},
                               {"logcycle_stored_records_total", 3},
                               {"logcycle_files_opened_total", 3},
                               {"logcycle_files_retired_total{reason=\"period\"}", 2},
                               {"logcycle_last_write_timestamp_seconds", 2}}},
                    StatsCase{{.name = "the day changes within a period",
                               .args = {Stat, "logs/%d", "86400"},
                               .steps = {{T0, "a\n"}, {T0 + 43200, "b\n"}},
                               .expected = {{"06", "a\n"}, {"07", "b\n"}},
                               .env = {"TZ=UTC0"}},
                              {{"logcycle_read_bytes_total", 4},
                               {"logcycle_read_chunks_total", 2},
                               {"logcycle_stored_bytes_total", 4},
                               {"logcycle_stored_records_total", 2},
                               {"logcycle_files_opened_total", 2},
                               {"logcycle_files_retired_total{reason=\"day\"}", 1},
                               {"logcycle_last_write_timestamp_seconds", 43200}}},
                    StatsCase{{.name = "size cuts",
                               .args = {Stat, "--size=2", "logs/x", "60"},
                               .steps = {{T0, "a\nb\nc\n"}},
                               .expected = {{"x", "a\n"}, {"x.1", "b\n"}, {"x.2", "c\n"}}},
                              {{"logcycle_read_bytes_total", 6},
                               {"logcycle_read_chunks_total", 1},
                               {"logcycle_stored_bytes_total", 6},
                               {"logcycle_stored_records_total", 3},
                               {"logcycle_files_opened_total", 3},
                               {"logcycle_files_retired_total{reason=\"size\"}", 2}}},
                    StatsCase{{.name = "a write that fails ends the program, counted",
                               .args = {Stat, "/dev/full", "60"},
                               .steps = {{T0, "abc"}},
                               .status = 5,
                               .err = "/dev/full: No space left on device\n"},
                              {{"logcycle_read_bytes_total", 3},
                               {"logcycle_read_chunks_total", 1},
                               {"logcycle_files_opened_total", 1},
                               {"logcycle_failures_total{kind=\"write\"}", 1}}},
                    StatsCase{{.name = "an open that fails ends the program, counted",
                               .args = {Stat, "logs/missing/x", "60"},
                               .steps = {{T0, "a\n"}},
                               .status = 2,
                               .err = "logs/missing/x: No such file or directory\n"},
                              {{"logcycle_read_bytes_total", 2},
                               {"logcycle_read_chunks_total", 1},
                               {"logcycle_failures_total{kind=\"open\"}", 1}}},
                    StatsCase{{.name = "commands run and failed",
                               .args = {Stat, "--on-retire=: \"$1\"; exit 1", "logs/%H%M%S", "1"},
                               .steps = {{T0, "a\n"}, {T0 + 1, "b\n"}},
                               .expected = {{"120000", "a\n"}, {"120001", "b\n"}},
                               .err = "logcycle: --on-retire: the command for logs/120000 ended with status 1; it is "
                                      "tried again 2 s, 10 s, 1 min, 5 min and 30 min after\nlogcycle: --on-retire: "
                                      "end of input: logs/120000 is left for the next run to try again\n"},
                              {{"logcycle_read_bytes_total", 4},
                               {"logcycle_read_chunks_total", 2},
                               {"logcycle_stored_bytes_total", 4},
                               {"logcycle_stored_records_total", 2},
                               {"logcycle_files_opened_total", 2},
                               {"logcycle_files_retired_total{reason=\"period\"}", 1},
                               {"logcycle_retire_commands_run_total", 1},
                               {"logcycle_retire_commands_failed_total", 1},
                               {"logcycle_last_write_timestamp_seconds", 1}}},
                    StatsCase{
                        {.name = "a file that cannot be written is told once and logging goes on",
                         .args = {"--stats=nowhere/metrics.prom", "logs/%H%M%S", "1"},
                         .steps = {{T0, "a\n"}, {T0 + 1, "b\n"}, {T0 + 2, "c\n"}},
                         .expected = {{"120000", "a\n"}, {"120001", "b\n"}, {"120002", "c\n"}},
                         .err = "logcycle: --stats: cannot write nowhere/metrics.prom: No such file or directory\n"},
                        {}}),
    ByName());

// Under --mkdir, FILE in a directory the first open makes is written from
// then on, with nothing told of the directory that was not there yet.
TEST(StatsMkdir, FileBesideTheLogsOnceTheirDirectoryIsMade)
{
    // The directory logs/new does not exist when the program starts, so an attempt to write FILE
    // before the first line has nowhere to put it.
    Sandbox box;
    Child child(box, {.args = {"--mkdir", "--stats=logs/new/metrics.prom", "logs/new/%H%M%S", "1"}});
    // The writer waits for its first snapshot, or has tried it, before the
    // first line makes the directory.
    ASSERT_TRUE(waitUntil([&] {
        // The first field of /proc/PID/syscall is the number of the call a process is blocked in.
        // For a process that is running, or has gone, atol gives 0, which is not a poll, and the
        // next attempt looks again.
        for (pid_t p : descendants(child.pid())) {
            long call = atol(readFile("/proc/" + std::to_string(p) + "/syscall").c_str());
            if (call == SYS_poll || call == SYS_ppoll)
                return true;
        }
        return false;
    }));
    // Sent only after the wait above, so that the directory is made while the writer is already up
    // and must find it later.
    child.send("a\n");
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    // Empty standard error is the point of the test: a missing directory is told in the table's
    // last row, but not here, where --mkdir is going to make it.
    EXPECT_EQ(r.err, "");
    std::map<std::string, long long> got = samples(readFile(box.logs() + "/new/metrics.prom"), "logs/new/%H%M%S");
    EXPECT_EQ(got["logcycle_stored_bytes_total"], 2);
    EXPECT_EQ(got["logcycle_files_opened_total"], 1);
}

// A file retired and handed off while input is idle: FILE shows it, and the
// command's end, without waiting for more input.
TEST(StatsIdle, AHandOffIsShownWithoutInput)
{
    // The input stays open and silent from the clock step until FILE has been seen, so neither a
    // line nor the end of input can be what brings the figures out.
    Sandbox box;
    // The command fails on purpose, so that one hand-off moves both the count of commands run and
    // the count of those failed.
    Child child(box, {.args = {Stat, "--on-retire=: \"$1\"; exit 1", "logs/%H%M%S", "1"}});
    child.sendAndLand("a\nb\n");
    // One second is the whole period, so this step alone makes logs/120000 due for retirement.
    box.setClock(T0 + 1);
    std::map<std::string, long long> got;
    // All three figures must stand in the same reading of FILE. The map is captured by reference
    // and keeps the last reading for the check of the stored records below.
    bool shown = waitUntil([&] {
        got = samples(readFile(box.dir() + "/metrics.prom"), "logs/%H%M%S");
        return got["logcycle_files_retired_total{reason=\"period\"}"] == 1 &&
               got["logcycle_retire_commands_run_total"] == 1 && got["logcycle_retire_commands_failed_total"] == 1;
    });
    EXPECT_TRUE(shown) << readFile(box.dir() + "/metrics.prom");
    EXPECT_EQ(got["logcycle_stored_records_total"], 2);
    child.closeInput();
    EXPECT_EQ(child.wait().status, 3);
}

// The template's label holds any byte a name may have, escaped.
TEST(StatsLabel, EscapesQuotesBackslashesAndNewlines)
{
    // The text is searched directly instead of through samples(), which looks for the template
    // unescaped and would not find it.
    Sandbox box;
    // The name holds a quote, a backslash and a real newline. In FILE they must appear as two
    // characters each, the newline as a backslash and an n, or it would split the sample over two
    // lines.
    std::string templ = "logs/a\"b\\c\nd";
    Result r = run(box, {.args = {Stat, templ, "60"}}, "x\n");
    EXPECT_EQ(r.status, 3) << r.err;
    std::string text = readFile(box.dir() + "/metrics.prom");
    EXPECT_NE(text.find("logcycle_stored_bytes_total{template=\"logs/a\\\"b\\\\c\\nd\"} 2\n"), std::string::npos)
        << text;
}

// ---------------------------------------------------------------------------
// The loggers of one FILE (a graceful reload's old and new): FILE counts what
// all of them did, never less than it did before, the last counts of those
// that ended included, in a record of their own beside it.

const char *const State = "/.metrics.prom.logcycle-state";

// Replaces what the file held. The stream is a temporary, so it is flushed and closed before the
// function returns and a program started next sees the whole text.
void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// For runs whose template is logs/x; with another template samples() would report a failure for
// each sample.
std::map<std::string, long long> figures(const Sandbox &box)
{
    return samples(readFile(box.dir() + "/metrics.prom"), "logs/x");
}

TEST(StatsShared, LoggersAtOnceAndOneAfterAnotherAddUp)
{
    // Two loggers overlap and a third follows them, and after each step FILE must show the sum so
    // far: 2, 5, 9 and then 14 bytes.
    Sandbox box;
    const Options options = {.args = {Stat, "logs/x", "60"}};
    auto old = std::make_unique<Child>(box, options);
    old->sendAndLand("a\n");
    kill(old->pid(), SIGHUP); // FILE at once
    long long started = 0;
    // The wait ensures that the first logger's counts and start time are in FILE before the second
    // logger exists.
    ASSERT_TRUE(waitUntil([&] { return figures(box)["logcycle_stored_bytes_total"] == 2; }));
    started = figures(box)["logcycle_start_time_seconds"];
    // Moves the clock away from the first logger's start, so that a start time taken from a later
    // logger would differ from the one remembered here.
    box.setClock(T0 + 5);
    Child fresh(box, options);
    fresh.sendAndLand("bb\n");
    kill(fresh.pid(), SIGHUP);
    // The 2 bytes of the old logger and the 3 of the new one; 3 alone would mean that the new
    // logger had replaced the old one's counts.
    EXPECT_TRUE(waitUntil([&] { return figures(box)["logcycle_stored_bytes_total"] == 5; }))
        << readFile(box.dir() + "/metrics.prom");
    // The old logger writes once more while the new one is running, as in a graceful reload, and
    // then ends first.
    old->sendAndLand("ccc\n");
    old->closeInput();
    Result r = old->wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    // The old one's last counts stay once it has gone.
    std::map<std::string, long long> got = figures(box);
    // 2 + 3 + 4 bytes, in three lines and three reads. Two files count as opened although both are
    // logs/x, because each logger opened it for itself.
    EXPECT_EQ(got["logcycle_stored_bytes_total"], 9);
    EXPECT_EQ(got["logcycle_stored_records_total"], 3);
    EXPECT_EQ(got["logcycle_read_chunks_total"], 3);
    EXPECT_EQ(got["logcycle_files_opened_total"], 2);
    // The start time stays that of the first logger. A later one beside counters that go on would
    // suggest that they had begun again from 0.
    EXPECT_EQ(got["logcycle_start_time_seconds"], started);
    // The second logger ends before the next run starts, so that run finds no live logger and can
    // have the earlier counts from the record alone.
    fresh.closeInput();
    EXPECT_EQ(fresh.wait().status, 3);
    // A run after them all goes on from their counts.
    Result next = run(box, options, "dddd\n");
    EXPECT_EQ(next.status, 3);
    EXPECT_EQ(next.err, "");
    got = figures(box);
    EXPECT_EQ(got["logcycle_stored_bytes_total"], 14);
    EXPECT_EQ(got["logcycle_read_bytes_total"], 14);
    EXPECT_EQ(got["logcycle_stored_records_total"], 4);
    EXPECT_EQ(got["logcycle_start_time_seconds"], started);
    // The bytes really in the logs agree with the counter, so no logger's share was added twice or
    // left out.
    EXPECT_EQ(box.totalSize(), 14);
    struct stat st;
    // lstat looks at the name itself, not at what a link there would lead to. The record must be
    // open to its owner alone.
    ASSERT_EQ(lstat((box.dir() + State).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
}

// After the machine has started again the record is begun afresh: a power
// cut may have left it behind what FILE showed, which Prometheus would take
// for a reset to 0 and count again.
TEST(StatsShared, ARecordFromBeforeTheMachineStartedIsBegunAfresh)
{
    if (getuid() != 0)
        SKIP_OR_FAIL("needs root for a boot of its own (a boot_id in a mount namespace)");
    Sandbox box;
    const Options options = {.args = {Stat, "logs/x", "60"}};
    // Two ordinary runs first show that the record does add up, 2 + 3 = 5; otherwise the fresh
    // start below would prove nothing.
    EXPECT_EQ(run(box, options, "a\n").status, 3);
    EXPECT_EQ(run(box, options, "bb\n").status, 3);
    EXPECT_EQ(figures(box)["logcycle_stored_bytes_total"], 5);
    // The content that the wrapped run will read as the kernel's boot_id, unlike the one the two
    // runs before it saw.
    writeFile(box.dir() + "/boot_id", "00000000-0000-4000-8000-000000000000\n");
    Options rebooted = options;
    // unshare -m gives the run a mount namespace of its own, so the bind mount over boot_id is not
    // seen by the rest of the machine. For sh -c the first argument after the script is $0, here
    // the planted file, and what follows becomes "$@", the command to run. exec puts that command
    // in the shell's place, so signals and the exit status are its own.
    rebooted.wrapper = {"/usr/bin/unshare",
                        "-m",
                        "/bin/sh",
                        "-c",
                        "mount --bind \"$0\" /proc/sys/kernel/random/boot_id && exec \"$@\"",
                        box.dir() + "/boot_id"};
    box.setClock(T0 + 100);
    Result r = run(box, rebooted, "ccc\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    std::map<std::string, long long> got = figures(box);
    // "ccc\n" alone is 4 bytes; had the old record been carried on, this would be 5 + 4 = 9. The
    // start time must be new as well, as the counters begin again with it.
    EXPECT_EQ(got["logcycle_stored_bytes_total"], 4);
    EXPECT_EQ(got["logcycle_start_time_seconds"], T0 + 100);
}

// A logger killed while it held bytes: the writer it leaves behind takes
// them out of FILE's bytes held, as nothing holds them any more.
TEST(StatsShared, ALoggerKilledHoldingBytesLeavesNoneHeld)
{
    // Each write to /dev/full fails for want of space, and under --retry the logger keeps the
    // bytes and goes on, so "abc\n" stays held as 4 bytes.
    Sandbox box;
    Child child(box, {.args = {Stat, "--retry", "/dev/full", "60"}});
    child.send("abc\n");
    auto held = [&] { return samples(readFile(box.dir() + "/metrics.prom"), "/dev/full")["logcycle_held_bytes"]; };
    // Seeing 4 first is needed: a sample that is missing also reads as 0, so the later wait for 0
    // would pass even if nothing had ever been held.
    ASSERT_TRUE(waitUntil([&] { return held() == 4; })) << readFile(box.dir() + "/metrics.prom");
    // SIGKILL cannot be caught, so the logger has no chance to correct FILE itself.
    ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
    EXPECT_TRUE(waitUntil([&] { return held() == 0; })) << readFile(box.dir() + "/metrics.prom");
}

struct UnkeptCase {
    const char *name;
    // Puts something at the record's name before the program starts. The file called target is
    // already there, so a case can link to it.
    std::function<void(const Sandbox &)> plant;
    const char *err;   // told
    // Either "-> " and where a symbolic link leads, or the first seven bytes of a file.
    std::string after; // what is at the record's name afterwards
};

// googletest finds this overload and names the case in its messages instead of printing its bytes.
void PrintTo(const UnkeptCase &c, std::ostream *os)
{
    *os << c.name;
}

class StatsUnkept : public testing::TestWithParam<UnkeptCase> {};

// What stands at the record's name and is not a record of logcycle's own is
// left as it is, and FILE counts the logger alone; a damaged record of its
// own is begun afresh.
TEST_P(StatsUnkept, TheLoggerCountsAloneOrAfresh)
{
    const UnkeptCase &c = GetParam();
    Sandbox box;
    // Stands for a file that belongs to someone else. The symbolic and the hard link both lead to
    // it, so anything written through the record's name would show up here.
    writeFile(box.dir() + "/target", "the operator's\n");
    c.plant(box);
    Result r = run(box, {.args = {Stat, "logs/x", "60"}}, "a\nb\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, c.err);
    // "a\nb\n" is 4 bytes in every case: whatever stands at the record's name, FILE still counts
    // this logger in full.
    EXPECT_EQ(figures(box)["logcycle_stored_bytes_total"], 4) << readFile(box.dir() + "/metrics.prom");
    EXPECT_EQ(readFile(box.dir() + "/target"), "the operator's\n");
    // readlink does not end the text with a null byte, so the buffer starts as zeros and its last
    // byte is kept back.
    char target[256] = {};
    ssize_t n = readlink((box.dir() + State).c_str(), target, sizeof target - 1);
    // readlink fails for anything but a symbolic link, and then the content is read: "the ope" is
    // the beginning of the operator's text left alone, "lcstat1" the beginning of a record made
    // afresh.
    EXPECT_EQ(n >= 0 ? "-> " + std::string(target) : readFile(box.dir() + State).substr(0, 7), c.after);
}

const char *const NotOwn = "logcycle: --stats: .metrics.prom.logcycle-state is not logcycle's own: metrics.prom "
                           "counts this logger alone\n";

// The first two cases expect the message and an untouched name. The damaged record expects no
// message at all, since it is simply replaced.
INSTANTIATE_TEST_SUITE_P(
    Table, StatsUnkept,
    testing::Values(
        UnkeptCase{"a symbolic link", [](const Sandbox &box) { symlink("target", (box.dir() + State).c_str()); },
                   NotOwn, "-> target"},
        UnkeptCase{"a file with another name too",
                   [](const Sandbox &box) { link((box.dir() + "/target").c_str(), (box.dir() + State).c_str()); },
                   NotOwn, "the ope"},
        UnkeptCase{"a damaged record",
                   [](const Sandbox &box) {
                       writeFile(box.dir() + State, std::string(300, 'x'));
                       // The mode that logcycle gives its record, so that what sets this file
                       // apart from a real one is its content and not its permissions.
                       chmod((box.dir() + State).c_str(), 0600);
                   },
                   "", "lcstat1"}),
    ByName());

// ---------------------------------------------------------------------------
// --mode and --group: what is created gets them exactly, whatever the umask;
// what exists keeps its own.

gid_t adm()
{
    // The table calls this when the tests are registered, before a test can skip itself, so it has
    // to return a number even on a system without the group.
    const group *gr = getgrnam("adm");
    return gr ? gr->gr_gid : 4;
}

struct OwnCase : Scenario {
    mode_t file;
    // Derived from the file's mode: wherever a class may read, it may also search, so 0640 goes
    // with 0750, 0604 with 0705 and 0644 with 0755.
    mode_t dirs; // logs/2026 and logs/2026/03, made by --mkdir
    gid_t group;
};

class Ownership : public testing::TestWithParam<OwnCase> {};

TEST_P(Ownership, ExactlyTheModeAndGroupAsked)
{
    // The directories are checked as well as the file, since --mkdir makes them in the same run
    // and a umask would cut their modes too.
    const OwnCase &c = GetParam();
    if (getuid() != 0)
        SKIP_OR_FAIL("needs root to give group adm");
    Sandbox box;
    play(box, c);
    struct stat st;
    for (const char *path : {"2026", "2026/03"}) {
        ASSERT_EQ(stat((box.logs() + "/" + path).c_str(), &st), 0) << path;
        // The mask takes in the set-user-ID, set-group-ID and sticky bits, so one of those set by
        // mistake fails the case too.
        EXPECT_EQ(st.st_mode & 07777, c.dirs) << path;
        EXPECT_EQ(st.st_gid, c.group) << path;
    }
    ASSERT_EQ(stat((box.logs() + "/2026/03/x").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.file);
    EXPECT_EQ(st.st_gid, c.group);
}

// Two levels of directories, so that --mkdir has to make a parent and a child. At T0 it gives
// 2026/03/x, the path the test looks at.
const char *const Dated = "logs/%Y/%m/x";

// Under umask 077 a plain create would turn 0640 into 0600, so those rows show that the mode is
// set and not merely asked for. With --group alone the umask does count: 0666 without 027 is 0640,
// and 0777 without 027 is 0750 for the directories. In the last row the file and its directories
// exist beforehand, so the 0640 and adm of the options must not show up anywhere.
INSTANTIATE_TEST_SUITE_P(Table, Ownership,
                         testing::Values(OwnCase{{.name = "0640 adm under umask 022",
                                                  .args = {"--mode=0640", "--group=adm", "--mkdir", Dated, "60"},
                                                  .steps = {{T0, "a\n"}},
                                                  .expected = {{"2026/03/x", "a\n"}}},
                                                 0640,
                                                 0750,
                                                 adm()},
                                         OwnCase{{.name = "0640 adm under umask 077",
                                                  .args = {"--mode=0640", "--group=adm", "--mkdir", Dated, "60"},
                                                  .steps = {{T0, "a\n"}},
                                                  .expected = {{"2026/03/x", "a\n"}},
                                                  .umask = 077},
                                                 0640,
                                                 0750,
                                                 adm()},
                                         OwnCase{{.name = "group by number under umask 077",
                                                  .args = {"--mode=0604", "--group=" + std::to_string(adm()), "--mkdir",
                                                           Dated, "60"},
                                                  .steps = {{T0, "a\n"}},
                                                  .expected = {{"2026/03/x", "a\n"}},
                                                  .umask = 077},
                                                 0604,
                                                 0705,
                                                 adm()},
                                         OwnCase{{.name = "mode alone under umask 077",
                                                  .args = {"--mode=0644", "--mkdir", Dated, "60"},
                                                  .steps = {{T0, "a\n"}},
                                                  .expected = {{"2026/03/x", "a\n"}},
                                                  .umask = 077},
                                                 0644,
                                                 0755,
                                                 0},
                                         OwnCase{{.name = "group alone keeps what umask 027 gives",
                                                  .args = {"--group=adm", "--mkdir", Dated, "60"},
                                                  .steps = {{T0, "a\n"}},
                                                  .expected = {{"2026/03/x", "a\n"}},
                                                  .umask = 027},
                                                 0640,
                                                 0750,
                                                 adm()},
                                         OwnCase{{.name = "an existing file keeps its mode and group",
                                                  .args = {"--mode=0640", "--group=adm", "--mkdir", Dated, "60"},
                                                  .steps = {{T0, "b\n"}},
                                                  .expected = {{"2026/03/x", "a\nb\n"}},
                                                  .before = {{"2026/03/x", "a\n"}}},
                                                 0644,
                                                 0755,
                                                 0}),
                         ByName());

// A group the process may not give: told once at start-up, and the files
// get the default group.
TEST(Ownership, AGroupThatCannotBeGivenIsToldOnceAndLoggingGoesOn)
{
    if (getuid() != 0)
        SKIP_OR_FAIL("needs root to run the program as nobody");
    Sandbox box;
    // The program runs as another user here: 0711 lets it pass through the sandbox's directory
    // without listing it, and 0777 lets it make directories among the logs.
    ASSERT_EQ(chmod(box.dir().c_str(), 0711), 0);
    ASSERT_EQ(chmod(box.logs().c_str(), 0777), 0);
    // The built binary may lie where that user cannot reach it, so it runs a copy inside the
    // sandbox.
    std::string copy = box.dir() + "/logcycle";
    ASSERT_EQ(
        shell("cp " + shellWord(fromEnv("LOGCYCLE")) + " " + shellWord(copy) + " && chmod 0755 " + shellWord(copy))
            .status,
        0);
    Child child(
        box, {.args = {"--mode=0640", "--group=adm", "--mkdir", "logs/%H%M%S/x", "1"}, .program = copy, .user = 65534});
    child.sendAndLand("a\n");
    // The second period makes a second directory and file with the same group refused again, yet
    // the message below must appear once.
    box.setClock(T0 + 1);
    child.sendAndLand("b\n");
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "logcycle: --group=adm: this process may not give that group; files get the default group\n");
    EXPECT_EQ(box.files(), (Files{{"120000/x", "a\n"}, {"120001/x", "b\n"}}));
    for (const char *path : {"120000/x", "120001/x"}) {
        struct stat st;
        ASSERT_EQ(stat((box.logs() + "/" + path).c_str(), &st), 0);
        // The refused group does not take the mode with it: both files still get exactly 0640.
        EXPECT_EQ(st.st_mode & 07777, 0640U) << path;
        EXPECT_EQ(st.st_gid, 65534U) << path;
    }
}

// ---------------------------------------------------------------------------
// The writer of FILE: one process for the run, holding nothing of the
// loop's, never holding up the copy, and replaced when it goes.

// The one child at start-up, before any file is retired (and synced).
pid_t writerOf(const Child &child)
{
    // Each attempt fills the list anew, so after the wait it holds the last look. Callers must
    // check that the result is above 0 before they signal it: it is -1 when no child was seen, and
    // kill() with -1 reaches every process it may signal.
    std::vector<pid_t> below;
    EXPECT_TRUE(waitUntil([&] { return (below = descendants(child.pid())).size() == 1; }))
        << "children: " << below.size();
    return below.empty() ? -1 : below.front();
}

long long readBytes(const std::string &file)
{
    // Gives 0 when FILE or the sample is missing, and is meant for runs with this one template.
    return samples(readFile(file), "logs/%H%M%S")["logcycle_read_bytes_total"];
}

// Stopped, as a disk that does not answer holds it, for more snapshots than
// its pipe holds: the copy goes on, and once it runs again FILE catches up
// without waiting for the end.
TEST(StatsWriter, HeldUpHoldsNothingUpAndCatchesUp)
{
    constexpr int Periods = 600;
    Sandbox box;
    Child child(box, {.args = {Stat, "logs/%H%M%S", "1"}});
    std::string file = box.dir() + "/metrics.prom";
    pid_t writer = writerOf(child);
    ASSERT_GT(writer, 0);
    // A first snapshot has to be in FILE before the writer is stopped, so that the check for 0
    // bytes after the loop reads a real file and not a missing one.
    ASSERT_TRUE(waitUntil([&] { return samples(readFile(file), "logs/%H%M%S").size() > 0; }));
    // fdinfo has an entry for each open descriptor, so an empty read means that descriptor 0 is
    // closed. A writer that held standard input could keep the pipe open after the logger had
    // gone.
    std::string fds = readFile("/proc/" + std::to_string(writer) + "/fdinfo/0");
    EXPECT_EQ(fds, "") << "the writer holds standard input";
    Shell open = shell("ls /proc/" + std::to_string(writer) + "/fd | wc -l");
    EXPECT_EQ(open.output, "2\n") << "the writer holds more than its two pipes";
    // Like SIGKILL, this cannot be caught or ignored, so the writer takes nothing from its pipe
    // until SIGCONT.
    ASSERT_EQ(kill(writer, SIGSTOP), 0);
    // Each pass but the first moves on by one period and so retires a file. sendAndLand has to
    // succeed every time while the writer stands still, which is what shows that the copy does not
    // wait for it.
    for (int i = 0; i < Periods; i++) {
        box.setClock(T0 + i);
        child.sendAndLand("a\n");
    }
    // FILE still shows the snapshot from before the stop, when nothing had been read.
    EXPECT_EQ(readBytes(file), 0);
    ASSERT_EQ(kill(writer, SIGCONT), 0);
    // 600 lines of 2 bytes make 1200. The input is still open here, so the writer must get there
    // from what it was sent while running, not from a last write at the end.
    EXPECT_TRUE(waitUntil([&] { return readBytes(file) == 2 * Periods; })) << readFile(file);
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    // One file for each second from 120000 to 120959: none was skipped or shared while the writer
    // was held up.
    EXPECT_EQ(box.files().size(), static_cast<size_t>(Periods));
    EXPECT_EQ(samples(readFile(file), "logs/%H%M%S")["logcycle_stored_bytes_total"], 2 * Periods);
}

// Killed: told once, and a fresh writer takes the next snapshot.
TEST(StatsWriter, OneThatGoesIsToldAndReplaced)
{
    Sandbox box;
    Child child(box, {.args = {Stat, "logs/%H%M%S", "1"}});
    std::string file = box.dir() + "/metrics.prom";
    pid_t writer = writerOf(child);
    ASSERT_GT(writer, 0);
    child.sendAndLand("a\n");
    // Killed between two periods, so the logger has to find out for itself the next time it has a
    // snapshot to hand over.
    ASSERT_EQ(kill(writer, SIGKILL), 0);
    // A zombie until reaped.
    ASSERT_TRUE(waitUntil(
        [&] { return readFile("/proc/" + std::to_string(writer) + "/stat").find(") Z ") != std::string::npos; }));
    box.setClock(T0 + 1);
    child.sendAndLand("b\n");
    // Both lines, 2 + 2 bytes: the counts live in the logger and survive the writer that was
    // showing them.
    EXPECT_TRUE(waitUntil([&] { return readBytes(file) == 4; })) << readFile(file);
    box.setClock(T0 + 2);
    child.sendAndLand("c\n");
    // One more period shows that the new writer stays in service and was not started for a single
    // snapshot.
    EXPECT_TRUE(waitUntil([&] { return readBytes(file) == 6; })) << readFile(file);
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    // "Killed" is the system's text for SIGKILL. The exact comparison also rules out a second
    // message for the periods that followed.
    EXPECT_EQ(r.err, "logcycle: --stats: cannot write metrics.prom: Killed\n");
    EXPECT_EQ(samples(readFile(file), "logs/%H%M%S")["logcycle_stored_bytes_total"], 6);
}

// ---------------------------------------------------------------------------
// SIGHUP: ignored, or under --stats a write of FILE at once; never an end,
// a rotation or a line lost.

struct HangupCase {
    const char *name;
    // Empty for a run without --stats. The test takes any option at all to mean that FILE is
    // written, so a list that is not empty must contain Stat.
    std::vector<std::string> options;
};

class Hangup : public testing::TestWithParam<HangupCase> {};

// The bit of SIGHUP in a line of /proc/PID/status.
bool hupIn(pid_t pid, const char *line)
{
    // The masks are hexadecimal, with signal N at bit N - 1, so SIGHUP, which is 1, is the lowest
    // bit: a mask of 4003 holds signals 1, 2 and 15. A process that has gone gives no such line
    // and counts as false.
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find(std::string(line) + ":");
    return at != std::string::npos && (std::stoull(status.substr(at + strlen(line) + 1), nullptr, 16) & 1) != 0;
}

ino_t inode(const std::string &path)
{
    // FILE is replaced by a rename, so a fresh write shows as another inode even if the figures
    // are the same. 0 stands for no file.
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_P(Hangup, NeitherEndsNorRotatesNorLosesALine)
{
    const HangupCase &c = GetParam();
    bool stats = !c.options.empty();
    Sandbox box;
    std::vector<std::string> args = c.options;
    // The clock moves 5 seconds in all, well inside a period of 60, so a second file could come
    // only from a hangup that rotated.
    args.insert(args.end(), {"logs/%H%M%S", "60"});
    Child child(box, {.args = args});
    std::string file = box.dir() + "/metrics.prom";
    // Until the program has set its own disposition a SIGHUP would end it, so none is sent before
    // /proc shows it caught, or ignored when there is no --stats.
    ASSERT_TRUE(waitUntil([&] { return hupIn(child.pid(), stats ? "SigCgt" : "SigIgn"); }))
        << "SIGHUP never taken over";
    child.sendAndLand("a\n");
    std::string sent = "a\n";
    for (int i = 0; i < 5; i++) {
        // In the read, a second later: a read that rotated would open a new name.
        child.waitBlockedInRead();
        // FILE must exist before its inode is noted; otherwise its very first write could pass for
        // the one the hangup asks for.
        ASSERT_TRUE(waitUntil([&] { return !stats || inode(file) != 0; }));
        ino_t before = inode(file);
        box.setClock(T0 + 1 + i);
        kill(child.pid(), SIGHUP);
        if (stats) {
            // Waited for before the next line is sent, so the write cannot be put down to new
            // input.
            EXPECT_TRUE(waitUntil([&] { return inode(file) != before; })) << "FILE not written at the hangup";
        }
        std::string line = "line " + std::to_string(i) + "\n";
        child.sendAndLand(line);
        sent += line;
    }
    // This time without waiting for the read to block, so the signal may arrive anywhere in the
    // loop, with a line right behind it.
    kill(child.pid(), SIGHUP);
    child.sendAndLand("last\n");
    sent += "last\n";
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    // Everything sent, in order, in the one file named at T0: nothing lost, doubled or put
    // elsewhere.
    EXPECT_EQ(box.files(), (Files{{"120000", sent}}));
    if (stats) {
        // The counters must tell the same story: one file opened, none retired as interrupted, and
        // 7 records, which are the first line, the five of the loop and the last.
        std::map<std::string, long long> got = samples(readFile(file), "logs/%H%M%S");
        EXPECT_EQ(got["logcycle_files_opened_total"], 1);
        EXPECT_EQ(got["logcycle_files_retired_total{reason=\"interrupted\"}"], 0);
        EXPECT_EQ(got["logcycle_stored_bytes_total"], static_cast<long long>(sent.size()));
        EXPECT_EQ(got["logcycle_stored_records_total"], std::count(sent.begin(), sent.end(), '\n'));
    }
}

// The first case waits for SIGHUP to be ignored, the other two for it to be caught.
INSTANTIATE_TEST_SUITE_P(
    Table, Hangup,
    testing::Values(HangupCase{"ignored without --stats", {}}, HangupCase{"writes FILE with --stats", {Stat}},
                    // Waiting for the period's end as well as for input.
                    HangupCase{"writes FILE while the loop waits on more than input", {Stat, "--link=logs/current"}}),
    ByName());

} // namespace
