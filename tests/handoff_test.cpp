// SPDX-License-Identifier: BSD-2-Clause
// Every retired file handed off exactly once and on time: across restarts
// and SIGKILL, through commands that fail or hang, and while no input comes.
#include "harness.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;

namespace {

using harness::PrintTo;

// The files a command was run for, a line each, in the order it ran.
std::string ledger(const Sandbox &box)
{
    return readFile(box.dir() + "/ledger");
}

std::vector<std::string> ledgerLines(const Sandbox &box)
{
    std::vector<std::string> lines;
    std::istringstream in(ledger(box));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// How many lines a file holds: the fault shim's log of the waits.
long linesIn(const std::string &path)
{
    std::string text = readFile(path);
    return std::count(text.begin(), text.end(), '\n');
}

constexpr const char *Ledger = "--on-retire=echo \"$1\" >> ledger";

// A run that ends while its file is open leaves it raw; the next run, in a
// later period, hands it off before it stores a record, and only it.
TEST(Handoff, RestartTakesUpTheFileTheRunBeforeLeftOpen)
{
    Sandbox box;
    box.setClock(T0);
    Result first = run(box, {.args = {Ledger, "logs/%H%M%S", "1"}}, "first\n");
    EXPECT_EQ(first.status, 3);
    EXPECT_EQ(ledger(box), "");

    box.setClock(T0 + 5);
    Child second(box, {.args = {Ledger, "logs/%H%M%S", "1"}});
    // Before any record comes.
    EXPECT_TRUE(waitUntil([&] { return ledger(box) == "logs/120000\n"; })) << ledger(box);
    second.sendAndLand("second\n");
    second.closeInput();
    Result r = second.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ledger(box), "logs/120000\n");
    EXPECT_EQ(box.files(), (Files{{"120000", "first\n"}, {"120005", "second\n"}}));
}

// A restart in the period of the file the run before left open, while a
// file it owes is still held (by a command a killed run left running): the
// limits that run then keep the open one, and the first open hands it off.
TEST(Handoff, FileLeftOpenSurvivesTheLimitsBeforeTheFirstOpen)
{
    Sandbox box;
    box.put("115959", "owed\n");
    box.put("120000", "left open\n");
    box.put(journalOf("logs/%H%M%S"), "R 0 11 logs/115959\nO " + std::to_string(T0 + 1) + " 11 logs/120000\n");
    int held = open((box.logs() + "/115959").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    box.setClock(T0);
    Child child(box, {.args = {Ledger, "--keep=1", "logs/%H%M%S", "1"}});
    // Its owed file found held, looked at again later: the limits have run.
    child.waitBlockedInRead();
    EXPECT_EQ(readFile(box.logs() + "/120000"), "left open\n");
    box.setClock(T0 + 1);
    child.sendAndSettle("next\n");
    EXPECT_TRUE(waitUntil([&] { return ledger(box) == "logs/120000\n"; })) << ledger(box);
    close(held);
    EXPECT_TRUE(waitUntil([&] { return ledgerLines(box).size() == 2; })) << ledger(box);
    child.closeInput();
    EXPECT_EQ(child.wait().status, 3);
    EXPECT_EQ(ledger(box), "logs/120000\nlogs/115959\n");
}

// A run killed in the period of the file the run before left open, before
// its first input: the journal it began afresh still says which file that
// was, so the run after it, in a later period, hands it off.
TEST(Handoff, RunKilledBeforeItsFirstInputKeepsTheFileLeftOpen)
{
    Sandbox box;
    box.setClock(T0);
    std::vector<std::string> args = {Ledger, "logs/%H%M%S", "60"};
    Result first = run(box, {.args = args}, "first\n");
    EXPECT_EQ(first.status, 3) << first.err;
    {
        Child killed(box, {.args = args});
        killed.waitBlockedInRead(); // its journal begun afresh
        kill(killed.pid(), SIGKILL);
        killed.wait();
    }
    EXPECT_EQ(ledger(box), "");
    box.setClock(T0 + 120);
    Result last = run(box, {.args = args}, "last\n");
    EXPECT_EQ(last.status, 3) << last.err;
    EXPECT_EQ(ledger(box), "logs/120000\n");
    EXPECT_EQ(box.files(), (Files{{"120000", "first\n"}, {"120200", "last\n"}}));
}

// The command holds its file's lock while it runs: a run started after
// logcycle was killed mid-command finds the file held and leaves it, and
// does not run a second command on it beside the first. Once that one has
// ended unfinished, the file is still owed, and the next run hands it off.
TEST(Handoff, ACommandAKilledRunLeftRunningKeepsItsFile)
{
    Sandbox box;
    box.setClock(T0);
    std::vector<std::string> args = {
        "--on-retire=echo \"$1\" >> ledger; [ \"$1\" != logs/120000 ] || ! rm hang 2>/dev/null || exec sleep 600",
        "logs/%H%M%S", "1"};
    std::ofstream(box.dir() + "/hang").flush(); // the first command for it hangs, no other
    std::vector<pid_t> left;
    {
        Child killed(box, {.args = args});
        killed.sendAndLand("a\n");
        box.setClock(T0 + 1);
        killed.sendAndLand("b\n");
        ASSERT_TRUE(waitUntil([&] { return ledger(box) == "logs/120000\n"; })) << ledger(box);
        left = descendants(killed.pid());
        ASSERT_FALSE(left.empty());
        kill(killed.pid(), SIGKILL);
        killed.wait();
    }
    box.setClock(T0 + 2);
    Result second = run(box, {.args = args}, "c\n");
    EXPECT_EQ(second.status, 3);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(ledger(box), "logs/120000\nlogs/120001\n");
    for (pid_t pid : left)
        kill(pid, SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return std::all_of(left.begin(), left.end(), ended); }));
    box.setClock(T0 + 3);
    Result third = run(box, {.args = args}, "d\n");
    EXPECT_EQ(third.status, 3);
    EXPECT_EQ(third.err, "");
    std::vector<std::string> handed = ledgerLines(box);
    EXPECT_EQ(std::count(handed.begin(), handed.end(), "logs/120000"), 2) << ledger(box);
    EXPECT_EQ(box.files(), (Files{{"120000", "a\n"}, {"120001", "b\n"}, {"120002", "c\n"}, {"120003", "d\n"}}));
}

