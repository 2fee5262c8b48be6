// SPDX-License-Identifier: BSD-2-Clause
// logcycle behind real web servers (lighttpd and h2o, from the system's
// packages) on loopback, configured from the examples in doc/examples and
// driven by h2load: every request is logged once, whole, in one file, through
// reloads and through a stop sent to the server's whole process group, and
// under --retry while the log directory is missing.
#include "servers.h"

#include <csignal>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harness;

namespace {

struct ServerCase {
    const char *name;                    // the server's executable
    const char *example;                 // below doc/examples
    std::vector<int> reloads;            // a graceful reload under load, in this order
    const char *tail = "%Y%m%d 86400\""; // how the example's templates end
    const char *options = "";            // for the loggers, before the template
    const char *below = "";              // the logs' directory below the sandbox's logs/
};

void PrintTo(const ServerCase &c, std::ostream *os)
{
    *os << c.name;
}

// The example as the tests run it: `program` under the sandbox's clock, the
// sandbox's logs, and a file a second, so that moving the clock under load
// rotates the logs.
std::string exampleFor(const ServerCase &c, const Sandbox &box, const std::string &program)
{
    std::string text = readFile(std::string(SOURCE_DIR) + "/doc/examples/" + c.example);
    replaceEvery(text, "/usr/bin/logcycle", clockedLogcycle(box, program) + (*c.options ? " " : "") + c.options);
    replaceEvery(text, "/var/log/www/", box.logs() + "/" + c.below);
    replaceEvery(text, c.tail, "%Y%m%d-%H%M%S 1\"");
    return text;
}

class WebServer : public testing::TestWithParam<ServerCase> {
protected:
    void SetUp() override
    {
        const ServerCase &c = GetParam();
        if (!onPath(c.name) || !onPath("h2load"))
            SKIP_OR_FAIL(std::string(c.name) + " or h2load is not installed (tests/run-all installs them)");
        // Loggers outlive the server at a stop; as their subreaper this
        // process sees how they end.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        port_ = freePort();
        // Servers started as root serve files and run loggers as another
        // user, who may not reach the checkout: the loggers get a copy of the
        // program in the sandbox.
        chmod(box_.dir().c_str(), 0711);
        mkdir((box_.dir() + "/www").c_str(), 0755);
        writeFile(box_.dir() + "/www/index.html", "hi\n");
        ASSERT_NO_FATAL_FAILURE(copyProgram(program_));
        std::string snippet;
        ASSERT_NO_FATAL_FAILURE(snippet = exampleFor(c, box_, program_));
        writeFile(box_.dir() + "/snippet.conf", snippet);
        std::string conf = box_.dir() + "/server.conf";
        if (std::string(c.name) == "lighttpd") {
            writeFile(conf, lighttpdConfig(box_, port_));
            server_ = group_ = start({"lighttpd", "-D", "-f", conf}, box_.dir() + "/server.log", true);
        } else {
            writeFile(conf, h2oConfig(snippet));
            server_ = group_ = start({"h2o", "-m", "master", "-c", conf}, box_.dir() + "/server.log", true);
        }
        ASSERT_TRUE(waitUntil([&] { return accepting(port_); }, std::chrono::seconds(10)))
            << "the server never listened:\n"
            << readFile(box_.dir() + "/server.log");
        // A logger that cannot start leaves no message anywhere.
        ASSERT_TRUE(waitUntil([&] { return running(program_).size() >= 2; }, std::chrono::seconds(10)))
            << "no logger process ever ran " << program_ << " (running: " << joined(running(program_))
            << "); the server's log:\n"
            << readFile(box_.dir() + "/server.log");
    }

