// SPDX-License-Identifier: BSD-2-Clause
// Two or three loggers on one template at once, as a graceful restart runs
// them: fed concurrently with numbered lines, they must behave as one would.
#include "harness.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;

namespace {

using harness::PrintTo;

constexpr long long Cap = 20 * 1024;
// Each read takes at most what the pipe holds: the bound on what another
// instance can add to a file between one instance's look at it and its write.
constexpr long long Chunk = 4096;

// Instance k's line n, 100 bytes with its newline.
std::string numbered(int k, int n)
{
    char line[128];
    snprintf(line, sizeof line, "%d %07d %-89s\n", k, n, "x");
    return line;
}

// The --size number of a name made at the fixed clock (120000, 120000.N).
unsigned numberOf(const std::string &name)
{
    size_t dot = name.find('.');
    return dot == std::string::npos ? 0 : static_cast<unsigned>(std::stoul(name.substr(dot + 1)));
}

struct Placed {
    std::string file;
    int count = 0;
};

// Where each line was stored, by its text; lines that are not whole go to
// `stray`.
std::map<std::string, Placed> placeLines(const Files &files, std::vector<std::string> &stray)
{
    static const std::regex whole(R"([0-9] [0-9]{7} x {88})");
    std::map<std::string, Placed> placed;
    for (const auto &[name, text] : files) {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (!std::regex_match(line, whole) || in.eof()) {
                stray.push_back(name + ": " + line);
                continue;
            }
            Placed &p = placed[line + "\n"];
            p.file = name;
            p.count++;
        }
    }
    return placed;
}

struct Together {
    const char *name;
    int instances;
    std::vector<std::string> args = {}; // before the template, besides --size
};

// Runs the instances on one template, feeds each `lines` numbered lines in
// turns of `turn` lines, then closes their inputs and waits for them all.
// `during` runs on a thread of its own meanwhile, until `stop` is set.
std::vector<Result> runTogether(const Sandbox &box, const Together &t, int lines, int turn,
                                const std::function<void(const std::atomic<bool> &)> &during = {})
{
    std::vector<std::unique_ptr<Child>> children;
    for (int k = 0; k < t.instances; k++) {
        Options o;
        o.args = {"--pipe-size=4096", "--latency=0", "--size=20k", "--whole-lines"};
        o.args.insert(o.args.end(), t.args.begin(), t.args.end());
        o.args.insert(o.args.end(), {"logs/%H%M%S", "3600"});
        children.push_back(std::make_unique<Child>(box, o));
        // Small before anything is sent: the program's own call then finds
        // it so and has nothing to shrink.
        EXPECT_GE(fcntl(children.back()->input(), F_SETPIPE_SZ, static_cast<int>(Chunk)), 0);
    }
    std::atomic<bool> stop = false;
    std::thread watcher;
    if (during)
        watcher = std::thread([&] { during(stop); });
    for (int n = 0; n < lines; n += turn)
        for (int k = 0; k < t.instances; k++) {
            std::string piece;
            for (int i = n; i < n + turn && i < lines; i++)
                piece += numbered(k, i);
            children[static_cast<size_t>(k)]->send(piece);
        }
    for (auto &c : children)
        c->closeInput();
    std::vector<Result> results;
    for (auto &c : children)
        results.push_back(c->wait(std::chrono::seconds(30)));
    stop = true;
    if (watcher.joinable())
        watcher.join();
    return results;
}

class Shared : public testing::TestWithParam<Together> {};

constexpr int Lines = 3000; // 300 KB an instance: fifteen files or more between them