// Killed while its command waits or runs: the next run hands off what the
// killed one retired and did not finish, and nothing twice (the command
// compresses its file, so a second run for it finds nothing).
TEST(Handoff, EveryFileCompressedOnceThroughKills)
{
    constexpr int Kills = 50;
    constexpr const char *Command = "--on-retire=sleep 0.5; gzip \"$1\" && echo \"$1\" >> ledger";
    Sandbox box;
    std::mt19937 rng(7);
    long long at = T0;
    std::set<std::string> named;
    std::string sent;
    for (int k = 0; k <= Kills; k++) {
        Child child(box, {.args = {Command, "--keep=5", "logs/%H%M%S", "1"}});
        int lines = static_cast<int>(rng() % 2);
        for (int i = 0; i <= lines; i++) {
            box.setClock(++at);
            std::string line = "line " + std::to_string(at) + "\n";
            child.sendAndSettle(line); // files shrink as they are compressed and dropped
            sent += line;
            char name[16];
            time_t t = static_cast<time_t>(at);
            struct tm tm;
            gmtime_r(&t, &tm);
            strftime(name, sizeof name, "logs/%H%M%S", &tm);
            named.insert(name);
        }
        if (k == Kills) {
            // The last run works off what the killed ones owed, then ends.
            // A command takes half a second: one that is owed and not run
            // for 20 s will not be, and the test says so then, not at its
            // time-out.
            size_t handed = 0;
            auto progress = std::chrono::steady_clock::now();
            waitUntil(
                [&] {
                    size_t now = ledgerLines(box).size();
                    if (now != handed) {
                        handed = now;
                        progress = std::chrono::steady_clock::now();
                    }
                    return handed + 1 >= named.size() ||
                           std::chrono::steady_clock::now() - progress > std::chrono::seconds(20);
                },
                std::chrono::seconds(250));
            EXPECT_GE(handed + 1, named.size()) << "no hand-off for 20 s; the ledger:\n"
                                                << ledger(box) << "the journal:\n"
                                                << readFile(box.logs() + "/" + journalOf("logs/%H%M%S"));
            child.closeInput();
            EXPECT_EQ(child.wait(std::chrono::seconds(60)).status, 3);
            break;
        }
        // A moment into the command's sleep, or before it started.
        struct timespec pause = {0, static_cast<long>(rng() % 600) * 1000000L};
        nanosleep(&pause, nullptr); // the kill's moment, not a wait for the program
        kill(child.pid(), SIGKILL);
        child.wait();
    }
    std::string last = *named.rbegin();
    std::vector<std::string> handed = ledgerLines(box);
    std::set<std::string> once(handed.begin(), handed.end());
    EXPECT_EQ(once.size(), handed.size()) << "a file was handed off twice:\n" << ledger(box);
    named.erase(last);
    std::string missing, extra;
    for (const std::string &n : named)
        if (!once.count(n))
            missing += " " + n;
    for (const std::string &n : once)
        if (!named.count(n))
            extra += " " + n;
    EXPECT_EQ(missing + extra, "") << "not handed off:" << missing << "; handed off but never made:" << extra;
    for (const auto &[path, content] : box.files())
        EXPECT_TRUE(path.ends_with(".gz") || "logs/" + path == last) << path << " left raw";
}

