// SPDX-License-Identifier: BSD-2-Clause
// The input pipe: enlarged at start-up so that a logger held up loses
// nothing, and read after a short wait so that a busy stream costs few
// wake-ups, a wait that gives way to the period's end and to SIGUSR1.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace harness;

namespace {

constexpr long long MiB = 1 << 20;

long long pipeMaxSize()
{
    return std::stoll(readFile("/proc/sys/fs/pipe-max-size"));
}

// Root goes past the limit only with CAP_SYS_RESOURCE, which a container's
// root may lack.
bool mayPassTheLimit()
{
    std::string status = readFile("/proc/self/status");
    size_t at = status.find("CapEff:");
    return at != std::string::npos && (std::stoull(status.substr(at + 7), nullptr, 16) >> 24 & 1) != 0;
}

struct PipeCase {
    const char *name;
    std::vector<std::string> args;
    bool asNobody;
    long long size; // what the pipe holds once the program runs; -1: the default
    std::string err;
};

class PipeSize : public testing::TestWithParam<PipeCase> {};

TEST_P(PipeSize, HoldsWhatItShould)
{
    const PipeCase &c = GetParam();
    Sandbox box;
    Options options{.args = c.args};
    if (c.asNobody) {
        // nobody needs a copy of the program it can reach, and the logs.
        std::string copy = box.dir() + "/logcycle";
        std::ofstream(copy, std::ios::binary) << readFile(fromEnv("LOGCYCLE"));
        chmod(copy.c_str(), 0755);
        chmod(box.dir().c_str(), 0711);
        chmod(box.logs().c_str(), 0777);
        options.program = copy;
        options.user = 65534;
    }
    Child child(box, options);
    child.sendAndLand("a line\n");
    long long want = c.size >= 0 ? c.size : std::min(MiB, pipeMaxSize());
    std::string err = c.err;
    if (want > pipeMaxSize() && !c.asNobody && !mayPassTheLimit()) {
        want = 65536;
        err = "logcycle: --pipe-size: cannot make standard input hold " + std::to_string(c.size) +
              " bytes: Operation not permitted\n";
    }
    EXPECT_EQ(fcntl(child.input(), F_GETPIPE_SZ), want);
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(box.files(), (Files{{"x", "a line\n"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PipeSize,
    testing::Values(
        PipeCase{"enlarged by default", {"logs/x", "60"}, false, -1, ""},
        PipeCase{"as asked", {"--pipe-size=256k", "logs/x", "60"}, false, 256 << 10, ""},
        PipeCase{"smaller as asked", {"--pipe-size=16k", "logs/x", "60"}, false, 16 << 10, ""},
        PipeCase{"past the limit as root, where root may", {"--pipe-size=4M", "logs/x", "60"}, false, 4 * MiB, ""},
        PipeCase{"enlarged by default as nobody", {"logs/x", "60"}, true, -1, ""},
        PipeCase{"past the limit as nobody: told, and left as it was",
                 {"--pipe-size=4M", "logs/x", "60"},
                 true,
                 65536,
                 "logcycle: --pipe-size: cannot make standard input hold 4194304 bytes: Operation not "
                 "permitted\n"}),
    ByName());

// Standard input that is no pipe: nothing to enlarge, said only when asked.
TEST(PipeSize, NoPipeIsToldOnlyWhenAsked)
{
    Sandbox box;
    std::string input = box.dir() + "/input";
    std::ofstream(input) << "a line\n";
    std::string program = fromEnv("LOGCYCLE");
    Shell plain = shell("cd " + shellWord(box.dir()) + " && " + shellWord(program) + " logs/x 60 < input");
    EXPECT_EQ(plain.status, 3);
    EXPECT_EQ(plain.output, "");
    Shell asked =
        shell("cd " + shellWord(box.dir()) + " && " + shellWord(program) + " --pipe-size=1M logs/y 60 < input");
    EXPECT_EQ(asked.status, 3);
    EXPECT_EQ(asked.output, "logcycle: --pipe-size: cannot make standard input hold 1048576 bytes: Bad file "
                            "descriptor\n");
    EXPECT_EQ(box.files(), (Files{{"x", "a line\n"}, {"y", "a line\n"}}));
}

// What each read of standard input brought, in order.
std::string reads(const std::string &log)
{
    return readFile(log);
}

struct GatherCase {
    const char *name;
    const char *latency;
    const char *period;
    std::string reads; // what the program's reads bring: a, then b and c written apart
};

class Gather : public testing::TestWithParam<GatherCase> {};

TEST_P(Gather, ReadsWhatCameMeanwhileAsOne)
{
    const GatherCase &c = GetParam();
    Sandbox box;
    std::string readLog = box.dir() + "/reads";
    // The polls go into the same log: a gathering wait, which watches
    // nothing, makes none of its own (one ppoll, its mask set and reset).
    Child child(box, {.args = {c.latency, "logs/x", c.period},
                      .env = {"FAULT_READ_LOG=" + readLog, "FAULT_POLL_LOG=" + readLog},
                      .preload = std::string(FAULTSHIM)});
    child.sendAndLand("a");
    // Waiting to gather, or reading at once.
    if (std::string(c.latency) == "--latency=0")
        child.waitBlockedInRead();
    else
        child.waitInCall(SYS_ppoll);
    child.send("b");
    if (std::string(c.latency) == "--latency=0")
        child.waitLanded(2);
    child.send("c");
    child.waitLanded(3);
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(box.files(), (Files{{"x", "abc"}}));
    EXPECT_EQ(reads(readLog), c.reads);
}

INSTANTIATE_TEST_SUITE_P(Table, Gather,
                         testing::Values(GatherCase{"gathered", "--latency=1000", "86400", "1\n2\n0\n"},
                                         // The fake clock stands at the start of its only second.
                                         GatherCase{"gathered in a one-second period", "--latency=1000", "1",
                                                    "1\n2\n0\n"},
                                         GatherCase{"off: a read a write", "--latency=0", "86400", "1\n1\n1\n0\n"}),
                         ByName());

// A long latency, but the period ends: what comes after its end is read
// into the next file, not gathered into the open one.
TEST(Gather, GivesWayToThePeriodsEnd)
{
    Sandbox box;
    box.setClock(T0);
    Child child(box, {.args = {"--latency=600000", "logs/%H%M%S", "1"}});
    child.sendAndLand("a");
    child.waitInCall(SYS_ppoll);
    box.setClock(T0 + 1);
    child.sendAndLand("b"); // within the harness's wait, far short of the latency
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(box.files(), (Files{{"120000", "a"}, {"120001", "b"}}));
}

TEST(Gather, GivesWayToSignalAtOnce)
{
    Sandbox box;
    Child child(box, {.args = {"--latency=600000", "logs/x", "86400"}});
    child.sendAndLand("a");
    child.waitInCall(SYS_ppoll);
    kill(child.pid(), SIGUSR1);
    Result r = child.wait(std::chrono::seconds(10));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.files(), (Files{{"x", "a"}}));
}

} // namespace