TEST_P(Shared, EveryLineOnceAndCapsHold)
{
    const Together &t = GetParam();
    Sandbox box;
    std::vector<Result> results = runTogether(box, t, Lines, 7);
    for (const Result &r : results) {
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(r.err, "");
    }
    Files files = box.files();
    std::vector<std::string> stray;
    std::map<std::string, Placed> placed = placeLines(files, stray);
    EXPECT_EQ(stray, std::vector<std::string>{});
    for (int k = 0; k < t.instances; k++) {
        unsigned last = 0;
        for (int n = 0; n < Lines; n++) {
            auto it = placed.find(numbered(k, n));
            ASSERT_NE(it, placed.end()) << "line " << n << " of instance " << k << " is missing";
            EXPECT_EQ(it->second.count, 1) << "line " << n << " of instance " << k;
            unsigned number = numberOf(it->second.file);
            EXPECT_GE(number, last) << "instance " << k << " went back from ." << last << " to " << it->second.file
                                    << " at line " << n;
            last = std::max(last, number);
        }
    }
    // Past the cap by no more than what the others had in flight.
    long long bound = Cap + (t.instances - 1) * Chunk;
    std::set<unsigned> numbers;
    for (const auto &[name, text] : files) {
        EXPECT_LE(static_cast<long long>(text.size()), bound) << name;
        numbers.insert(numberOf(name));
    }
    EXPECT_GE(files.size(), 15U);
    // No number skipped: every instance went on to the same next file.
    EXPECT_EQ(*numbers.rbegin() + 1, numbers.size());
}

TEST_P(Shared, OnRetireOncePerFile)
{
    Together t = GetParam();
    Sandbox box;
    std::string ledger = box.dir() + "/ledger";
    t.args.push_back("--on-retire=echo \"$1\" >> " + shellWord(ledger));
    std::vector<Result> results = runTogether(box, t, Lines, 7);
    for (const Result &r : results)
        EXPECT_EQ(r.status, 3) << r.err;
    std::map<std::string, int> handed;
    std::istringstream in(readFile(ledger));
    for (std::string line; std::getline(in, line);)
        handed[line]++;
    for (const auto &[name, count] : handed)
        EXPECT_EQ(count, 1) << name << " was handed off " << count << " times";
    // Every file but those still open when an instance ended is handed off.
    Files files = box.files();
    std::vector<std::string> stray;
    std::map<std::string, Placed> placed = placeLines(files, stray);
    std::set<std::string> openAtEnd;
    for (int k = 0; k < t.instances; k++)
        openAtEnd.insert(placed[numbered(k, Lines - 1)].file);
    for (const auto &[name, text] : files) {
        if (openAtEnd.count(name) == 0) {
            EXPECT_EQ(handed.count("logs/" + name), 1U) << name << " was never handed off";
        }
    }
    EXPECT_GE(handed.size(), 10U);
}

