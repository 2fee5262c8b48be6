// SPDX-License-Identifier: BSD-2-Clause
// Every retired file handed off exactly once and on time: across restarts
// and SIGKILL, through commands that fail or hang, and while no input comes.
#include "harness.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;

namespace {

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

TEST(Handoff, RetireTimeoutEndsAHangingCommand)
{
    Sandbox box;
    box.setClock(T0);
    Child child(
        box, {.args = {"--retire-timeout=1", "--on-retire=: \"$1\"; echo start >> ledger; sleep 60; echo end >> ledger",
                       "logs/%H%M%S", "1"}});
    child.sendAndLand("a");
    box.setClock(T0 + 1);
    child.sendAndLand("b");
    std::string ended = "logcycle: --on-retire: the command for logs/120000 ran longer than --retire-timeout=1 and "
                        "was ended; it is tried again 2 s, 10 s, 1 min, 5 min and 30 min after\n";
    EXPECT_TRUE(waitUntil([&] { return child.errors() == ended; }, std::chrono::seconds(15))) << child.errors();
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
