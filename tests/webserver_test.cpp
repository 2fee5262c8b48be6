// SPDX-License-Identifier: BSD-2-Clause
// logcycle behind real web servers (lighttpd and h2o, from the system's
// packages) on loopback, configured from the examples in doc/examples and
// driven by h2load: every request is logged once, whole, in one file, through
// reloads and through a stop sent to the server's whole process group.
#include "harness.h"
#include "servers.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harness;

namespace {

constexpr long long T0 = 1772798400; // the sandbox's clock at the start

struct ServerCase {
    const char *name;         // the server's executable
    const char *example;      // below doc/examples
    std::vector<int> reloads; // a graceful reload under load, in this order
};

void PrintTo(const ServerCase &c, std::ostream *os)
{
    *os << c.name;
}

// The example as the tests run it: the built binary under the sandbox's
// clock, the sandbox's logs, and a file a second, so that moving the clock
// under load rotates the logs.
std::string exampleFor(const ServerCase &c, const Sandbox &box)
{
    std::string text = readFile(std::string(SOURCE_DIR) + "/doc/examples/" + c.example);
    replaceEvery(text, "/usr/bin/logcycle", clockedLogcycle(box));
    replaceEvery(text, "/var/log/www/", box.logs() + "/");
    replaceEvery(text, "%Y%m%d 86400\"", "%Y%m%d-%H%M%S 1\"");
    return text;
}

// The sandbox's logs whose names start with `prefix`.
Files logFiles(const Sandbox &box, const std::string &prefix)
{
    Files files = box.files();
    std::erase_if(files, [&](const auto &entry) { return entry.first.rfind(prefix, 0) != 0; });
    return files;
}

long long lineCount(const Files &files)
{
    long long lines = 0;
    for (const auto &[name, text] : files)
        for (char c : text)
            lines += c == '\n';
    return lines;
}

class WebServer : public testing::TestWithParam<ServerCase> {
protected:
    void SetUp() override
    {
        const ServerCase &c = GetParam();
        if (!onPath(c.name) || !onPath("h2load"))
            GTEST_SKIP() << c.name << " or h2load is not installed (tests/run-all installs them)";
        // Loggers outlive the server at a stop; as their subreaper this
        // process sees how they end.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        port_ = freePort();
        // Servers started as root serve files as another user.
        chmod(box_.dir().c_str(), 0711);
        mkdir((box_.dir() + "/www").c_str(), 0755);
        writeFile(box_.dir() + "/www/index.html", "hi\n");
        std::string snippet = exampleFor(c, box_);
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
    }

    void TearDown() override
    {
        // Whatever is left of the server's group, loggers included.
        if (group_ > 1)
            kill(-group_, SIGKILL);
        for (pid_t pid : clients_)
            if (pid > 0) // -1 marks one already reaped: kill(-1) would hit everything
                kill(pid, SIGKILL);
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

    pid_t startLoad(long long requests)
    {
        std::string out = box_.dir() + "/h2load." + std::to_string(clients_.size());
        pid_t pid = start({"h2load", "--h1", "-n", std::to_string(requests), "-c", "4", "-t", "2", url()}, out, false);
        clients_.push_back(pid);
        return pid;
    }

    long long finishLoad(pid_t pid)
    {
        EXPECT_GE(reap(pid, std::chrono::seconds(60)), 0) << "h2load did not finish";
        size_t index = 0;
        while (clients_[index] != pid)
            index++;
        clients_[index] = -1;
        return succeeded(readFile(box_.dir() + "/h2load." + std::to_string(index)));
    }

    long long accessLines() const { return lineCount(logFiles(box_, "access.")); }

    void waitForLines(long long lines)
    {
        bool reached = waitUntil([&] { return accessLines() >= lines; }, std::chrono::seconds(30));
        EXPECT_TRUE(reached) << "the access logs never reached " << lines << " lines (have " << accessLines() << ")";
    }

    Sandbox box_;
    int port_ = 0;
    pid_t server_ = -1; // until it has been reaped
    pid_t group_ = -1;  // the server's process group, which its loggers share
    std::vector<pid_t> clients_;
};

// What a combined-format access line for h2load's request looks like.
const std::regex AccessLine(R"(127\.0\.0\.1 \S+ \S+ \[[^\]]+\] "GET /index\.html HTTP/1\.1" 200 3 "-" "h2load[^"]*")");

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
    EXPECT_EQ(accessLines(), requests) << "after the reload";

    // A stop of the whole group, as a service manager sends it, under load.
    load = startLoad(200000);
    waitForLines(requests + 5000);
    box_.setClock(T0 + 2);
    waitForLines(requests + 10000);
    kill(-group_, SIGTERM);
    requests += finishLoad(load);
    int status = reap(server_, std::chrono::seconds(20));
    ASSERT_GE(status, 0) << "the server did not stop";
    server_ = -1;

    // The loggers, orphaned now, end once they have read all the server wrote.
    std::vector<int> loggers;
    for (;;) {
        siginfo_t info = {};
        bool ended = waitUntil([&] { return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid; },
                               std::chrono::seconds(20));
        ASSERT_TRUE(ended) << "a logger never ended";
        if (info.si_pid == 0)
            break; // no children left
        std::string comm = readFile("/proc/" + std::to_string(info.si_pid) + "/comm");
        int logger = 0;
        waitpid(info.si_pid, &logger, 0);
        if (comm == "logcycle\n")
            loggers.push_back(WIFEXITED(logger) ? WEXITSTATUS(logger) : 128 + WTERMSIG(logger));
    }
    EXPECT_FALSE(loggers.empty());
    for (int logger : loggers)
        EXPECT_EQ(logger, 3) << "a logger did not end at the end of its input";

    Files access = logFiles(box_, "access.");
    EXPECT_EQ(lineCount(access), requests) << "after the stop";
    EXPECT_GE(access.size(), 3U) << "moving the clock under load did not rotate the logs";
    for (const auto &[name, text] : access) {
        ASSERT_TRUE(text.empty() || text.back() == '\n') << name << " ends in the middle of a line";
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            ASSERT_TRUE(std::regex_match(line, AccessLine)) << name << ": " << line;
            at = end + 1;
        }
    }
    EXPECT_FALSE(logFiles(box_, "error.").empty()) << "no error log was written";
}

INSTANTIATE_TEST_SUITE_P(Servers, WebServer,
                         testing::Values(ServerCase{"lighttpd", "lighttpd.conf", {SIGHUP, SIGUSR1}},
                                         ServerCase{"h2o", "h2o.conf", {SIGHUP}}),
                         ByName());

} // namespace