// Two instances write one file; the first lets go of it as its period
// ends, and the second, the last to hold it, is killed before it does: the
// first hands it off at its next retirement, once, and --keep never
// deletes it before.
TEST(Handoff, LastHolderKilledLeavesTheFileToTheOther)
{
    Sandbox box;
    box.setClock(T0);
    std::vector<std::string> args = {Ledger, "--keep=1", "logs/%H%M%S", "60"};
    Child first(box, {.args = args});
    first.sendAndLand("a\n");
    auto last = std::make_unique<Child>(box, Options{.args = args});
    last->sendAndLand("b\n");
    kill(last->pid(), SIGSTOP); // holding it, and never retiring it on time
    last->waitStopped();
    box.setClock(T0 + 60);
    first.sendAndSettle("c\n"); // lets go of 120000, which the other still holds
    EXPECT_EQ(ledger(box), "");
    kill(last->pid(), SIGKILL);
    last->wait();
    last.reset();
    box.setClock(T0 + 120);
    first.sendAndSettle("d\n");
    EXPECT_TRUE(waitUntil([&] { return ledger(box) == "logs/120100\nlogs/120000\n"; })) << ledger(box);
    first.closeInput();
    Result r = first.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    // Its own retired file first, then the one the other left.
    EXPECT_EQ(ledger(box), "logs/120100\nlogs/120000\n");
    EXPECT_EQ(box.files(), (Files{{"120200", "d\n"}}));
}

// --mkdir into a directory that does not exist yet: the journal is begun
// with the first file, so that a run killed after its first retirement
// leaves it owed to the next.
TEST(Handoff, JournalKeptInADirectoryMkdirMakes)
{
    Sandbox box;
    box.setClock(T0);
    std::vector<std::string> args = {"--mkdir", "--on-retire=[ -e ok ] || exec sleep 600; echo \"$1\" >> ledger",
                                     "logs/new/dir/%H%M%S", "1"};
    auto first = std::make_unique<Child>(box, Options{.args = args});
    first->sendAndLand("a\n");
    box.setClock(T0 + 1);
    first->sendAndLand("b\n"); // 120000 retired, its command held
    EXPECT_TRUE(waitUntil([&] {
        for (pid_t pid : descendants(first->pid()))
            if (readFile("/proc/" + std::to_string(pid) + "/comm") == "sleep\n")
                return true;
        return false;
    }));
    // The logger first, so that it never sees its command end.
    std::vector<pid_t> below = descendants(first->pid());
    kill(first->pid(), SIGKILL);
    for (pid_t pid : below)
        kill(pid, SIGKILL);
    Result killed = first->wait();
    EXPECT_EQ(killed.err, "");
    first.reset();
    box.put("../ok", "");
    box.setClock(T0 + 5);
    Result after = run(box, {.args = args}, "");
    EXPECT_EQ(after.status, 3) << after.err;
    EXPECT_EQ(after.err, "");
    EXPECT_EQ(ledger(box), "logs/new/dir/120000\nlogs/new/dir/120001\n");
}

// The command removes its file, and what it made is lost before it is on
// disk (here emptied, and the process that ran it killed, as a power cut
// would leave them): the file is put back from the copy kept meanwhile and
// handed off again, and its output is whole.
TEST(Handoff, FileRemovedBeforeItsOutputWasSafePutBack)
{
    Sandbox box;
    box.setClock(T0);
    Child child(box, {.args = {"--on-retire=if [ -e once ]; then gzip \"$1\"; else : > once; gzip \"$1\"; "
                               ": > \"$1.gz\"; kill -9 $PPID; fi",
                               "logs/%H%M%S", "1"}});
    child.sendAndLand("first\n");
    box.setClock(T0 + 1);
    child.sendAndSettle("second\n");
    // Put back, and handed off again: the copy goes once that is done.
    auto copies = [&] {
        int n = 0;
        if (DIR *d = opendir(box.logs().c_str())) {
            while (dirent *e = readdir(d))
                n += strstr(e->d_name, ".kept-") != nullptr;
            closedir(d);
        }
        return n;
    };
    EXPECT_TRUE(waitUntil([&] { return child.errors().find("put back") != std::string::npos && copies() == 0; },
                          std::chrono::seconds(15)))
        << child.errors();
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "logcycle: --on-retire: the command for logs/120000 was killed by signal 9 (Killed); it is tried "
                     "again 2 s, 10 s, 1 min, 5 min and 30 min after\n"
                     "logcycle: --on-retire: logs/120000 was put back from its copy: its command is run again\n");
    Shell out = shell("gzip -dc " + box.logs() + "/120000.gz");
    EXPECT_EQ(out.output, "first\n");
}