TEST_P(Shared, LinkAlwaysNamesTheNewest)
{
    Together t = GetParam();
    Sandbox box;
    std::string link = box.logs() + "/current";
    t.args.push_back("--link=logs/current");
    std::vector<std::string> problems;
    long long reads = 0;
    std::vector<Result> results = runTogether(box, t, Lines, 7, [&](const std::atomic<bool> &stop) {
        std::string seen;
        unsigned newest = 0;
        while (!stop) {
            std::string name = linkTarget(link);
            if (name.empty()) {
                if (!seen.empty() && problems.size() < 10)
                    problems.push_back("link gone after " + seen);
                continue;
            }
            struct stat st;
            if (stat(link.c_str(), &st) != 0 && problems.size() < 10)
                problems.push_back("link to " + name + " resolves to nothing");
            unsigned number = numberOf(name);
            if (number < newest && problems.size() < 10)
                problems.push_back("link went back from " + seen + " to " + name);
            if (number >= newest) {
                newest = number;
                seen = name;
            }
            reads++;
        }
    });
    for (const Result &r : results) {
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(problems, std::vector<std::string>{});
    // Watched at all: how often a busy machine lets it look is not the program's.
    EXPECT_GT(reads, 0);
    unsigned highest = 0;
    for (const auto &[name, text] : box.files())
        highest = std::max(highest, numberOf(name));
    std::string name = linkTarget(link);
    ASSERT_NE(name, "");
    EXPECT_EQ(numberOf(name), highest);
}

// --keep deletes while commands hand off and compress: a file one instance
// has just opened is never deleted under it, and each file is handed off
// once, by name and content. The command keeps a copy of what it compressed,
// so that what --keep deleted can still be counted.
TEST_P(Shared, KeptFilesEveryLineOnceEachHandedOffOnce)
{
    Together t = GetParam();
    Sandbox box;
    const std::string ledger = box.dir() + "/ledger", archive = box.dir() + "/archive";
    ASSERT_EQ(mkdir(archive.c_str(), 0755), 0);
    t.args.insert(t.args.end(), {"--keep=6", "--link=logs/current",
                                 "--on-retire=echo \"$1\" >> " + shellWord(ledger) + "; cp \"$1\" " +
                                     shellWord(archive) + "/; gzip \"$1\""});
    std::vector<Result> results = runTogether(box, t, Lines, 7);
    for (const Result &r : results) {
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(r.err, "");
    }
    Files left = box.files(), stored;
    for (const auto &[name, text] : left)
        if (!name.ends_with(".gz"))
            stored["logs/" + name] = text;
    std::map<std::string, int> handed;
    std::istringstream in(readFile(ledger));
    for (std::string line; std::getline(in, line);) {
        std::string leaf = line.substr(line.rfind('/') + 1);
        handed[leaf]++;
        stored["archive/" + leaf] = readFile(archive + "/" + leaf);
    }
    for (const auto &[name, count] : handed)
        EXPECT_EQ(count, 1) << name << " was handed off " << count << " times";
    EXPECT_GE(handed.size(), 10U);

    std::vector<std::string> stray;
    std::map<std::string, Placed> placed = placeLines(stored, stray);
    EXPECT_EQ(stray, std::vector<std::string>{});
    for (int k = 0; k < t.instances; k++)
        for (int n = 0; n < Lines; n++) {
            auto it = placed.find(numbered(k, n));
            ASSERT_NE(it, placed.end()) << "line " << n << " of instance " << k << " is missing";
            EXPECT_EQ(it->second.count, 1) << "line " << n << " of instance " << k;
        }
    for (const auto &[name, text] : left) {
        if (!name.ends_with(".gz"))
            continue;
        Shell out = shell("gzip -dc " + shellWord(box.logs() + "/" + name));
        EXPECT_EQ(out.status, 0) << name;
        EXPECT_EQ(out.output, stored["archive/" + name.substr(0, name.size() - 3)]) << name;
    }
    struct stat st;
    EXPECT_EQ(stat((box.logs() + "/current").c_str(), &st), 0) << "the link resolves to nothing";
}

INSTANTIATE_TEST_SUITE_P(Together, Shared,
                         testing::Values(Together{.name = "two instances", .instances = 2},
                                         Together{.name = "three instances", .instances = 3}),
                         ByName());

// A clock file of an instance's own, at `at`: an instance of a restart
// still in an earlier period.
std::string ownClock(const Sandbox &box, const std::string &name, long long at)
{
    std::string path = box.dir() + "/" + name;
    FILE *f = fopen(path.c_str(), "w");
    if (f) {
        fprintf(f, "%lld\n", at);
        fclose(f);
    }
    return path;
}

// A graceful restart where the old instance opens a file after the new one
// has started (a --size cut, a period's end) and then ends: that file is
// still handed off, once, by the instance that goes on or the run after, and
// no --keep deletes it before. The command keeps a copy of what it was
// given, so that every line can be found in a file that was handed off.
struct Move {
    enum Kind { Clock, StartNew, OldLine, NewLine, EndOld } kind;
    long long at = 0; // Clock: seconds after T0
};

struct Restart {
    const char *name;
    std::vector<std::string> args; // besides --keep and --on-retire
    std::vector<Move> moves;
};

class OldOpensAfterNew : public testing::TestWithParam<Restart> {};

TEST_P(OldOpensAfterNew, EveryLineInAFileHandedOffOnce)
{
    const Restart &row = GetParam();
    Sandbox box;
    box.setClock(T0);
    const std::string ledger = box.dir() + "/ledger", archive = box.dir() + "/archive";
    ASSERT_EQ(mkdir(archive.c_str(), 0755), 0);
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--keep=3", "--on-retire=echo \"$1\" >> " + ledger + "; cp \"$1\" " + archive + "/",
                             "logs/l.%H%M%S", "60"});
    long long clock = T0;
    auto old = std::make_unique<Child>(box, Options{.args = args});
    std::unique_ptr<Child> fresh;
    int sent[2] = {};
    for (const Move &m : row.moves) {
        switch (m.kind) {
        case Move::Clock:
            clock = T0 + m.at;
            box.setClock(clock);
            break;
        case Move::StartNew:
            fresh = std::make_unique<Child>(box, Options{.args = args});
            fresh->waitBlockedInRead();
            break;
        case Move::OldLine:
            old->sendAndSettle(numbered(1, sent[1]++));
            break;
        case Move::NewLine:
            fresh->sendAndSettle(numbered(0, sent[0]++));
            break;
        case Move::EndOld: {
            old->closeInput();
            Result r = old->wait();
            EXPECT_EQ(r.status, 3) << r.err;
            EXPECT_EQ(r.err, "");
            break;
        }
        }
    }
    fresh->closeInput();
    Result r = fresh->wait(std::chrono::seconds(30));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err, "");
    // A run after both, in a later period, takes up what they left open.
    box.setClock(clock + 600);
    Result after = run(box, {.args = args}, "");
    EXPECT_EQ(after.status, 3) << after.err;
    EXPECT_EQ(after.err, "");

    std::map<std::string, int> handed;
    Files given;
    std::istringstream in(readFile(ledger));
    for (std::string line; std::getline(in, line);) {
        std::string leaf = line.substr(line.rfind('/') + 1);
        if (handed[leaf]++ == 0)
            given[leaf] = readFile(archive + "/" + leaf);
    }
    for (const auto &[name, count] : handed)
        EXPECT_EQ(count, 1) << name << " was handed off " << count << " times";
    std::vector<std::string> stray;
    std::map<std::string, Placed> placed = placeLines(given, stray);
    EXPECT_EQ(stray, std::vector<std::string>{});
    for (int k = 0; k < 2; k++)
        for (int n = 0; n < sent[k]; n++) {
            auto it = placed.find(numbered(k, n));
            EXPECT_NE(it, placed.end()) << "line " << n << " of the " << (k ? "old" : "new")
                                        << " instance is in no file handed off";
            if (it != placed.end()) {
                EXPECT_EQ(it->second.count, 1) << "line " << n << " of instance " << k;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Shared, OldOpensAfterNew,
                         testing::Values(
                             // Each line fills a file: the old one's second goes to a number the
                             // new one never writes.
                             Restart{.name = "size cut",
                                     .args = {"--size=100"},
                                     .moves = {{Move::OldLine},
                                               {Move::StartNew},
                                               {Move::OldLine},
                                               {Move::EndOld},
                                               {Move::NewLine},
                                               {Move::NewLine},
                                               {Move::NewLine},
                                               {Move::NewLine},
                                               {Move::NewLine},
                                               {Move::NewLine},
                                               {Move::Clock, 60},
                                               {Move::NewLine},
                                               {Move::NewLine}}},
                             // The new one's file retired on time while it is idle, the old
                             // one's next file is one the new one never opens.
                             Restart{.name = "period end",
                                     .args = {},
                                     .moves = {{Move::OldLine},
                                               {Move::StartNew},
                                               {Move::NewLine},
                                               {Move::Clock, 60},
                                               {Move::OldLine},
                                               {Move::EndOld},
                                               {Move::Clock, 120},
                                               {Move::NewLine},
                                               {Move::Clock, 180},
                                               {Move::NewLine},
                                               {Move::Clock, 240},
                                               {Move::NewLine},
                                               {Move::Clock, 300},
                                               {Move::NewLine}}}),
                         ByName());

// The old instance of a restart, a few files behind the new one and still in
// an earlier period, keeps its file while the new one's --keep=2 deletes
// around it; once it has let go, the next pass takes the file up.
TEST(Shared, SlowInstanceKeepsItsFileUntilItLetsGo)
{
    Sandbox box;
    box.setClock(T0);
    // The slow one's clock stays in the earlier period.
    std::string slowClock = ownClock(box, "slow-clock", T0);
    std::vector<std::string> args = {"--size=20k", "--keep=2", "logs/%H%M%S", "60"};
    Options slowOptions{.args = args, .env = {"FAKETIME_TIMESTAMP_FILE=" + slowClock}};
    Child slow(box, slowOptions);
    slow.sendAndLand(numbered(1, 0));
    box.setClock(T0 + 60);
    Child fast(box, Options{.args = args});
    int fastLines = 0;
    for (int n = 1; n < 12; n++) {
        // Some 60 KB from the fast one, three files, each piece
        // taken in before the next, between two lines of the slow one.
        for (int k = 0; k < 12; k++) {
            std::string piece;
            for (int i = 0; i < 50; i++)
                piece += numbered(0, fastLines++);
            fast.sendAndSettle(piece);
        }
        slow.send(numbered(1, n));
    }
    slow.closeInput();
    Result slowResult = slow.wait();
    EXPECT_EQ(slowResult.status, 3) << slowResult.err;
    std::string kept = readFile(box.logs() + "/120000");
    std::string expected;
    for (int n = 0; n < 12; n++)
        expected += numbered(1, n);
    EXPECT_EQ(kept, expected);
    EXPECT_GE(fastLines, 1000);

    // Let go: the fast one's next rotation deletes it.
    std::string more;
    for (int i = 0; i < 250; i++)
        more += numbered(0, fastLines++);
    fast.send(more);
    fast.closeInput();
    Result fastResult = fast.wait();
    EXPECT_EQ(fastResult.status, 3) << fastResult.err;
    Files files = box.files();
    EXPECT_EQ(files.count("120000"), 0U);
    EXPECT_EQ(files.size(), 2U);
}

// A part another instance hands off, its command running, has room, and
// is the highest number for an instance still in its period: that one
// writes the next number instead, as nothing appended now would be
// handed off.
TEST(Shared, APartBeingHandedOffIsNotAppendedTo)
{
    Sandbox box;
    box.setClock(T0);
    std::string slowClock = ownClock(box, "slow-clock", T0);
    std::ofstream(box.dir() + "/hang").flush();
    std::vector<std::string> args = {
        "--size=1k", "--on-retire=echo \"$1\" >> ledger; while [ -e hang ]; do sleep 0.01; done", "logs/%H%M%S", "60"};
    Child first(box, Options{.args = args});
    first.sendAndLand("a\n");
    box.setClock(T0 + 60); // retired as its period ends, its command held
    EXPECT_TRUE(waitUntil([&] { return readFile(box.dir() + "/ledger") == "logs/120000\n"; }));
    Child slow(box, Options{.args = args, .env = {"FAKETIME_TIMESTAMP_FILE=" + slowClock}});
    slow.sendAndLand("b\n");
    EXPECT_EQ(box.files(), (Files{{"120000", "a\n"}, {"120000.1", "b\n"}}));
    unlink((box.dir() + "/hang").c_str());
    first.closeInput();
    slow.closeInput();
    EXPECT_EQ(first.wait().status, 3);
    EXPECT_EQ(slow.wait().status, 3);
    EXPECT_EQ(readFile(box.dir() + "/ledger"), "logs/120000\n");
    EXPECT_EQ(box.files(), (Files{{"120000", "a\n"}, {"120000.1", "b\n"}}));
}

// After a size cut an instance that has seen another write goes on past
// the highest number on disk: the other may have cut parts with room left
// (a whole line that did not fit) and handed them off, and a line appended
// to one of those now would never be handed off.
TEST(Shared, ASizeCutGoesPastTheHighestNumber)
{
    Sandbox box;
    box.setClock(T0);
    std::vector<std::string> args = {"--whole-lines", "--size=1k", "logs/%H%M%S", "86400"};
    auto line = [](char c, size_t n) { return std::string(n - 1, c) + "\n"; };
    // Each file as its lines' letters and lengths: "a824 b100".
    auto lines = [](const Files &files) {
        std::map<std::string, std::string> shown;
        for (const auto &[name, text] : files)
            for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
                shown[name] += (shown[name].empty() ? "" : " ") + text.substr(at, 1) + std::to_string(end + 1 - at);
        return shown;
    };
    Child a(box, Options{.args = args});
    Child b(box, Options{.args = args});
    a.sendAndLand(line('a', 824));
    b.sendAndLand(line('b', 100)); // 924: b has seen a write
    b.sendAndLand(line('c', 200)); // does not fit: 120000.1
    b.sendAndLand(line('d', 900)); // does not fit: 120000.2, and 120000.1 is left with room
    a.sendAndLand(line('e', 300)); // a sees b's writes; fits neither 120000 nor 120000.2
    a.closeInput();
    b.closeInput();
    EXPECT_EQ(a.wait().status, 3);
    EXPECT_EQ(b.wait().status, 3);
    EXPECT_EQ(lines(box.files()),
              (std::map<std::string, std::string>{
                  {"120000", "a824 b100"}, {"120000.1", "c200"}, {"120000.2", "d900"}, {"120000.3", "e300"}}));
}

// Another instance's --keep deletes the file this one has just opened,
// before this one holds it (the program stopped there): the name is
// opened again, and without --size it is the same name, not a numbered one.
TEST(Shared, AFileDeletedBetweenItsOpenAndItsHoldIsOpenedAgain)
{
    Sandbox box;
    box.setClock(T0);
    Child child(box, {.args = {"--keep=5", "logs/%H%M%S", "60"}, .env = {"FAULT_STOP_HOLD=1"}, .preload = FAULTSHIM});
    child.send("a\n");
    child.waitStopped();
    ASSERT_EQ(unlink((box.logs() + "/120000").c_str()), 0);
    kill(child.pid(), SIGCONT);
    child.waitLanded(2);
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.files(), (Files{{"120000", "a\n"}}));
}

