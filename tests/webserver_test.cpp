// SPDX-License-Identifier: BSD-2-Clause
// logcycle behind real web servers (lighttpd and h2o, from the system's
// packages) on loopback, configured from the examples in doc/examples and
// driven by h2load: every request is logged once, whole, in one file, through
// reloads and through a stop sent to the server's whole process group,
// under --retry while the log directory is missing, and by two loggers on one
// template while a reload's old worker lives on.
#include "servers.h"
#include "syslog.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>

#include <sys/socket.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harness;

namespace {

struct ServerCase {
    const char *name;                     // the server's executable
    const char *example;                  // below doc/examples
    std::vector<int> reloads;             // a graceful reload under load, in this order
    const char *tail = "%Y%m%d 86400\"";  // how the example's templates end
    const char *options = "";             // for the loggers, before the template
    const char *below = "";               // the logs' directory below the sandbox's logs/
    const char *as = "%Y%m%d-%H%M%S 1\""; // what the test makes of the tail: by default a file a second
    const char *access = "";              // for the access log's logger alone; @BOX@ is the sandbox
};

void PrintTo(const ServerCase &c, std::ostream *os)
{
    *os << c.name;
}

// The example as the tests run it: `program` under the sandbox's clock, the
// sandbox's logs, and (unless the case says otherwise) a file a second, so
// that moving the clock under load rotates the logs.
std::string exampleFor(const ServerCase &c, const Sandbox &box, const std::string &program)
{
    std::string text = readFile(std::string(SOURCE_DIR) + "/doc/examples/" + c.example);
    if (*c.access) {
        std::string access = c.access;
        replaceEvery(access, "@BOX@", box.shortDir());
        replaceEvery(text, "/usr/bin/logcycle /var/log/www/access",
                     "/usr/bin/logcycle " + access + " /var/log/www/access");
    }
    replaceEvery(text, "/usr/bin/logcycle", clockedLogcycle(box, program) + (*c.options ? " " : "") + c.options);
    replaceEvery(text, "/var/log/www/", shellWord(box.logs()) + "/" + c.below);
    replaceEvery(text, c.tail, c.as);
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
        std::string conf = box_.dir() + "/server.conf", log = box_.dir() + "/server.log";
        server_ = group_ = startListening(port_, log, [&](int port) {
            if (std::string(c.name) == "lighttpd") {
                writeFile(conf, lighttpdConfig(box_, port));
                return start({"lighttpd", "-D", "-f", conf}, log, true);
            }
            writeFile(conf, h2oConfig(snippet, port));
            return start({"h2o", "-m", "master", "-c", conf}, log, true);
        });
        ASSERT_GT(server_, 0) << "the server never listened";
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
    std::string h2oConfig(const std::string &snippet, int port) { return harness::h2oConfig(box_, snippet, port); }

    pid_t startLoad(long long requests, long long perSecond = 0) { return loads_.start(url(), requests, perSecond); }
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

// h2o starts its loggers as root, before it drops privileges, here in a
// directory that a user of the group may write (root:G 2775). A link that
// user put at today's name, to root's 0600 file beside the logs, is left:
// the requests go to root's own file under the next number, and the file
// the link leads to stays as it was.
class AttackedWebServer : public WebServer {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            SKIP_OR_FAIL("the attack needs root, to make a user and to run the loggers as root");
        ASSERT_TRUE(user_.ready()) << "could not make the test's user";
        chmod(box_.dir().c_str(), 0711);
        ASSERT_EQ(chown(box_.logs().c_str(), 0, user_.gid()), 0);
        ASSERT_EQ(chmod(box_.logs().c_str(), 02775), 0);
        mkdir((box_.dir() + "/outside").c_str(), 0755);
        writeFile(decoy_, "root's own decoy\n");
        chmod(decoy_.c_str(), 0600);
        ASSERT_TRUE(
            user_.run([&] { return symlink("../outside/decoy", (box_.logs() + "/access.20260306").c_str()) == 0; }));
        WebServer::SetUp();
    }
    TestUser user_;
    std::string decoy_ = box_.dir() + "/outside/decoy";
};

TEST_P(AttackedWebServer, ALinkAtTodaysNameIsLeftAndEveryRequestLoggedBesideIt)
{
    long long requests = finishLoad(startLoad(1000));
    EXPECT_EQ(requests, 1000);
    waitForLines(requests);
    EXPECT_EQ(readFile(decoy_), "root's own decoy\n");
    Files access = logFiles(box_, "access.");
    EXPECT_EQ(access.size(), 1U);
    EXPECT_EQ(lineCount(access), requests);
    EXPECT_EQ(strayLines(access, AccessLine), std::vector<std::string>{});
    struct stat st;
    ASSERT_EQ(stat((box_.logs() + "/access.20260306.1").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0U);
    // The access logger's standard error is h2o's, which goes to the error log.
    std::string said = readFile(box_.dir() + "/server.log");
    for (const auto &[name, text] : logFiles(box_, "error."))
        said += text;
    EXPECT_NE(said.find("logs/access.20260306 is a symbolic link, not a file of logcycle's own: left as it is"),
              std::string::npos)
        << said;
}

INSTANTIATE_TEST_SUITE_P(Attacked, AttackedWebServer,
                         testing::Values(ServerCase{
                             .name = "h2o", .example = "h2o.conf", .reloads = {}, .as = "%Y%m%d 86400\""}),
                         [](const testing::TestParamInfo<ServerCase> &p) { return std::string(p.param.name); });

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

namespace {

// A logger held up (a busy disk, a machine busy with other work; here SIGSTOP
// for 200 ms every second) while lighttpd, which drops a line a full pipe
// cannot take, is under steady load: the logger's enlarged pipe holds what
// comes meanwhile, and every request is logged once.
class HeldUpLogger : public WebServer {
protected:
    // The logger of the access log, by its command line.
    pid_t accessLogger() const
    {
        for (const std::string &process : running(program_)) {
            pid_t pid = std::stoi(process);
            std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
            if (cmdline.find(box_.logs() + "/access.") != std::string::npos)
                return pid;
        }
        return -1;
    }
};

TEST_P(HeldUpLogger, LosesNoLineStopped200msEverySecond)
{
    // 5 s at 20,000 a second: each stop leaves some 4,000 lines (470 KB) to
    // the pipe, past the 64 KiB a pipe holds unless enlarged, half the MiB.
    constexpr long long Requests = 100000, PerSecond = 20000;
    pid_t logger = accessLogger();
    ASSERT_GT(logger, 0) << "no access logger among " << joined(running(program_));

    std::atomic<int> stops = 0;
    std::mutex mutex;
    std::condition_variable_any never;
    // Until the stop is requested; false then.
    auto pause = [&](std::stop_token stop, std::chrono::milliseconds span) {
        std::unique_lock lock(mutex);
        return !never.wait_for(lock, stop, span, [] { return false; }) && !stop.stop_requested();
    };
    pid_t load = startLoad(Requests, PerSecond);
    std::jthread holder([&](std::stop_token stop) {
        do {
            kill(logger, SIGSTOP);
            stops++;
            bool more = pause(stop, std::chrono::milliseconds(200));
            kill(logger, SIGCONT);
            if (!more)
                break;
        } while (pause(stop, std::chrono::milliseconds(800)));
    });
    long long requests = finishLoad(load);
    holder.request_stop();
    holder.join();

    EXPECT_EQ(requests, Requests);
    EXPECT_GE(stops, 4) << "the logger was not held up while the load ran";
    waitForLines(requests);
    EXPECT_EQ(accessLines(), requests) << "the error logs end:\n" << errorLogTail(box_);
    EXPECT_EQ(strayLines(logFiles(box_, "access."), AccessLine), std::vector<std::string>{});
    for (const auto &[name, text] : logFiles(box_, "error."))
        EXPECT_EQ(text.find("error flushing log"), std::string::npos) << name << ":\n" << text;
}

// The examples' daily files: the test moves no clock, and the loggers wait
// for reads to gather as they would in service.
INSTANTIATE_TEST_SUITE_P(Servers, HeldUpLogger,
                         testing::Values(ServerCase{
                             .name = "lighttpd", .example = "lighttpd.conf", .reloads = {}, .as = "%Y%m%d 86400\""}),
                         ByName());

// A download the server cannot finish until the test reads it: a 4 KiB
// receive buffer, and nothing read past the response's first bytes, keep
// the worker that serves it alive through a graceful reload until drained.
class SlowDownload {
public:
    SlowDownload(int port, const std::string &path)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);
        EXPECT_EQ(send(fd_, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    }
    ~SlowDownload() { close(fd_); }
    SlowDownload(const SlowDownload &) = delete;
    SlowDownload &operator=(const SlowDownload &) = delete;

    // The response has begun: its first bytes.
    std::string begun() { return take(512) ? received_ : ""; }
    // Reads it to its end: the body's length, or -1.
    long long drain()
    {
        while (take(1 << 16)) {
        }
        size_t body = received_.find("\r\n\r\n");
        return eof_ && body != std::string::npos ? static_cast<long long>(count_ - body - 4) : -1;
    }

private:
    // One read of at most `most` bytes, within 10 s: false at the end or then.
    bool take(size_t most)
    {
        pollfd p = {fd_, POLLIN, 0};
        char chunk[1 << 16];
        ssize_t n = poll(&p, 1, 10000) == 1 ? recv(fd_, chunk, std::min(most, sizeof chunk), 0) : -1;
        if (n > 0 && received_.size() < 512)
            received_.append(chunk, static_cast<size_t>(std::min(n, ssize_t{512})));
        count_ += n > 0 ? static_cast<size_t>(n) : 0;
        eof_ = n == 0;
        return n > 0;
    }

    int fd_;
    std::string received_; // the first bytes, for the headers
    size_t count_ = 0;
    bool eof_ = false;
};

// A graceful reload of h2o's master under load, while a slow download keeps
// the old worker, and so its logger, alive for several rotations of the new
// one: two loggers on one template with --size, --keep, --link and
// --on-retire, whose command records each file in a ledger and keeps a copy
// of it before it compresses it (--keep deletes the old ones).
class ReloadWithOldWorker : public WebServer {
protected:
    static constexpr long long Cap = 20 * 1024, Rate = 2000;
    const std::string ledger_ = box_.dir() + "/ledger", archive_ = box_.dir() + "/archive";

    // The access log's loggers that a worker runs, by pid: a child of the
    // logger (a command's, before it execs) has the same program and line.
    std::vector<pid_t> accessLoggers() const
    {
        std::vector<pid_t> found;
        for (const std::string &process : running(program_)) {
            pid_t pid = std::stoi(process);
            if (readFile("/proc/" + std::to_string(pid) + "/cmdline").find(box_.logs() + "/access.") !=
                    std::string::npos &&
                readFile("/proc/" + std::to_string(parentOf(pid)) + "/comm") == "h2o\n")
                found.push_back(pid);
        }
        return found;
    }
    static pid_t parentOf(pid_t pid)
    {
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        return std::atoi(stat.c_str() + stat.rfind(')') + 4);
    }
    std::vector<std::string> handedOff() const
    {
        std::vector<std::string> names;
        std::istringstream in(readFile(ledger_));
        for (std::string line; std::getline(in, line);)
            names.push_back(line.substr(line.rfind('/') + 1));
        return names;
    }
    // The lines stored: the copies of the files handed off, and the files
    // that were not (those open at the end).
    Files stored() const
    {
        Files files;
        for (const std::string &name : handedOff())
            files["archive/" + name] = readFile(archive_ + "/" + name);
        for (const auto &[name, text] : logFiles(box_, "access."))
            if (!name.ends_with(".gz"))
                files[name] = text;
        return files;
    }
};

TEST_P(ReloadWithOldWorker, EveryRequestOnceEachFileHandedOffOnce)
{
    ASSERT_TRUE(onPath("gzip"));
    ASSERT_EQ(mkdir(archive_.c_str(), 0755), 0);
    constexpr long long Big = 16 << 20; // far more than the socket buffers between the worker and the test
    writeFile(box_.dir() + "/www/big.bin", std::string(Big, 'b'));
    ASSERT_EQ(accessLoggers().size(), 1U);
    const pid_t oldLogger = accessLoggers()[0], oldWorker = parentOf(oldLogger);
    long long requests = finishLoad(startLoad(4000, Rate));

    SlowDownload slow(port_, "/big.bin");
    ASSERT_NE(slow.begun().find("HTTP/1.1 200"), std::string::npos) << "the download did not begin";
    // The reload while load runs. The old worker is told to stop a second
    // later: h2load's clients on it then fail, and only once h2o's request
    // timeout (10 s) ends their idle connections.
    pid_t during = startLoad(4000, Rate);
    EXPECT_TRUE(waitUntil([&] { return lineCount(stored()) >= requests + 1000; }));
    for (int sig : GetParam().reloads)
        kill(server_, sig);
    ASSERT_TRUE(waitUntil([&] { return accessLoggers().size() == 2; })) << "no new access logger; the server's log:\n"
                                                                        << readFile(box_.dir() + "/server.log");
    // Once the old worker has stopped listening, new load reaches the new one alone.
    ASSERT_TRUE(waitUntil([&] { return !listensOn(oldWorker, port_); }))
        << "the old worker was never told to stop: " << errorLogTail(box_);
    size_t before = handedOff().size();
    pid_t after = startLoad(8000, Rate);
    EXPECT_TRUE(waitUntil([&] { return handedOff().size() >= before + 5; }, std::chrono::seconds(20)))
        << "the new logger handed off " << handedOff().size() - before << " files";
    std::vector<pid_t> loggers = accessLoggers();
    EXPECT_TRUE(loggers.size() == 2 && std::count(loggers.begin(), loggers.end(), oldLogger) == 1)
        << "the old worker's logger ended before the slow download";
    EXPECT_EQ(kill(oldWorker, 0), 0) << "the old worker ended before the slow download";

    EXPECT_EQ(slow.drain(), Big);
    requests += 1 + finishLoad(after) + finishLoad(during);
    kill(-group_, SIGTERM);
    ASSERT_GE(reap(server_, std::chrono::seconds(20)), 0) << "the server did not stop";
    server_ = -1;
    // The loggers end at the end of their input, once their commands are done.
    ASSERT_TRUE(waitUntil([&] { return running(program_).empty(); }, std::chrono::seconds(60)))
        << joined(running(program_));

    Files files = stored();
    EXPECT_EQ(lineCount(files), requests) << errorLogTail(box_);
    std::vector<std::string> stray = strayLines(files, AccessLine);
    ASSERT_EQ(stray.size(), 1U) << "not one line but the slow download's: " << joined(stray);
    EXPECT_NE(stray[0].find("\"GET /big.bin HTTP/1.1\" 200 " + std::to_string(Big) + " "), std::string::npos)
        << stray[0];
    // Past the cap by at most what one read (64 KiB) of the other logger
    // added between this one's look at the file and its write.
    for (const auto &[name, text] : files)
        EXPECT_LE(static_cast<long long>(text.size()), Cap + 65536) << name;

    std::map<std::string, int> handed;
    for (const std::string &name : handedOff())
        handed[name]++;
    for (const auto &[name, count] : handed) {
        EXPECT_EQ(count, 1) << name << " was handed off " << count << " times";
        EXPECT_EQ(files.count(name), 0U) << name << " was handed off and is still there";
    }
    EXPECT_GE(handed.size(), 20U);
    int compressed = 0;
    for (const auto &[name, text] : logFiles(box_, "access.")) {
        if (!name.ends_with(".gz"))
            continue;
        compressed++;
        std::string leaf = name.substr(name.rfind('/') + 1, name.size() - name.rfind('/') - 4);
        Shell out = shell("gzip -dc " + shellWord(box_.logs() + "/" + name));
        EXPECT_EQ(out.status, 0) << name << ": " << out.output;
        EXPECT_EQ(out.output, files["archive/" + leaf]) << name << " does not hold what was handed off";
    }
    EXPECT_GE(compressed, 1);
    struct stat st;
    EXPECT_EQ(stat((box_.logs() + "/current-access").c_str(), &st), 0) << "the link resolves to nothing";
    for (const auto &[name, text] : logFiles(box_, "error."))
        EXPECT_EQ(text.find("logcycle:"), std::string::npos) << name << ":\n" << text;
}

// Daily names at a stopped clock: only the cap rotates.
INSTANTIATE_TEST_SUITE_P(Servers, ReloadWithOldWorker,
                         testing::Values(ServerCase{
                             .name = "h2o",
                             .example = "h2o.conf",
                             .reloads = {SIGHUP},
                             .as = "%Y%m%d 86400\"",
                             .access = "--size=20k --whole-lines --keep=6 --link=@BOX@/logs/current-access "
                                       "--on-retire='echo \\\"$1\\\" >> @BOX@/ledger; cp \\\"$1\\\" @BOX@/archive/; "
                                       "gzip \\\"$1\\\"'"}),
                         ByName());

// Twenty graceful reloads of h2o's master under load, each followed by a
// period's end (5 s by the sandbox's clock) once the old worker's logger,
// which went on writing after the new one started, has ended. Every answered request is in a file
// that was handed off once, by one of them or, for the files open at the
// end, by the run after.
class ReloadsAcrossPeriods : public ReloadWithOldWorker {};

TEST_P(ReloadsAcrossPeriods, EveryAnsweredRequestInAFileHandedOffOnce)
{
    ASSERT_TRUE(onPath("gzip"));
    ASSERT_EQ(mkdir(archive_.c_str(), 0755), 0);
    long long requests = 0;
    for (int reload = 1; reload <= 20; reload++) {
        SCOPED_TRACE("reload " + std::to_string(reload));
        pid_t load = startLoad(2000, Rate);
        EXPECT_TRUE(waitUntil([&] { return lineCount(stored()) >= requests + 300; }, std::chrono::seconds(20)));
        std::vector<pid_t> old = accessLoggers();
        kill(server_, SIGHUP);
        EXPECT_TRUE(waitUntil(
            [&] {
                for (pid_t pid : accessLoggers())
                    if (std::find(old.begin(), old.end(), pid) == old.end())
                        return true;
                return false;
            },
            std::chrono::seconds(20)))
            << "no new access logger; the server's log:\n"
            << readFile(box_.dir() + "/server.log");
        requests += finishLoad(load);
        // The old loggers end once the old worker has: their last files are
        // left to the new ones, which start the next period.
        EXPECT_TRUE(waitUntil(
            [&] {
                // Reaped by this process, their subreaper, or not yet.
                for (pid_t pid : old)
                    if (readFile("/proc/" + std::to_string(pid) + "/stat").find(") Z ") == std::string::npos &&
                        kill(pid, 0) == 0)
                        return false;
                return true;
            },
            std::chrono::seconds(30)));
        box_.setClock(T0 + 5 * reload);
    }
    kill(-group_, SIGTERM);
    ASSERT_GE(reap(server_, std::chrono::seconds(20)), 0) << "the server did not stop";
    server_ = -1;
    ASSERT_TRUE(waitUntil([&] { return running(program_).empty(); }, std::chrono::seconds(60)))
        << joined(running(program_));
    // The run after, in a later period, hands off what they left open.
    box_.setClock(T0 + 5 * 21 + 600);
    std::string ledger = ledger_, archive = archive_;
    Result after = run(box_,
                       {.args = {"--size=20k", "--whole-lines", "--keep=6", "--link=" + box_.logs() + "/current-access",
                                 "--on-retire=echo \"$1\" >> " + ledger + "; cp \"$1\" " + archive + "/; gzip \"$1\"",
                                 box_.logs() + "/access.%H%M%S", "5"}},
                       "");
    EXPECT_EQ(after.status, 3) << after.err;

    std::map<std::string, int> handed;
    Files given;
    for (const std::string &name : handedOff())
        if (handed[name]++ == 0)
            given["archive/" + name] = readFile(archive_ + "/" + name);
    for (const auto &[name, count] : handed)
        EXPECT_EQ(count, 1) << name << " was handed off " << count << " times";
    RecordProperty("requests_answered", std::to_string(requests));
    RecordProperty("files_handed_off", std::to_string(handed.size()));
    EXPECT_EQ(lineCount(given), requests) << "answered requests in no file handed off; the error logs end:\n"
                                          << errorLogTail(box_);
    EXPECT_EQ(strayLines(given, AccessLine), std::vector<std::string>{});
    for (const auto &[name, text] : logFiles(box_, "access."))
        EXPECT_TRUE(name.ends_with(".gz")) << name << " was never handed off";
}

INSTANTIATE_TEST_SUITE_P(Servers, ReloadsAcrossPeriods,
                         testing::Values(ServerCase{
                             .name = "h2o",
                             .example = "h2o.conf",
                             .reloads = {SIGHUP},
                             .as = "%H%M%S 5\"",
                             .access = "--size=20k --whole-lines --keep=6 --link=@BOX@/logs/current-access "
                                       "--on-retire='echo \\\"$1\\\" >> @BOX@/ledger; cp \\\"$1\\\" @BOX@/archive/; "
                                       "gzip \\\"$1\\\"'"}),
                         ByName());

// How servers are started on a port of their own (startListening).
class ServerStart : public testing::Test {
protected:
    void SetUp() override
    {
        if (!onPath("lighttpd"))
            SKIP_OR_FAIL("lighttpd is not installed (tests/run-all installs it)");
        mkdir((box_.dir() + "/www").c_str(), 0755);
    }

    void TearDown() override
    {
        if (server_ > 0) {
            kill(server_, SIGKILL);
            waitpid(server_, nullptr, 0);
        }
    }

    // lighttpd on the port, serving the sandbox's www/, with `extra` lines.
    pid_t launch(int port, const std::string &extra)
    {
        launches_++;
        writeFile(conf_, "server.document-root = \"" + box_.dir() + "/www\"\nserver.bind = \"127.0.0.1\"\n" +
                             "server.port = " + std::to_string(port) + "\n" + extra);
        return start({"lighttpd", "-D", "-f", conf_}, log_, false);
    }

    Sandbox box_;
    std::string conf_ = box_.dir() + "/server.conf", log_ = box_.dir() + "/server.log";
    pid_t server_ = -1;
    int launches_ = 0;
};

TEST_F(ServerStart, APortTakenBeforeTheServerBindsItIsLeftForAFreshOne)
{
    // Another process's listener on the port, as a parallel test's server
    // may hold it: the server cannot have it.
    int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); // not the server's too
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(other, 1), 0);
    ASSERT_EQ(getsockname(other, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const int taken = ntohs(addr.sin_port);

    int port = taken;
    server_ = startListening(port, log_, [&](int p) { return launch(p, ""); });
    ASSERT_GT(server_, 0);
    EXPECT_EQ(launches_, 2);
    EXPECT_NE(port, taken);
    EXPECT_TRUE(listensOn(server_, port));
    EXPECT_TRUE(accepting(port));
    EXPECT_FALSE(listensOn(server_, taken)) << "the other process's listener counted as the server's";
    EXPECT_NE(readFile(log_).find("Address already in use"), std::string::npos) << readFile(log_);
    close(other);
}

TEST_F(ServerStart, AServerThatEndsForAnotherReasonIsAFailureAtOnce)
{
    int port = 0;
    EXPECT_NONFATAL_FAILURE(server_ = startListening(port, log_, [&](int p) { return launch(p, "not a directive\n"); }),
                            "the server ended with status");
    EXPECT_EQ(server_, -1);
    EXPECT_EQ(launches_, 1);
}

} // namespace

namespace {

// lighttpd gives its loggers /dev/null as standard error and neither tells
// nor restarts one that ends: a mistake in the directive reaches syslog all
// the same, with no --syslog in it, within a second of the server listening.
struct MistakeCase {
    const char *name;
    const char *arguments; // after the program, in lighttpd's string; @LOGS@ is the log directory
    const char *message;   // as syslog receives it; @LOGS@ as above
};

class MistakeBehindLighttpd : public testing::TestWithParam<MistakeCase> {
protected:
    void TearDown() override
    {
        if (server_ > 0) {
            kill(-server_, SIGKILL);
            waitpid(server_, nullptr, 0);
        }
    }

    Sandbox box_;
    pid_t server_ = -1;
};

TEST_P(MistakeBehindLighttpd, ReachesSyslogWithoutTheOption)
{
    const MistakeCase &c = GetParam();
    if (!onPath("lighttpd"))
        SKIP_OR_FAIL("lighttpd is not installed (tests/run-all installs it)");
    if (getuid() != 0)
        SKIP_OR_FAIL("a /dev/log of the test's own needs root, for a mount namespace");
    chmod(box_.dir().c_str(), 0711);
    mkdir((box_.dir() + "/www").c_str(), 0755);
    mkdir((box_.logs() + "/ro").c_str(), 0555);
    std::string program = box_.dir() + "/logcycle";
    ASSERT_NO_FATAL_FAILURE(copyProgram(program));
    std::string arguments = c.arguments, message = c.message;
    replaceEvery(arguments, "@LOGS@", box_.logs());
    if (message.find("@LOGS@") != std::string::npos)
        replaceEvery(message, "@LOGS@", box_.logs());
    writeFile(box_.dir() + "/snippet.conf", "server.modules += ( \"mod_accesslog\" )\naccesslog.filename = \"|exec " +
                                                program + " " + arguments + "\"\n");
    Syslog log(box_);
    std::string conf = box_.dir() + "/server.conf", serverLog = box_.dir() + "/server.log";
    int port = 0;
    server_ = startListening(port, serverLog, [&](int p) {
        writeFile(conf, lighttpdConfig(box_, p));
        std::vector<std::string> args = Syslog::inNamespace(box_);
        args.insert(args.end(), {"lighttpd", "-D", "-f", conf});
        return start(args, serverLog, true);
    });
    ASSERT_GT(server_, 0) << "the server never listened";
    EXPECT_TRUE(log.arrives(message, std::chrono::seconds(1)))
        << "not in syslog within a second: " << message << "\nreceived:\n"
        << joined(log.received()) << "\nthe server's log:\n"
        << readFile(serverLog);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MistakeBehindLighttpd,
    testing::Values(MistakeCase{"an option after the period", "@LOGS@/access.%Y%m%d 86400 --keep=14",
                                "--keep=14: options come before the template"},
                    MistakeCase{"a misspelt option", "--on-retrie='gzip \\\"$1\\\"' @LOGS@/access.%Y%m%d 86400",
                                "--on-retrie: unknown option"},
                    MistakeCase{"a period of 0", "@LOGS@/access.%Y%m%d 0", "Rotation time must be > 0"},
                    MistakeCase{"an unwritable directory", "@LOGS@/ro/access 86400",
                                "warning: @LOGS@/ro: Permission denied, so @LOGS@/ro/access cannot be opened now"},
                    MistakeCase{"an unquoted file of the command",
                                "--on-retire=gzip \\\"$1\\\" @LOGS@/access.%Y%m%d 86400", "Rotation time must be > 0"}),
    ByName());

} // namespace