// An empty file the template made, which nothing holds nor owes, is what a
// power cut left of a file opened just before it: the next run removes it.
TEST(Handoff, EmptyFileACutLeftIsRemoved)
{
    Sandbox box;
    box.setClock(T0);
    box.put("115900", "");
    box.put("115901", "kept\n");
    Result r = run(box, {.args = {Ledger, "logs/%H%M%S", "1"}}, "a\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.files(), (Files{{"115901", "kept\n"}, {"120000", "a\n"}}));
}

// A journal cut short or damaged is read as far as it goes, never a reason
// not to log; a file it owes that is gone is owed no more.
TEST(Handoff, DamagedJournalIsBegunAnew)
{
    for (const char *damage : {"R 0 99 logs/cut short", "\x01\x02 garbage\n\n", "R 0 11 logs/gone\nO x"}) {
        Sandbox box;
        box.setClock(T0);
        box.put(journalOf("logs/%H%M%S"), damage);
        Result r = run(box, {.args = {Ledger, "logs/%H%M%S", "1"}}, "a\n");
        EXPECT_EQ(r.status, 3) << damage;
        EXPECT_EQ(r.err, "") << damage;
        EXPECT_EQ(box.files(), (Files{{"120000", "a\n"}})) << damage;
        EXPECT_EQ(ledger(box), "") << damage;
    }
}

// A power cut may leave zeros where the journal's last write was going: a
// record is whole only up to its newline, and no byte of a name is a zero,
// so a tail of zeros is no record and no command runs on a name cut short
// (logs/115959.1 of logs/115959.12). What stands before the tail is read.
struct TailCase {
    const char *name;
    std::string journal;
    std::string ledger;
};

class JournalTail : public testing::TestWithParam<TailCase> {};

TEST_P(JournalTail, IsNoRecord)
{
    const TailCase &c = GetParam();
    Sandbox box;
    box.setClock(T0);
    box.put("115959.1", "a\n");
    box.put(journalOf("logs/%H%M%S"), c.journal);
    Result r = run(box, {.args = {Ledger, "--size=1k", "logs/%H%M%S", "1"}}, "b\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ledger(box), c.ledger);
    EXPECT_EQ(box.files(), (Files{{"115959.1", "a\n"}, {"120000", "b\n"}}));
}

const std::string Zeros(64, '\0');

using harness::PrintTo;

INSTANTIATE_TEST_SUITE_P(
    Table, JournalTail,
    testing::Values(TailCase{"WholeRecordBeforeIt", "R 0 13 logs/115959.1\n" + Zeros, "logs/115959.1\n"},
                    TailCase{"NameCutShortIntoIt", "R 0 14 logs/115959.1" + Zeros, ""},
                    // A later block of the write kept, the newline in it.
                    TailCase{"ZeroInTheName", "R 0 14 logs/115959.1" + Zeros.substr(0, 1) + "\n", ""},
                    TailCase{"NewlineCutOff", "R 0 13 logs/115959.1" + Zeros, ""}),
    ByName());

// Begun afresh as it runs, past its bound of records, with what is owed
// then: a journal that only grew would one day be too large to trust. Each
// file of one line makes three records (opened, retired, handed off).
TEST(Handoff, JournalBegunAfreshWhileRunningKeepsWithinItsBound)
{
    constexpr int Files = 1500;
    constexpr long MostRecords = 4096, QueueBound = 64;
    constexpr int Batch = 20;
    Sandbox box;
    // In memory: each hand-off syncs its file and directory.
    Tmpfs memory(box.logs(), "mode=0755");
    ASSERT_EQ(memory.failure(), "");
    box.setClock(T0);
    Child child(box, {.args = {"--whole-lines", "--size=1", Ledger, "logs/%H%M%S", "86400"}});
    for (int n = 0; n < Files; n += Batch) {
        std::string lines;
        for (int i = n; i < n + Batch; i++)
            lines += std::to_string(i) + "\n";
        child.send(lines);
        // Paced by the commands, so that the queue never overflows.
        ASSERT_TRUE(waitUntil([&] { return ledgerLines(box).size() >= static_cast<size_t>(n + Batch - 1); },
                              std::chrono::seconds(30)))
            << ledgerLines(box).size() << child.errors();
    }
    long records = linesIn(box.logs() + "/" + journalOf("logs/%H%M%S"));
    EXPECT_LE(records, MostRecords + QueueBound + 2);
    child.closeInput();
    Result r = child.wait(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> handed = ledgerLines(box);
    EXPECT_EQ(std::set<std::string>(handed.begin(), handed.end()).size(), static_cast<size_t>(Files - 1));
    EXPECT_EQ(handed.size(), static_cast<size_t>(Files - 1));
}

// A command that fails is tried again on its schedule: here it fails
// twice, then does its work, once.
TEST(Handoff, FailingCommandTriedAgainUntilItWorks)
{
    Sandbox box;
    box.setClock(T0);
    Child child(box, {.args = {"--on-retire=n=$(cat tries 2>/dev/null || echo 0); echo $((n + 1)) > tries; "
                               "[ $n -ge 2 ] && echo \"$1\" >> ledger",
                               "logs/%H%M%S", "1"}});
    child.sendAndLand("a");
    box.setClock(T0 + 1);
    child.sendAndLand("b");
    // 2 s after the first failure, then 10 s after the second.
    EXPECT_TRUE(waitUntil([&] { return ledger(box) == "logs/120000\n"; }, std::chrono::seconds(30)));
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(readFile(box.dir() + "/tries"), "3\n");
    EXPECT_EQ(r.err, "logcycle: --on-retire: the command for logs/120000 ended with status 1; it is tried again "
                     "2 s, 10 s, 1 min, 5 min and 30 min after\n");
}

// The whole schedule, on a fake clock that the monotonic one follows: a
// command that always fails is tried 2 s, 10 s, 1 min, 5 min and 30 min
// after each failure, then given up, and its file is marked handed off (its
// access time 1.123456789 s past its modification time), so that no other
// instance takes it up. The loop goes round its wait each second while the
// open file's period runs; the fault shim logs each poll.
TEST(Handoff, GivenUpAfterTheLastStepAndMarked)
{
    Sandbox box;
    box.setClock(T0);
    std::string polls = box.dir() + "/polls";
    Child child(box, {.args = {"--size=1", "--on-retire=echo \"$1\" >> ledger; exit 1", "logs/x", "86400"},
                      .env = {"FAKETIME_DONT_FAKE_MONOTONIC=0", "FAULT_POLL_LOG=" + polls},
                      .preload = FAULTSHIM});
    child.sendAndLand("a");
    child.sendAndLand("b"); // retires logs/x, full
    // Tries made, the last one's end taken in: its next try is due from then.
    auto tries = [&] { return ledgerLines(box).size(); };
    auto over = [&](size_t n) { return tries() == n && descendants(child.pid()).empty(); };
    auto waits = [&] { return linesIn(polls); };
    ASSERT_TRUE(waitUntil([&] { return over(1); })) << ledger(box);
    long long at = T0;
    for (int step : {2, 10, 60, 300, 1800}) {
        // A second early, nothing; then the try.
        size_t done = tries();
        box.setClock(at + step - 1);
        long before = waits();
        EXPECT_TRUE(waitUntil([&] { return waits() >= before + 3; }));
        EXPECT_EQ(tries(), done) << "tried before " << step << " s";
        at += step;
        box.setClock(at);
        EXPECT_TRUE(waitUntil([&] { return over(done + 1); })) << "no try " << step << " s after";
    }
    std::string gaveUp = "logcycle: --on-retire: gave up on logs/x after 6 tries\n";
    EXPECT_TRUE(waitUntil([&] { return child.errors().ends_with(gaveUp); })) << child.errors();
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(tries(), 6U);
    EXPECT_EQ(r.err, "logcycle: --on-retire: the command for logs/x ended with status 1; it is tried again 2 s, 10 s, "
                     "1 min, 5 min and 30 min after\n" +
                         gaveUp);
    Result after = run(box, {.args = {"--size=1", "--on-retire=echo \"$1\" >> ledger; exit 1", "logs/x", "86400"}}, "");
    EXPECT_EQ(after.status, 3);
    EXPECT_EQ(tries(), 6U) << "taken up again by a run after";
}

// Before a try again, what the try cut short made from the file goes (a
// compressor would refuse to overwrite it); an older product of the same
// name, from an earlier file of a template that reuses names, stays.
TEST(Handoff, RetryRemovesOnlyWhatTheFileMade)
{
    Sandbox box;
    box.setClock(T0);
    box.put("120000.xz", "earlier");
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (box.logs() + "/120000.xz").c_str(), old, 0), 0);
    Child child(box,
                {.args = {"--on-retire=n=$(cat tries 2>/dev/null || echo 0); echo $((n + 1)) > tries; "
                          "echo try >> seen; ls \"$1\".* >> seen; [ $n -ge 1 ] || { echo cut > \"$1.gz\"; exit 1; }",
                          "logs/%H%M%S", "1"}});
    child.sendAndLand("a");
    box.setClock(T0 + 1);
    child.sendAndLand("b");
    EXPECT_TRUE(waitUntil([&] { return readFile(box.dir() + "/tries") == "2\n"; }, std::chrono::seconds(15)));
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(readFile(box.dir() + "/seen"), "try\nlogs/120000.xz\ntry\nlogs/120000.xz\n");
    EXPECT_EQ(box.files(), (Files{{"120000", "a"}, {"120000.xz", "earlier"}, {"120001", "b"}}));
}

// The whole command ends, not only its shell: what it started in the
// background would otherwise run on beside its retry.
TEST(Handoff, RetireTimeoutEndsAHangingCommand)
{
    Sandbox box;
    box.setClock(T0);
    Child child(box, {.args = {"--retire-timeout=1",
                               "--on-retire=: \"$1\"; echo start >> ledger; sleep 60 & echo $$ $! > pids; wait; "
                               "echo end >> ledger",
                               "logs/%H%M%S", "1"}});
    child.sendAndLand("a");
    box.setClock(T0 + 1);
    child.sendAndLand("b");
    std::string said = "logcycle: --on-retire: the command for logs/120000 ran longer than --retire-timeout=1 and "
                       "was ended; it is tried again 2 s, 10 s, 1 min, 5 min and 30 min after\n";
    EXPECT_TRUE(waitUntil([&] { return child.errors() == said; }, std::chrono::seconds(15))) << child.errors();
    std::istringstream pids(readFile(box.dir() + "/pids"));
    pid_t shell = 0, sleeper = 0;
    pids >> shell >> sleeper;
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(waitUntil([&] { return ended(sleeper); })) << "the command's background process runs on";
    // libfaketime leaves these behind when its process is killed.
    for (pid_t pid : {shell, sleeper}) {
        unlink(("/dev/shm/faketime_shm_" + std::to_string(pid)).c_str());
        unlink(("/dev/shm/sem.faketime_sem_" + std::to_string(pid)).c_str());
    }
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(ledger(box).find("end"), std::string::npos) << "the command ran to its end";
    EXPECT_EQ(ledger(box).substr(0, 6), "start\n");
}

// No input after the period's end: the file is retired and handed off
// within a second, with nothing sent; the next record opens the next file.
TEST(Handoff, IdleFileRetiredOnTime)
{
    Sandbox box;
    box.setClock(T0);
    Child child(box, {.args = {Ledger, "logs/%H%M%S", "60"}});
    child.sendAndLand("a");
    child.waitBlockedInRead();
    box.setClock(T0 + 60);
    EXPECT_TRUE(waitUntil([&] { return ledger(box) == "logs/120000\n"; })) << ledger(box);
    box.setClock(T0 + 90);
    child.sendAndLand("b");
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.files(), (Files{{"120000", "a"}, {"120130", "b"}}));
}

