// SPDX-License-Identifier: BSD-2-Clause
// --stats under the real node exporter (Debian's prometheus-node-exporter,
// its textfile collector on the test's directory) and promtool: lighttpd's
// loggers from doc/examples/lighttpd-stats.conf, under h2load, with a file a
// second, hangups sent to the server's whole process group and a disk that
// fills up and is freed, scraped every 100 ms.
#include "servers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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

// The body of GET /metrics, or empty when the exporter did not answer 200.
std::string scrape(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        // An HTTP/1.0 request makes the server close the connection after its answer, so the read
        // loop below can take end of file as the end of the body, with no chunk sizes to strip.
        std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buf[65536];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0)
                reply.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    size_t body = reply.find("\r\n\r\n");
    // rfind with position 0 tests only the start of the reply. A refused connection or a short
    // write leaves the reply empty, so those cases also end here with an empty string.
    if (reply.rfind("HTTP/1.0 200", 0) != 0 && reply.rfind("HTTP/1.1 200", 0) != 0)
        return "";
    return body == std::string::npos ? "" : reply.substr(body + 4);
}

// Samples by series ("name{labels}"); false and the line when one does not parse.
bool parseExposition(const std::string &text, std::map<std::string, double> &samples, std::string &bad)
{
    static const std::regex comment(R"(# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .*)");
    // Group 1 is the whole series with its labels and group 5 the value: from a_total{k="v"} 3 the
    // map gets the key a_total{k="v"} and the number 3. The match covers the full line, so
    // anything after the value, such as a timestamp, makes it fail.
    static const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*",?)*\})?) ([-+0-9.eE]+|NaN|[+-]Inf))");
    size_t at = 0;
    while (at < text.size()) {
        // Each line must end in a newline, the last one too, so a body cut off in the middle of a
        // line is reported and not taken for a shorter number.
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            bad = "unterminated: " + text.substr(at);
            return false;
        }
        std::string line = text.substr(at, end - at);
        at = end + 1;
        std::smatch m;
        if (std::regex_match(line, comment))
            continue;
        if (!std::regex_match(line, m, sample)) {
            bad = line;
            return false;
        }
        samples[m[1].str()] = std::stod(m[5].str());
    }
    return true;
}

// What only grows for the life of a logger: the counters, the peak, the start.
bool grows(const std::string &series)
{
    // A series without labels has no brace: find gives npos and substr then keeps the whole name.
    std::string name = series.substr(0, series.find('{'));
    // logcycle_held_bytes is left out on purpose: it rises while a disk is full and goes back to
    // 0. The prefix keeps out the exporter's own series.
    return name.rfind("logcycle_", 0) == 0 &&
           (name.ends_with("_total") || name == "logcycle_held_peak_bytes" || name == "logcycle_start_time_seconds");
}

// Every 100 ms: the exporter's answer, checked, and the files as they were.
class Scraper {
public:
    Scraper(int port, std::vector<std::string> files) : port_(port), files_(std::move(files))
    {
        // Started in the body, when all members are initialised, since run() uses them from its
        // first moment.
        thread_ = std::thread([this] { run(); });
    }
    // An ASSERT that leaves the test early still joins the thread here; destroying a joinable
    // std::thread would terminate the program.
    ~Scraper() { stop(); }
    // The thread holds this object's address, so the object must stay where it is.
    Scraper(const Scraper &) = delete;
    Scraper &operator=(const Scraper &) = delete;

    void stop()
    {
        // May be called more than once: after the first join the thread is no longer joinable. It
        // returns only after run() has made its final scrape.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int scrapes() const { return scrapes_; }
    // The last value the exporter gave of a series, -1 if none yet.
    double last(const std::string &series)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = last_.find(series);
        // The -1 keeps "never seen" apart from a real 0, so waiting for a value of 0 cannot
        // succeed before the series has been scraped.
        return it == last_.end() ? -1 : it->second;
    }
    std::vector<std::string> problems()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return problems_;
    }
    std::set<std::string> snapshots()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return snapshots_;
    }

