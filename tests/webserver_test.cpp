// SPDX-License-Identifier: BSD-2-Clause
// logcycle behind real web servers (lighttpd and h2o, from the system's
// packages) on loopback, configured from the examples in doc/examples and
// driven by h2load: every request is logged once, whole, in one file, through
// reloads and through a stop sent to the server's whole process group.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harness;

namespace {

constexpr long long T0 = 1772798400; // the sandbox's clock at the start

struct ServerCase {
    const char *name;                    // the server's executable
    const char *example;                 // below doc/examples
    std::vector<int> reloads;            // a graceful reload under load, in this order
    const char *tail = "%Y%m%d 86400\""; // how the example's templates end
};

void PrintTo(const ServerCase &c, std::ostream *os)
{
    *os << c.name;
}

bool onPath(const std::string &program)
{
    return system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

void replaceEvery(std::string &text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << "the example no longer holds " << from;
    while (at != std::string::npos) {
        text.replace(at, from.size(), to);
        at = text.find(from, at + to.size());
    }
}

// The example as the tests run it: `program` under the sandbox's clock, the
// sandbox's logs, and a file a second, so that moving the clock under load
// rotates the logs.
std::string exampleFor(const ServerCase &c, const Sandbox &box, const std::string &program)
{
    std::string text = readFile(std::string(SOURCE_DIR) + "/doc/examples/" + c.example);
    std::string clock = "env LD_PRELOAD=" + std::string(LIBFAKETIME) + " FAKETIME_TIMESTAMP_FILE=" + box.dir() +
                        "/clock FAKETIME_FMT=%s FAKETIME_NO_CACHE=1 FAKETIME_DONT_FAKE_MONOTONIC=1 ";
    replaceEvery(text, "/usr/bin/logcycle", clock + program);
    replaceEvery(text, "/var/log/www/", box.logs() + "/");
    replaceEvery(text, c.tail, "%Y%m%d-%H%M%S 1\"");
    return text;
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::trunc) << text;
}

sockaddr_in loopback(int port)
{
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        ADD_FAILURE() << "no free port: " << strerror(errno);
    close(fd);
    return ntohs(addr.sin_port);
}

bool accepting(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Starts argv with default signal dispositions and an empty mask, so the test
// process's own settings do not leak into what is measured; output to `log`.
pid_t start(const std::vector<std::string> &args, const std::string &log, bool ownGroup)
{
    std::vector<std::string> text = args;
    std::vector<char *> argv;
    for (std::string &arg : text)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (ownGroup)
            setsid();
        for (int sig = 1; sig < NSIG; sig++)
            signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Processes running `program`, as "pid state" each.
std::vector<std::string> running(const std::string &program)
{
    std::vector<std::string> found;
    if (DIR *proc = opendir("/proc")) {
        while (dirent *entry = readdir(proc)) {
            std::string dir = std::string("/proc/") + entry->d_name;
            char target[4096];
            ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target);
            if (n > 0 && std::string(target, static_cast<size_t>(n)) == program) {
                std::string stat = readFile(dir + "/stat");
                size_t paren = stat.rfind(')');
                found.push_back(std::string(entry->d_name) + " " +
                                (paren + 2 < stat.size() ? stat.substr(paren + 2, 1) : "?"));
            }
        }
        closedir(proc);
    }
    return found;
}

std::string joined(const std::vector<std::string> &items)
{
    std::string text;
    for (const std::string &item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text.empty() ? "none" : text;
}

// Waits for one child, within a limit; -1 if it did not end in time.
int reap(pid_t pid, std::chrono::seconds limit)
{
    int status = 0;
    return waitUntil([&] { return waitpid(pid, &status, WNOHANG) != 0; }, limit) ? status : -1;
}

// h2load's count of requests that got a response.
long long succeeded(const std::string &output)
{
    long long total = 0, started = 0, done = 0, ok = -1;
    size_t at = output.find("requests: ");
    if (at == std::string::npos ||
        sscanf(output.c_str() + at, "requests: %lld total, %lld started, %lld done, %lld succeeded", &total, &started,
               &done, &ok) != 4)
        ADD_FAILURE() << "h2load printed no request counts:\n" << output;
    return ok;
}

// The sandbox's logs whose names start with `prefix`, in any directory.
Files logFiles(const Sandbox &box, const std::string &prefix)
{
    Files files = box.files();
    std::erase_if(files, [&](const auto &entry) {
        return entry.first.compare(entry.first.rfind('/') + 1, prefix.size(), prefix) != 0;
    });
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
            SKIP_OR_FAIL(std::string(c.name) + " or h2load is not installed (tests/run-all installs them)");
        // Loggers outlive the server at a stop; as their subreaper this
        // process sees how they end.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        port_ = freePort();
        // Servers started as root serve files and run loggers as another
        // user, who may not reach the checkout (a home or mktemp -d directory
        // of mode 0700): the loggers get a copy of the program in the sandbox.
        chmod(box_.dir().c_str(), 0711);
        mkdir((box_.dir() + "/www").c_str(), 0755);
        writeFile(box_.dir() + "/www/index.html", "hi\n");
        writeFile(program_, readFile(fromEnv("LOGCYCLE")));
        ASSERT_EQ(chmod(program_.c_str(), 0755), 0) << program_;
        std::string snippet;
        ASSERT_NO_FATAL_FAILURE(snippet = exampleFor(c, box_, program_));
        writeFile(box_.dir() + "/snippet.conf", snippet);
        std::string conf = box_.dir() + "/server.conf";
        if (std::string(c.name) == "lighttpd") {
            writeFile(conf, lighttpdConfig());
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
        for (pid_t pid : clients_)
            if (pid > 0) // -1 marks one already reaped: kill(-1) would hit everything
                kill(pid, SIGKILL);
        while (waitpid(-1, nullptr, 0) > 0) {
        }
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/index.html"; }

    // lighttpd runs its loggers as server.username; as root that is
    // www-data, who must be able to reach and write the log directory.
    std::string lighttpdConfig()
    {
        std::string user;
        if (getuid() == 0 && getpwnam("www-data")) {
            passwd *pw = getpwnam("www-data");
            EXPECT_EQ(chown(box_.logs().c_str(), pw->pw_uid, pw->pw_gid), 0);
            user = "server.username = \"www-data\"\nserver.groupname = \"www-data\"\n";
        }
        return "server.document-root = \"" + box_.dir() + "/www\"\n" + "server.bind = \"127.0.0.1\"\n" +
               "server.port = " + std::to_string(port_) + "\n" + "server.pid-file = \"" + box_.dir() +
               "/server.pid\"\n" + user + "include \"" + box_.dir() + "/snippet.conf\"\n";
    }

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
        size_t index = 0;
        while (clients_[index] != pid)
            index++;
        std::string out = box_.dir() + "/h2load." + std::to_string(index);
        EXPECT_GE(reap(pid, std::chrono::seconds(60)), 0) << "h2load did not finish in 60 s; its output so far:\n"
                                                          << readFile(out);
        clients_[index] = -1;
        return succeeded(readFile(out));
    }

    long long accessLines() const { return lineCount(logFiles(box_, "access.")); }

    void waitForLines(long long lines)
    {
        bool reached = waitUntil([&] { return accessLines() >= lines; }, std::chrono::seconds(30));
        EXPECT_TRUE(reached) << "the access logs never reached " << lines << " lines (have " << accessLines()
                             << "; loggers running: " << joined(running(program_)) << ")";
    }

    Sandbox box_;
    std::string program_ = box_.dir() + "/logcycle";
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

} // namespace