// A period that ends in silence, where an option retires the file on time:
// at each look the first file is open or not, as the row says. A look at
// an open file waits until the program has seen the moment: it has gone
// round its timed wait three times since the clock moved (the fault shim
// logs each poll), or it has stopped watching the clock and reads.
struct OnTimeCase {
    const char *name;
    std::vector<std::string> args;
    long long start;
    std::string first;
    std::vector<std::pair<long long, bool>> looks; // a moment, and whether the first file is still open then
    long long last;                                // the moment of the last chunk
    std::string rest;
    Files expected;
    std::vector<std::string> env = {};
};

using harness::PrintTo;

class OnTime : public testing::TestWithParam<OnTimeCase> {};

TEST_P(OnTime, RetiredAsThePeriodEndsInSilence)
{
    const OnTimeCase &c = GetParam();
    Sandbox box;
    box.setClock(c.start);
    std::string polls = box.dir() + "/polls";
    std::vector<std::string> env = c.env;
    env.push_back("FAULT_POLL_LOG=" + polls);
    Child child(box, {.args = c.args, .env = env, .preload = FAULTSHIM});
    child.sendAndLand(c.first);
    ASSERT_EQ(box.files().size(), 1U);
    std::string first = box.logs() + "/" + box.files().begin()->first;
    auto open = [&] {
        for (const auto &[fd, target] : child.descriptors())
            if (target == first)
                return true;
        return false;
    };
    auto waits = [&] { return linesIn(polls); };
    for (const auto &[at, stillOpen] : c.looks) {
        box.setClock(at);
        if (stillOpen) {
            long before = waits();
            std::string syscall = "/proc/" + std::to_string(child.pid()) + "/syscall";
            EXPECT_TRUE(waitUntil([&] { return waits() >= before + 3 || readFile(syscall).starts_with("0 0x0 "); }))
                << "not seen at " << at;
            EXPECT_TRUE(open()) << "retired by " << at;
        } else {
            EXPECT_TRUE(waitUntil([&] { return !open(); }, std::chrono::seconds(5))) << "still open at " << at;
        }
    }
    box.setClock(c.last);
    child.sendAndLand(c.rest);
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.files(), c.expected);
}