private:
    void run()
    {
        while (!stop_) {
            once();
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the scrape interval, not a wait
        }
        // One more scrape after the stop, so that what the loggers wrote last is checked too.
        once();
    }

    void once()
    {
        // Fetched before the lock is taken, so that last() and the other readers do not wait for
        // the network.
        std::string body = scrape(port_);
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string &file : files_) {
            std::string text = readFile(file);
            // The set keeps equal texts once, and the limit bounds how many promtool runs the test
            // makes at its end. Files are recorded even when the scrape itself failed.
            if (!text.empty() && snapshots_.size() < 400)
                snapshots_.insert(text);
        }
        std::map<std::string, double> samples;
        std::string bad;
        int n = ++scrapes_;
        if (body.empty()) {
            problems_.push_back("scrape " + std::to_string(n) + ": no answer");
            return;
        }
        if (!parseExposition(body, samples, bad)) {
            problems_.push_back("scrape " + std::to_string(n) + " does not parse: " + bad);
            return;
        }
        // The exporter still answers 200 when it could not read a file of the directory; this
        // series is how it tells.
        if (samples["node_textfile_scrape_error"] != 0)
            problems_.push_back("scrape " + std::to_string(n) + ": node_textfile_scrape_error is not 0");
        for (const auto &[series, value] : samples) {
            if (!grows(series))
                continue;
            // A series seen for the first time has nothing to be compared with. Later, 120
            // followed by 90 is a problem, while an equal value is not.
            auto before = last_.find(series);
            if (before != last_.end() && value < before->second)
                problems_.push_back("scrape " + std::to_string(n) + ": " + series + " fell from " +
                                    std::to_string(before->second) + " to " + std::to_string(value));
        }
        // Values are merged into last_, not swapped for the new set: a series absent from one
        // scrape keeps its old value and is compared with that when it returns.
        for (const auto &[series, value] : samples)
            last_[series] = value;
    }

    int port_;
    std::vector<std::string> files_;
    std::atomic<bool> stop_ = false;
    std::atomic<int> scrapes_ = 0;
    // Guards last_, problems_ and snapshots_, which the thread fills while the test reads them;
    // the two atomics above are read without it.
    std::mutex mutex_;
    std::map<std::string, double> last_;
    std::vector<std::string> problems_;
    std::set<std::string> snapshots_;
    std::thread thread_;
};

// The value of `series` in a --stats file, -1 if it has none.
long long figure(const std::string &text, const std::string &series)
{
    // The newline and the space make the match a whole series at the start of a line, not part of
    // a longer name or of a comment. They are also the 2 added to the offset: in "\nx 5" the
    // series has length 1, and the number starts at 0 + 1 + 2 = 3.
    size_t at = text.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + series.size() + 2));
}

long long bytes(const Files &files)
{
    long long total = 0;
    for (const auto &[name, text] : files)
        total += static_cast<long long>(text.size());
    return total;
}