// The journal one instance begins afresh holds what the others owe: a file
// the old instance retires after the new one started is still handed off
// by the run after the old one was killed mid-command.
TEST(Shared, JournalBegunAfreshKeepsAnotherInstancesFiles)
{
    Sandbox box;
    box.setClock(T0);
    // Held in its command until `ok` exists, so that killing it leaves its
    // files owed.
    std::vector<std::string> args = {"--size=1k", "--on-retire=[ -e ok ] || exec sleep 600; echo \"$1\" >> ledger",
                                     "logs/%H%M%S", "86400"};
    auto old = std::make_unique<Child>(box, Options{.args = args});
    std::string lines;
    for (int n = 0; n < 15; n++)
        lines += numbered(1, n);
    old->sendAndSettle(lines); // 120000 retired, its command held
    Child fresh(box, Options{.args = args});
    fresh.waitBlockedInRead(); // the journal begun afresh
    lines.clear();
    for (int n = 15; n < 25; n++)
        lines += numbered(1, n);
    old->sendAndSettle(lines); // 120000.1 retired behind it
    std::ofstream(box.dir() + "/ok").flush();
    // Killed as a crash would leave it: the command's process too.
    kill(old->pid(), SIGSTOP);
    old->waitStopped();
    for (pid_t pid : descendants(old->pid()))
        kill(pid, SIGKILL);
    kill(old->pid(), SIGKILL);
    old->wait();
    old.reset();
    fresh.closeInput();
    Result r = fresh.wait(std::chrono::seconds(30));
    EXPECT_EQ(r.status, 3) << r.err;
    Result after = run(box, {.args = args}, "");
    EXPECT_EQ(after.status, 3) << after.err;
    std::multiset<std::string> handed;
    std::istringstream ledger(readFile(box.dir() + "/ledger"));
    for (std::string line; std::getline(ledger, line);)
        handed.insert(line);
    EXPECT_EQ(handed, (std::multiset<std::string>{"logs/120000", "logs/120000.1"}));
}

} // namespace