// Berlin: CET is UTC+1, CEST UTC+2. The day periods are two days long, so
// that only the local day's end can retire the file.
constexpr const char *Berlin = "TZ=CET-1CEST,M3.5.0,M10.5.0/3";
constexpr long long SpringStart = 1774742400; // 2026-03-29 01:00 CET, a day of 23 hours
constexpr long long SpringEnd = 1774821600;   // 2026-03-30 00:00 CEST
constexpr long long FallStart = 1792882800;   // 2026-10-25 01:00 CEST, a day of 25 hours
constexpr long long FallEnd = 1792969200;     // 2026-10-26 00:00 CET

INSTANTIATE_TEST_SUITE_P(Table, OnTime,
                         testing::Values(OnTimeCase{"link alone retires the file",
                                                    {"--link=logs/current", "logs/%H%M%S", "60"},
                                                    T0,
                                                    "a\n",
                                                    {{T0 + 60, false}},
                                                    T0 + 90,
                                                    "b\n",
                                                    {{"120000", "a\n"}, {"120130", "b\n"}}},
                                         OnTimeCase{"whole lines: a line left unfinished keeps the file until it ends",
                                                    {"--whole-lines", "--link=logs/current", "logs/%H%M%S", "60"},
                                                    T0,
                                                    "a",
                                                    {{T0 + 60, true}},
                                                    T0 + 70,
                                                    "b\nc",
                                                    {{"120000", "ab\n"}, {"120110", "c"}}},
                                         OnTimeCase{"the true midnight of a day of 23 hours",
                                                    {"--link=logs/current", "logs/%Y%m%d", "172800"},
                                                    SpringStart,
                                                    "a\n",
                                                    {{SpringEnd - 1, true}, {SpringEnd, false}},
                                                    SpringEnd + 60,
                                                    "b\n",
                                                    {{"20260329", "a\n"}, {"20260330", "b\n"}},
                                                    {Berlin}},
                                         OnTimeCase{"the true midnight of a day of 25 hours",
                                                    {"--link=logs/current", "logs/%Y%m%d", "172800"},
                                                    FallStart,
                                                    "a\n",
                                                    {{FallEnd - 1, true}, {FallEnd, false}},
                                                    FallEnd + 60,
                                                    "b\n",
                                                    {{"20261025", "a\n"}, {"20261026", "b\n"}},
                                                    {Berlin}}),
                         ByName());