class NodeExporter : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char *program : {"lighttpd", "h2load", "prometheus-node-exporter", "promtool"})
            if (!onPath(program))
                SKIP_OR_FAIL(std::string(program) + " is not installed (tests/run-all installs it)");
        if (getuid() != 0)
            SKIP_OR_FAIL("needs root for a disk of its own that fills up");
        // Loggers whose parent has exited become children of this process instead of init's, which
        // lets the test wait for them and read their exit statuses.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        // Others may pass through the directory but not list it: the loggers run as www-data and
        // must reach their program and the metrics directory.
        chmod(box_.dir().c_str(), 0711);
        mkdir((box_.dir() + "/www").c_str(), 0755);
        writeFile(box_.dir() + "/www/index.html", "hi\n");
        mkdir(metrics_.c_str(), 0755);
        if (passwd *pw = getpwnam("www-data")) {
            ASSERT_EQ(chown(metrics_.c_str(), pw->pw_uid, pw->pw_gid), 0);
        }
        ASSERT_NO_FATAL_FAILURE(copyProgram(program_));
    }

    void TearDown() override
    {
        // The guard matters: -1 negated would signal process 1, and a group of 1 would become
        // kill(-1), which signals every process.
        if (group_ > 1)
            kill(-group_, SIGKILL);
        if (exporter_ > 0)
            kill(exporter_, SIGKILL);
        loads_.killAll();
        // Reaps until no child is left, adopted ones included. It blocks while one lives, so the
        // kills must come first.
        while (waitpid(-1, nullptr, 0) > 0) {
        }
    }

    // promtool passes every version of the files seen, up to the first it does not.
    void checkWithPromtool(const std::set<std::string> &snapshots) const
    {
        for (const std::string &text : snapshots) {
            std::string copy = box_.dir() + "/snapshot.prom";
            writeFile(copy, text);
            Shell check = shell("promtool check metrics < " + shellWord(copy));
            EXPECT_EQ(check.status, 0) << check.output << "\nof:\n" << text;
            if (check.status != 0)
                break;
        }
    }

    // Started on an ephemeral port: the one it says it listens on.
    int startExporter()
    {
        std::string log = box_.dir() + "/exporter.log";
        exporter_ = start({"prometheus-node-exporter", "--collector.disable-defaults", "--collector.textfile",
                           "--collector.textfile.directory=" + metrics_, "--web.listen-address=127.0.0.1:0"},
                          log, false);
        std::smatch m;
        static const std::regex listening(R"(msg="Listening on" address=127\.0\.0\.1:([0-9]+))");
        // Outside the lambda because m points into this string. The wait ends at the first match,
        // so the string is not overwritten before the port is read from m.
        std::string text;
        bool up = waitUntil([&] {
            text = readFile(log);
            return std::regex_search(text, m, listening);
        });
        EXPECT_TRUE(up) << "node exporter never said where it listens:\n" << text;
        return up ? std::stoi(m[1].str()) : 0;
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/index.html"; }

    // Keeps requests coming, round after round, from before `action` until
    // `seen` holds: however fast or slow the machine, each phase happens
    // under load. The answered requests add up in requests_.
    template <class Seen> void loadUntil(const char *what, Seen seen, const std::function<void()> &action = {})
    {
        pid_t load = loads_.start(url(), 5000);
        if (action)
            action();
        bool done = waitUntil(
            [&] {
                siginfo_t info = {};
                if (waitid(P_PID, static_cast<id_t>(load), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid) {
                    requests_ += loads_.finish(load);
                    load = loads_.start(url(), 5000);
                }
                return seen();
            },
            std::chrono::seconds(60));
        requests_ += loads_.finish(load);
        EXPECT_TRUE(done) << what << ": not seen within 60 s under load (running: " << joined(running(program_)) << ")";
    }

    std::string stats(const char *log) const { return metrics_ + "/logcycle-" + log + ".prom"; }
    std::string series(const char *log, const std::string &name, const std::string &labels = "") const
    {
        return name + "{template=\"" + box_.logs() + "/" + log + ".%Y%m%d-%H%M%S\"" + (labels.empty() ? "" : ",") +
               labels + "}";
    }

    Sandbox box_;
    std::string program_ = box_.dir() + "/logcycle";
    std::string metrics_ = box_.dir() + "/metrics";
    int port_ = 0;
    pid_t group_ = -1;
    pid_t exporter_ = -1;
    Loads loads_{box_};
    long long requests_ = 0;
};

// Fills the file system of `path` with it: every write until the disk is full.
void fill(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    std::string block(1 << 20, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    // Small writes take up the room that was too little for another large block.
    while (write(fd, block.data(), 512) > 0) {
    }
    close(fd);
}

TEST_F(NodeExporter, CountersOnlyGrowAndAddUpThroughRotationsAFullDiskAndHangups)
{
    // The logs on a disk of their own, which the test fills and frees.
    Tmpfs disk(box_.logs(), "size=48m");
    ASSERT_EQ(disk.failure(), "");
    std::string example = readFile(std::string(SOURCE_DIR) + "/doc/examples/lighttpd-stats.conf");
    ASSERT_EQ(manPageLacks(example), "") << "lighttpd-stats.conf is not in the man page as it is";
    replaceEvery(example, "/usr/bin/logcycle", shellWord(program_));
    replaceEvery(example, "/var/log/www/", shellWord(box_.logs()) + "/");
    replaceEvery(example, "/var/lib/prometheus/node-exporter/", shellWord(metrics_) + "/");
    // The loggers run as www-data, who may give its own group only.
    replaceEvery(example, "--group=adm", "--group=www-data");
    replaceEvery(example, "%Y%m%d 86400\"", "%Y%m%d-%H%M%S 1\"");
    writeFile(box_.dir() + "/snippet.conf", example);
    port_ = freePort();
    std::string conf = box_.dir() + "/server.conf";
    writeFile(conf, lighttpdConfig(box_, port_));
    int exporterPort = startExporter();
    ASSERT_GT(exporterPort, 0);
    group_ = start({"lighttpd", "-D", "-f", conf}, box_.dir() + "/server.log", true);
    ASSERT_TRUE(waitUntil([&] { return accepting(port_); })) << readFile(box_.dir() + "/server.log");
    ASSERT_TRUE(waitUntil([&] { return running(program_).size() >= 2; }))
        << "no logger ran (running: " << joined(running(program_)) << ")";
    ASSERT_TRUE(waitUntil([&] { return !readFile(stats("access")).empty() && !readFile(stats("error")).empty(); }))
        << "the loggers wrote no --stats file";

    Scraper scraper(exporterPort, {stats("access"), stats("error")});
    std::string held = series("access", "logcycle_held_bytes");
    loadUntil("10,000 lines stored", [&] { return accessLines(box_) >= 10000; });

    // Hangups to the server and its loggers, under load: each logger writes
    // its file at once and goes on, the log open.
    for (int i = 0; i < 5; i++) {
        long long lines = accessLines(box_);
        loadUntil(
            "2,000 lines after a hangup", [&] { return accessLines(box_) >= lines + 2000; },
            [&] { kill(-group_, SIGHUP); });
    }

    // The disk full while requests come: the loggers hold what comes, and
    // say so in their files.
    long long before = scraper.scrapes();
    loadUntil(
        "node exporter showing bytes held", [&] { return scraper.last(held) > 0; },
        [&] { fill(box_.logs() + "/filler"); });
    EXPECT_TRUE(waitUntil([&] { return scraper.scrapes() >= before + 10; })) << "scrapes stopped";
    // Freed under load too: a logger writes its file as it stores.
    loadUntil(
        "held bytes back to 0", [&] { return scraper.last(held) == 0; },
        [&] { unlink((box_.logs() + "/filler").c_str()); });
    // Periods ending under load, after the disk took writes again.
    size_t filesBefore = logFiles(box_, "access.").size();
    loadUntil("two more access files", [&] { return logFiles(box_, "access.").size() >= filesBefore + 2; });
    waitForAccessLines(box_, requests_, program_);

    // A stop of the group: the loggers store the rest and write their files a last time.
    kill(-group_, SIGTERM);
    std::vector<int> loggers;
    for (;;) {
        siginfo_t info = {};
        bool ended = waitUntil(
            [&] {
                return waitid(P_PGID, static_cast<id_t>(group_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                       info.si_pid;
            },
            std::chrono::seconds(20));
        ASSERT_TRUE(ended) << "a logger did not end within 20 s of the stop (running: " << joined(running(program_))
                           << ")";
        if (info.si_pid == 0)
            break; // none left of the group
        std::string comm = readFile("/proc/" + std::to_string(info.si_pid) + "/comm");
        int status = 0;
        waitpid(info.si_pid, &status, 0);
        if (comm == "logcycle\n")
            loggers.push_back(exitStatus(status));
    }
    group_ = -1;
    EXPECT_EQ(loggers, (std::vector<int>{3, 3}));
    before = scraper.scrapes();
    EXPECT_TRUE(waitUntil([&] { return scraper.scrapes() >= before + 2; }));
    scraper.stop();

    EXPECT_EQ(scraper.problems(), std::vector<std::string>{});
    checkWithPromtool(scraper.snapshots());

    // At the end the figures are the files'.
    for (const char *log : {"access", "error"}) {
        std::string text = readFile(stats(log));
        std::string tag = std::string(log) + ": ";
        Files files = logFiles(box_, std::string(log) + ".");
        auto made = static_cast<long long>(files.size());
        long long retired = 0;
        for (const char *reason : {"period", "day", "interrupted", "size", "reopen"})
            retired +=
                figure(text, series(log, "logcycle_files_retired_total", std::string("reason=\"") + reason + "\""));
        EXPECT_EQ(figure(text, series(log, "logcycle_stored_bytes_total")), bytes(files)) << tag << text;
        EXPECT_EQ(figure(text, series(log, "logcycle_read_bytes_total")), bytes(files)) << tag << text;
        EXPECT_EQ(figure(text, series(log, "logcycle_stored_records_total")), lineCount(files)) << tag << text;
        EXPECT_EQ(figure(text, series(log, "logcycle_files_opened_total")), made) << tag << text;
        // The last file is still open at the end of input: retired are the others.
        EXPECT_EQ(retired + 1, made) << tag << text;
        EXPECT_EQ(figure(text, series(log, "logcycle_held_bytes")), 0) << tag << text;
        for (const auto &[name, content] : files) {
            struct stat st;
            ASSERT_EQ(stat((box_.logs() + "/" + name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640U) << name;
        }
    }
    std::string access = readFile(stats("access"));
    EXPECT_GT(figure(access, series("access", "logcycle_failures_total", "kind=\"write\"")), 0) << access;
    EXPECT_GT(figure(access, series("access", "logcycle_held_peak_bytes")), 0) << access;
    EXPECT_GT(figure(access, series("access", "logcycle_files_retired_total", "reason=\"period\"")), 0) << access;
    Files logs = logFiles(box_, "access.");
    EXPECT_EQ(lineCount(logs), requests_) << "the error logs end:\n" << errorLogTail(box_);
    EXPECT_EQ(strayLines(logs, AccessLine), std::vector<std::string>{});
}

// The sandbox's logs whose names start with `prefix`, the compressed ones
// as they were before gzip.
Files unpacked(const Sandbox &box, const std::string &prefix)
{
    Files files = logFiles(box, prefix);
    for (auto &[name, text] : files) {
        if (!name.ends_with(".gz"))
            continue;
        Shell out = shell("gzip -dc " + shellWord(box.logs() + "/" + name));
        EXPECT_EQ(out.status, 0) << name << ": " << out.output;
        text = out.output;
    }
    return files;
}

// The loggers of `logs` an h2o server process runs, by pid (not their
// children, the --stats writer and the commands, which have the same line).
std::set<pid_t> h2oLoggers(const std::string &program, const std::string &logs)
{
    std::set<pid_t> found;
    for (const std::string &process : running(program)) {
        std::string stat = readFile("/proc/" + std::to_string(std::stoi(process)) + "/stat");
        size_t end = stat.rfind(')');
        if (end == std::string::npos)
            continue;
        int parent = std::atoi(stat.c_str() + end + 4);
        if (readFile("/proc/" + std::to_string(parent) + "/comm") == "h2o\n" &&
            readFile("/proc/" + process.substr(0, process.find(' ')) + "/cmdline").find(logs) != std::string::npos)
            found.insert(std::stoi(process));
    }
    return found;
}

// h2o's Debian block (doc/examples/h2o-debian.conf, a file a second) through
// five graceful reloads under load: each new server's loggers write the
// --stats files while the old server's finish, and what node exporter serves
// of every counter never falls; at the end the files say what every logger
// of them stored, the old ones' last counts included.
TEST_F(NodeExporter, NoCounterFallsThroughFiveGracefulReloadsOfH2o)
{
    for (const char *program : {"h2o", "gzip"})
        if (!onPath(program))
            SKIP_OR_FAIL(std::string(program) + " is not installed (tests/run-all installs it)");
    std::string example = readFile(std::string(SOURCE_DIR) + "/doc/examples/h2o-debian.conf");
    replaceEvery(example, "/usr/bin/logcycle", shellWord(program_));
    replaceEvery(example, "/var/log/www/", shellWord(box_.logs()) + "/");
    replaceEvery(example, "/var/lib/prometheus/node-exporter/", shellWord(metrics_) + "/");
    replaceEvery(example, "%Y%m%d 86400\"", "%Y%m%d-%H%M%S 1\"");
    int exporterPort = startExporter();
    ASSERT_GT(exporterPort, 0);
    std::string conf = box_.dir() + "/server.conf", log = box_.dir() + "/server.log";
    pid_t server = group_ = startListening(port_, log, [&](int port) {
        writeFile(conf, h2oConfig(box_, example, port));
        return start({"h2o", "-m", "master", "-c", conf}, log, true);
    });
    ASSERT_GT(server, 0) << "the server never listened";
    ASSERT_TRUE(waitUntil([&] { return !readFile(stats("access")).empty() && !readFile(stats("error")).empty(); }))
        << "the loggers wrote no --stats file; the server's log:\n"
        << readFile(log);

    Scraper scraper(exporterPort, {stats("access"), stats("error")});
    std::string records = series("access", "logcycle_stored_records_total");
    loadUntil("5,000 lines counted", [&] { return scraper.last(records) >= 5000; });
    std::set<pid_t> seen = h2oLoggers(program_, box_.logs() + "/access.");
    size_t most = 0; // access loggers alive at once
    for (int i = 0; i < 5; i++) {
        // Counted from when a new server's loggers run.
        double from = -1;
        loadUntil(
            "a new server's loggers, and 2,000 lines counted since",
            [&] {
                std::set<pid_t> now = h2oLoggers(program_, box_.logs() + "/access.");
                most = std::max(most, now.size());
                if (from < 0 && std::any_of(now.begin(), now.end(), [&](pid_t pid) { return !seen.count(pid); }))
                    from = scraper.last(records);
                seen.insert(now.begin(), now.end());
                return from >= 0 && scraper.last(records) >= from + 2000;
            },
            [&] { kill(server, SIGHUP); });
    }

    // A stop of the group, as systemd's: the loggers store the rest and end.
    kill(-group_, SIGTERM);
    ASSERT_GE(reap(server, std::chrono::seconds(20)), 0) << "the server did not stop";
    ASSERT_TRUE(waitUntil([&] { return running(program_).empty(); }, std::chrono::seconds(60)))
        << joined(running(program_));
    group_ = -1;
    long long before = scraper.scrapes();
    EXPECT_TRUE(waitUntil([&] { return scraper.scrapes() >= before + 2; }));
    scraper.stop();

    EXPECT_EQ(scraper.problems(), std::vector<std::string>{});
    checkWithPromtool(scraper.snapshots());
    // The first server's access logger and five reloads'.
    EXPECT_GE(seen.size(), 6U);
    EXPECT_GE(most, 2U) << "an old server's logger never ran beside the new one's";
    for (const char *name : {"access", "error"}) {
        Files files = unpacked(box_, std::string(name) + ".");
        std::string text = readFile(stats(name));
        std::string tag = std::string(name) + ": ";
        for (const char *counter : {"logcycle_stored_bytes_total", "logcycle_read_bytes_total"}) {
            EXPECT_EQ(figure(text, series(name, counter)), bytes(files)) << tag << text;
            EXPECT_EQ(scraper.last(series(name, counter)), static_cast<double>(bytes(files))) << tag << counter;
        }
        EXPECT_EQ(figure(text, series(name, "logcycle_stored_records_total")), lineCount(files)) << tag << text;
        EXPECT_EQ(scraper.last(series(name, "logcycle_stored_records_total")), static_cast<double>(lineCount(files)))
            << tag;
        EXPECT_EQ(figure(text, series(name, "logcycle_held_bytes")), 0) << tag << text;
    }
    Files logs = unpacked(box_, "access.");
    EXPECT_EQ(lineCount(logs), requests_) << "the error logs end:\n" << errorLogTail(box_);
    EXPECT_EQ(strayLines(logs, AccessLine), std::vector<std::string>{});
}

} // namespace