    void TearDown() override
    {
        // Whatever is left of the server's group, loggers included.
        if (group_ > 1)
            kill(-group_, SIGKILL);
        loads_.killAll();
        while (waitpid(-1, nullptr, 0) > 0) {
        }
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/index.html"; }

    // h2o has no include: the snippet's keys follow the server's own.
    std::string h2oConfig(const std::string &snippet)
    {
        return "listen:\n  host: 127.0.0.1\n  port: " + std::to_string(port_) + "\npid-file: " + box_.dir() +
               "/server.pid\nhosts:\n  default:\n    paths:\n      /:\n        file.dir: " + box_.dir() + "/www\n" +
               snippet;
    }

    pid_t startLoad(long long requests) { return loads_.start(url(), requests); }
    long long finishLoad(pid_t pid) { return loads_.finish(pid); }
    long long accessLines() const { return harness::accessLines(box_); }
    void waitForLines(long long lines) { waitForAccessLines(box_, lines, program_); }

    Sandbox box_;
    std::string program_ = box_.dir() + "/logcycle";
    int port_ = 0;
    pid_t server_ = -1; // until it has been reaped
    pid_t group_ = -1;  // the server's process group, which its loggers share
    Loads loads_{box_};
};

TEST_P(WebServer, EveryRequestLoggedOnceThroughReloadsAndAGroupStop)
{
    const ServerCase &c = GetParam();

    // Steady load: every line arrives.
    long long requests = finishLoad(startLoad(20000));
    EXPECT_EQ(requests, 20000);
    waitForLines(requests);
    EXPECT_EQ(accessLines(), requests);

    // A graceful reload in the middle of the load: the old loggers drain and
    // end, new ones take over.
    pid_t load = startLoad(100000);
    waitForLines(requests + 5000);
    box_.setClock(T0 + 1);
    waitForLines(requests + 10000);
    for (int sig : c.reloads)
        kill(server_, sig);
    requests += finishLoad(load);
    waitForLines(requests);
    EXPECT_EQ(accessLines(), requests) << "after the reload"
                                       << "; the error logs end:\n"
                                       << errorLogTail(box_);

    // SIGTERM to the server and its loggers at once, as a stop of the
    // service's control group sends it, under load.
    load = startLoad(200000);
    waitForLines(requests + 5000);
    box_.setClock(T0 + 2);
    waitForLines(requests + 10000);
    kill(-group_, SIGTERM);
    requests += finishLoad(load);
    int status = reap(server_, std::chrono::seconds(20));
    ASSERT_GE(status, 0) << "the server did not stop within 20 s of SIGTERM; its log:\n"
                         << readFile(box_.dir() + "/server.log");
    server_ = -1;

    // The loggers, orphaned now, end once they have read all the server wrote.
    std::vector<int> loggers;
    for (;;) {
        siginfo_t info = {};
        bool ended = waitUntil([&] { return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid; },
                               std::chrono::seconds(20));
        ASSERT_TRUE(ended) << "a logger did not end within 20 s of the stop (running: " << joined(running(program_))
                           << ")";
        if (info.si_pid == 0)
            break; // no children left
        std::string comm = readFile("/proc/" + std::to_string(info.si_pid) + "/comm");
        int logger = 0;
        waitpid(info.si_pid, &logger, 0);
        if (comm == "logcycle\n")
            loggers.push_back(exitStatus(logger));
    }
    EXPECT_FALSE(loggers.empty());
    for (int logger : loggers)
        EXPECT_EQ(logger, 3) << "a logger did not end at the end of its input";

    Files access = logFiles(box_, "access.");
    EXPECT_EQ(lineCount(access), requests) << "after the stop"
                                           << "; the error logs end:\n"
                                           << errorLogTail(box_);
    EXPECT_GE(access.size(), 3U) << "moving the clock under load did not rotate the logs";
    EXPECT_EQ(strayLines(access, AccessLine), std::vector<std::string>{});
    EXPECT_FALSE(logFiles(box_, "error.").empty()) << "no error log was written";
}

INSTANTIATE_TEST_SUITE_P(
    Servers, WebServer,
    testing::Values(ServerCase{"lighttpd", "lighttpd.conf", {SIGHUP, SIGUSR1}}, ServerCase{"h2o", "h2o.conf", {SIGHUP}},
                    ServerCase{"lighttpd", "lighttpd-hourly.conf", {SIGHUP, SIGUSR1}, "%Y%m%d-%H 3600\""},
                    ServerCase{"h2o", "h2o-dated.conf", {SIGHUP}},
                    ServerCase{"lighttpd", "lighttpd-capped.conf", {SIGHUP, SIGUSR1}}),
    [](const testing::TestParamInfo<ServerCase> &p) {
        std::string example = p.param.example;
        return rowName(example.substr(0, example.find(".conf")));
    });

// The log directory is missing when the server starts (a volume mounted late,
// a dated directory made by a job): with --retry the loggers hold what the
// server sends until it appears, and every request is logged.
class LateDirectory : public WebServer {};

TEST_P(LateDirectory, EveryRequestLoggedOnceItAppears)
{
    const std::string late = box_.logs() + "/" + GetParam().below;
    long long requests = finishLoad(startLoad(2000));
    EXPECT_EQ(requests, 2000);
    ASSERT_TRUE(waitUntil([&] {
        return readFile(box_.dir() + "/server.log").find("holding input") != std::string::npos;
    })) << "the loggers never said they hold input; the server's log:\n"
        << readFile(box_.dir() + "/server.log");
    struct stat st;
    ASSERT_NE(stat(late.c_str(), &st), 0) << "the directory was there all along";
    EXPECT_EQ(accessLines(), 0);
    EXPECT_EQ(running(program_).size(), 2U) << "a logger ended: " << joined(running(program_));

    ASSERT_EQ(mkdir(late.c_str(), 0755), 0);
    waitForLines(requests);
    requests += finishLoad(startLoad(2000));
    waitForLines(requests);
    EXPECT_EQ(accessLines(), requests);
    EXPECT_EQ(strayLines(logFiles(box_, "access."), AccessLine), std::vector<std::string>{});
    EXPECT_FALSE(logFiles(box_, "error.").empty()) << "no error log was written";
}

INSTANTIATE_TEST_SUITE_P(
    Servers, LateDirectory,
    testing::Values(ServerCase{
        .name = "h2o", .example = "h2o.conf", .reloads = {}, .options = "--retry", .below = "late/"}),
    ByName());

} // namespace