// Two or three loggers on one template, as a graceful restart runs them, a
// line each in a period, then in the next: each file is handed off once, on
// every file system, whatever its time stamps keep and whatever is done to
// a file already handed off (its access time moved, or a copy of it put back
// in its place).
struct OnOneTemplate {
    const char *name;
    int instances;
    const char *fileSystem; // "tmpfs", or how an image is made: mkfs and its options
    const char *mountOptions = "";
    const char *disturb = ""; // run in logs/ once 120000 is handed off
};

constexpr const char *Ext4WholeSeconds = "mkfs.ext4 -q -I 128";
constexpr const char *Ext4Nanoseconds = "mkfs.ext4 -q -I 256";

class Ledgers : public testing::TestWithParam<OnOneTemplate> {};

TEST_P(Ledgers, EachFileHandedOffOnce)
{
    const OnOneTemplate &row = GetParam();
    if (geteuid() != 0)
        SKIP_OR_FAIL("needs root for a file system of its own");
    Sandbox box;
    std::unique_ptr<Tmpfs> tmpfs;
    bool mounted = false;
    if (std::string(row.fileSystem) == "tmpfs") {
        tmpfs = std::make_unique<Tmpfs>(box.logs(), "size=4m,mode=0755");
        if (!tmpfs->failure().empty())
            SKIP_OR_FAIL(tmpfs->failure());
    } else {
        if (int refused = privateMounts())
            SKIP_OR_FAIL(std::string("no private mount namespace: ") + strerror(refused));
        std::string image = box.dir() + "/image";
        // XFS takes 300 MiB at the least; the image is sparse.
        Shell made = shell("truncate -s 320M " + image + " && " + row.fileSystem + " " + image + " >/dev/null" +
                           " && mount -o loop" + (*row.mountOptions ? std::string(",") + row.mountOptions : "") + " " +
                           image + " " + box.logs() + " && rm -rf " + box.logs() + "/lost+found");
        if (made.status != 0)
            SKIP_OR_FAIL(std::string("an image made by ") + row.fileSystem + " on a loop device: " + made.output);
        mounted = true;
    }
    box.setClock(T0);
    std::vector<std::unique_ptr<Child>> loggers;
    for (int k = 0; k < row.instances; k++) {
        loggers.push_back(std::make_unique<Child>(box, Options{.args = {Ledger, "logs/%H%M%S", "60"}}));
        loggers.back()->sendAndLand("a" + std::to_string(k) + "\n");
    }
    for (long long period = 1; period <= 2; period++) {
        box.setClock(T0 + 60 * period);
        for (auto &logger : loggers)
            logger->sendAndSettle("b\n");
        std::string handed = period == 1 ? "logs/120000\n" : "logs/120000\nlogs/120100\n";
        EXPECT_TRUE(waitUntil([&] { return ledger(box) == handed; })) << ledger(box);
        if (period == 1 && *row.disturb) {
            Shell done = shell(std::string("cd ") + box.logs() + " && " + row.disturb);
            EXPECT_EQ(done.status, 0) << done.output;
        }
    }
    for (auto &logger : loggers) {
        logger->closeInput();
        Result r = logger->wait();
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(r.err, "");
    }
    // A run after them hands off what they left open, and nothing else.
    box.setClock(T0 + 600);
    Result after = run(box, {.args = {Ledger, "logs/%H%M%S", "60"}}, "");
    EXPECT_EQ(after.status, 3) << after.err;
    EXPECT_EQ(after.err, "");
    EXPECT_EQ(ledger(box), "logs/120000\nlogs/120100\nlogs/120200\n");
    EXPECT_EQ(box.files().size(), 3U);
    loggers.clear();
    if (mounted)
        umount2(box.logs().c_str(), MNT_DETACH);
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, Ledgers,
    testing::Values(
        OnOneTemplate{.name = "two on tmpfs", .instances = 2, .fileSystem = "tmpfs"},
        OnOneTemplate{.name = "three on tmpfs", .instances = 3, .fileSystem = "tmpfs"},
        OnOneTemplate{.name = "two on ext4 with whole seconds", .instances = 2, .fileSystem = Ext4WholeSeconds},
        OnOneTemplate{.name = "three on ext4 with whole seconds", .instances = 3, .fileSystem = Ext4WholeSeconds},
        OnOneTemplate{.name = "two on ext4 with nanoseconds", .instances = 2, .fileSystem = Ext4Nanoseconds},
        OnOneTemplate{.name = "three on ext4 with nanoseconds", .instances = 3, .fileSystem = Ext4Nanoseconds},
        OnOneTemplate{.name = "access time moved", .instances = 3, .fileSystem = "tmpfs", .disturb = "touch -a 120000"},
        OnOneTemplate{
            .name = "access time moved under relatime",
            .instances = 3,
            .fileSystem = Ext4Nanoseconds,
            .disturb = "mount -o remount,relatime . && touch -a -d '-2 days' 120000 && cat 120000 >/dev/null"},
        OnOneTemplate{.name = "strictatime",
                      .instances = 3,
                      .fileSystem = Ext4Nanoseconds,
                      .mountOptions = "strictatime",
                      .disturb = "cat 120000 >/dev/null"},
        OnOneTemplate{.name = "noatime", .instances = 3, .fileSystem = Ext4Nanoseconds, .mountOptions = "noatime"},
        OnOneTemplate{.name = "two on XFS", .instances = 2, .fileSystem = "mkfs.xfs -q"},
        OnOneTemplate{.name = "three on btrfs", .instances = 3, .fileSystem = "mkfs.btrfs -q"},
        OnOneTemplate{.name = "copy put back",
                      .instances = 3,
                      .fileSystem = Ext4WholeSeconds,
                      .disturb = "cp -a 120000 ../copy && rm 120000 && cp -a ../copy 120000"}),
    ByName());

// --max-age looked at while idle: a file that grows too old goes within
// the hour, with no input.
TEST(Handoff, MaxAgeAppliedWhileIdle)
{
    Sandbox box;
    box.setClock(T0);
    box.put("access.20260305130000", "old"); // 23 h old at the start
    Child child(box, {.args = {"--max-age=1", "logs/access.%Y%m%d%H%M%S", "86400"}});
    child.sendAndLand("a");
    EXPECT_EQ(box.files().size(), 2U);
    box.setClock(T0 + 2 * 3600); // 25 h old, an hour since the limits last looked
    EXPECT_TRUE(waitUntil([&] { return box.files().size() == 1; })) << box.files().size();
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(box.files(), (Files{{"access.20260306120000", "a"}}));
}

} // namespace
