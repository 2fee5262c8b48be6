// SPDX-License-Identifier: BSD-2-Clause
// logcycle's files shipped to a central store: lighttpd writes through the
// loggers of doc/examples/syslog-ng-sender.conf, a syslog-ng configured by that
// file follows them and ships them over TCP to a second syslog-ng configured
// by syslog-ng-receiver.conf, both from the system's packages, on loopback.
// Under h2load, with rotations, every request reaches the store exactly once
// and whole: in steady operation, and through a sender stopped and a receiver
// reloaded, each under load. A sender killed may send the last lines it had
// sent again, and a receiver restarted loses what was on the wire at that
// moment; nothing else.
#include "servers.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harness;

namespace {

constexpr int Clients = 2; // h2load processes, one connection each
constexpr long long PerClient = 25000;
constexpr long long Requests = Clients * PerClient;
constexpr int Steps = 6;           // clock moves under load, each a rotation
constexpr long long MinLine = 100; // bytes: every access line is longer

enum class Outage { None, SenderStopped, SenderKilled, ReceiverReloaded, ReceiverRestarted };

// What an outage may cost, all of it at the moment it began.
enum class Cost {
    None,
    // Plain TCP has no acknowledgement: what the receiver had not read when
    // it stopped is gone.
    InFlightLost,
    // The sender records how far it has sent each file a moment after it
    // sent it: killed in between, it sends those lines again.
    LastSentAgain,
};

struct ShipCase {
    const char *name;
    Outage outage; // from the middle clock step to the next, under load
    Cost cost;
};

void PrintTo(const ShipCase &c, std::ostream *os)
{
    *os << c.name;
}

// What h2load's request for /index.html?r=CLIENT-N looks like in a
// combined-format access line.
const std::regex NumberedAccessLine(
    R"(127\.0\.0\.1 \S+ \S+ \[[^\]]+\] "GET /index\.html\?r=\d+-\d+ HTTP/1\.1" 200 3 "-" "h2load[^"]*")");

namespace fs = std::filesystem;

// Files below dir whose names start with prefix.
std::vector<std::string> filesBelow(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && it->path().filename().string().rfind(prefix, 0) == 0)
            found.push_back(it->path().string());
    return found;
}

long long bytesBelow(const std::string &dir, const std::string &prefix)
{
    long long total = 0;
    std::error_code ec;
    for (const std::string &file : filesBelow(dir, prefix))
        total += static_cast<long long>(fs::file_size(file, ec));
    return total;
}

// Complete lines of text from `from` on, without their newlines; `from`
// moves past the last newline.
void splitLines(const std::string &text, size_t &from, std::vector<std::string> &lines)
{
    for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        lines.push_back(text.substr(from, end - from));
}

using Lines = std::map<std::string, int>;                          // line: how often
using FileLines = std::map<std::string, std::vector<std::string>>; // file: its lines, in order

FileLines linesBelow(const std::string &dir, const std::string &prefix, bool growing = false)
{
    FileLines files;
    for (const std::string &file : filesBelow(dir, prefix)) {
        std::string text = readFile(file);
        size_t at = 0;
        splitLines(text, at, files[file]);
        if (!growing) {
            EXPECT_EQ(at, text.size()) << file << " ends in the middle of a line";
        }
    }
    return files;
}

Lines tally(const FileLines &files)
{
    Lines lines;
    for (const auto &[file, list] : files)
        for (const std::string &line : list)
            lines[line]++;
    return lines;
}

long long count(const FileLines &files)
{
    long long n = 0;
    for (const auto &[file, list] : files)
        n += static_cast<long long>(list.size());
    return n;
}

// The central store, read as it grows: each byte once. Lines are kept by the
// kind of log, the part of the file's name before its first dot.
class Store {
public:
    explicit Store(std::string dir) : dir_(std::move(dir)) {}

    void update()
    {
        for (const std::string &file : filesBelow(dir_, "")) {
            size_t &done = read_[file];
            std::string text = readFile(file, static_cast<long long>(done));
            size_t at = 0;
            std::vector<std::string> lines;
            splitLines(text, at, lines);
            done += at;
            std::string name = fs::path(file).filename().string();
            Lines &kind = kinds_[name.substr(0, name.find('.'))];
            for (const std::string &line : lines)
                kind[line]++;
        }
    }

    Lines of(const std::string &kind) const
    {
        auto it = kinds_.find(kind);
        return it == kinds_.end() ? Lines() : it->second;
    }

    // Whether every file's last line has arrived: each file is shipped in
    // order, so what has not come by then never will.
    bool holdsLast(const FileLines &files, const std::string &kind) const
    {
        auto it = kinds_.find(kind);
        for (const auto &[file, lines] : files)
            if (!lines.empty() && (it == kinds_.end() || !it->second.contains(lines.back())))
                return false;
        return true;
    }

    // Files that end in the middle of a line.
    std::string unended() const
    {
        std::string cut;
        std::error_code ec;
        for (const auto &[file, done] : read_)
            if (fs::file_size(file, ec) != done)
                cut += file + "\n";
        return cut;
    }

private:
    std::string dir_;
    std::map<std::string, size_t> read_; // bytes taken from each file
    std::map<std::string, Lines> kinds_;
};

// syslog-ng's counters: messages processed by each file source, by the file's
// name ("src.file;NAME"), and the rest by their full names
// ("dst.file;d_store#0;...;a;queued").
using Counters = std::map<std::string, long long>;

Counters counters(const std::string &ctl)
{
    Counters values;
    FILE *out = popen(("syslog-ng-ctl stats -c " + ctl + " 2>/dev/null").c_str(), "r");
    if (!out)
        return values;
    char line[4096];
    while (fgets(line, sizeof line, out)) {
        std::string text = line;
        size_t last = text.rfind(';');
        if (last == std::string::npos)
            continue;
        std::string name = text.substr(0, last);
        long long value = atoll(text.c_str() + last + 1);
        // src.file;s_logcycle#0;/path/access.x.log;a;processed
        if (name.starts_with("src.file;") && name.ends_with(";a;processed")) {
            size_t file = name.find(';', 9) + 1;
            name = "src.file;" + name.substr(file, name.size() - file - 12);
        }
        values[name] = value;
    }
    pclose(out);
    return values;
}

bool nothingQueued(const Counters &values)
{
    for (const auto &[name, value] : values)
        if (name.starts_with("dst.") && name.ends_with(";a;queued") && value != 0)
            return false;
    return true;
}

// What the store holds against what logcycle wrote: lines missing, lines
// stored more than once, lines that were never written (broken ones).
struct Delivery {
    std::vector<std::string> missing, doubled, foreign;
};

Delivery compare(const Lines &written, Lines stored)
{
    Delivery d;
    for (const auto &[line, times] : written) {
        auto it = stored.find(line);
        int got = it == stored.end() ? 0 : it->second;
        if (got < times)
            d.missing.push_back(line);
        else if (got > times)
            d.doubled.push_back(std::to_string(got) + "x " + line);
        if (it != stored.end())
            stored.erase(it);
    }
    for (const auto &[line, times] : stored)
        d.foreign.push_back(line);
    return d;
}

std::string some(const std::vector<std::string> &lines)
{
    std::string text;
    for (size_t i = 0; i < lines.size() && i < 10; i++)
        text += "  " + lines[i] + "\n";
    if (lines.size() > 10)
        text += "  ... and " + std::to_string(lines.size() - 10) + " more\n";
    return text;
}

class Shipper : public testing::TestWithParam<ShipCase> {
protected:
    void SetUp() override
    {
        for (const char *program : {"lighttpd", "h2load", "syslog-ng"})
            if (!onPath(program))
                SKIP_OR_FAIL(std::string(program) + " is not installed (tests/run-all installs it)");
        // The loggers outlive lighttpd for a moment at the end; as their
        // subreaper this process can wait for them.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        chmod(box_.dir().c_str(), 0711);
        mkdir((box_.dir() + "/www").c_str(), 0755);
        writeFile(box_.dir() + "/www/index.html", "hi\n");
        for (const char *dir : {"/sender", "/receiver", "/central"})
            mkdir((box_.dir() + dir).c_str(), 0755);
        storePort_ = freePort();
        ASSERT_NO_FATAL_FAILURE(writeConfigs());

        receiver_ = startListening(storePort_, box_.dir() + "/receiver/out", [&](int port) {
            // The sender's configuration names the receiver's port too.
            if (port != configuredPort_)
                writeConfigs();
            return startSyslogNg("receiver");
        });
        ASSERT_GT(receiver_, 0) << "the receiver never listened";
        sender_ = startSyslogNg("sender");
        ASSERT_NO_FATAL_FAILURE(waitSenderReady());
        std::string conf = box_.dir() + "/server.conf", log = box_.dir() + "/server.log";
        server_ = startListening(webPort_, log, [&](int port) {
            writeFile(conf, lighttpdConfig(box_, port));
            return start({"lighttpd", "-D", "-f", conf}, log, true);
        });
        ASSERT_GT(server_, 0) << "lighttpd never listened";
        // A logger that cannot start leaves no message anywhere.
        ASSERT_TRUE(waitUntil([&] { return running(program_).size() >= 2; }))
            << "no logger process ever ran " << program_ << " (running: " << joined(running(program_))
            << "); lighttpd's log:\n"
            << readFile(box_.dir() + "/server.log");
    }

    void TearDown() override
    {
        for (pid_t pid : {sender_, receiver_})
            if (pid > 0)
                kill(pid, SIGKILL);
        for (pid_t pid : clients_)
            kill(pid, SIGKILL);
        // lighttpd closes the loggers' pipes; they end on their own.
        if (server_ > 0)
            kill(server_, SIGTERM);
        bool done = waitUntil([] { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; });
        if (!done && server_ > 0) {
            kill(-server_, SIGKILL);
            while (waitpid(-1, nullptr, 0) > 0) {
            }
        }
    }

    // The examples with the sandbox's paths and ports; each substitution must
    // find its text.
    void writeConfigs()
    {
        std::string examples = std::string(SOURCE_DIR) + "/doc/examples/";
        std::string sender = readFile(examples + "syslog-ng-sender.conf");
        std::string receiver = readFile(examples + "syslog-ng-receiver.conf");

        // The logger lines the sender's comment names, as lighttpd's snippet:
        // the built binary under the sandbox's clock, a file a second.
        std::string snippet = "server.modules += ( \"mod_accesslog\" )\n";
        for (const char *directive : {"#   accesslog.filename = \"|", "#   server.errorlog    = \"|"}) {
            size_t at = sender.find(directive);
            ASSERT_NE(at, std::string::npos) << "the sender example no longer names " << directive;
            snippet += sender.substr(at + 4, sender.find('\n', at) - at - 4) + "\n";
        }
        // Each logger keeps fewer files than the sender follows, and keeps
        // lines whole across a rotation.
        std::vector<unsigned long> caps;
        const std::regex capSetting(R"(max-files\((\d+)\))");
        for (std::sregex_iterator it(sender.begin(), sender.end(), capSetting), end; it != end; ++it)
            caps.push_back(std::stoul((*it)[1]));
        ASSERT_FALSE(caps.empty()) << "the sender example sets no max-files()";
        for (size_t at = snippet.find("exec "); at != std::string::npos; at = snippet.find("exec ", at + 1)) {
            std::string logger = snippet.substr(at, snippet.find('\n', at) - at);
            EXPECT_NE(logger.find(" --whole-lines "), std::string::npos) << logger;
            size_t keep = logger.find(" --keep=");
            ASSERT_NE(keep, std::string::npos) << logger;
            for (unsigned long cap : caps)
                EXPECT_LT(std::stoul(logger.substr(keep + 8)), cap)
                    << logger << " keeps as many as max-files(" << cap << ")";
        }
        ASSERT_NO_FATAL_FAILURE(copyProgram(program_));
        ASSERT_NO_FATAL_FAILURE(replaceEvery(snippet, "/usr/bin/logcycle", clockedLogcycle(box_, program_)));
        ASSERT_NO_FATAL_FAILURE(replaceEvery(snippet, "/var/log/www/", shellWord(box_.logs()) + "/"));
        ASSERT_NO_FATAL_FAILURE(replaceEvery(snippet, "%Y%m%d.log 86400\"", "%Y%m%d-%H%M%S.log 1\""));
        writeFile(box_.dir() + "/snippet.conf", snippet);

        ASSERT_NO_FATAL_FAILURE(
            replaceEvery(sender, "base-dir(\"/var/log/www\")", "base-dir(\"" + box_.logs() + "\")"));
        ASSERT_NO_FATAL_FAILURE(replaceEvery(sender, "syslog(\"logs.example.org\" port(601)",
                                             "syslog(\"127.0.0.1\" port(" + std::to_string(storePort_) + ")"));
        writeFile(box_.dir() + "/sender.conf", sender);

        ASSERT_NO_FATAL_FAILURE(replaceEvery(receiver, "ip(\"0.0.0.0\") port(601)",
                                             "ip(\"127.0.0.1\") port(" + std::to_string(storePort_) + ")"));
        ASSERT_NO_FATAL_FAILURE(replaceEvery(receiver, "\"/var/log/central/", "\"" + storeDir() + "/"));
        writeFile(box_.dir() + "/receiver.conf", receiver);
        configuredPort_ = storePort_;
    }

    std::string storeDir() const { return box_.dir() + "/central"; }

    pid_t startSyslogNg(const std::string &name)
    {
        std::string dir = box_.dir() + "/" + name;
        unlink((dir + "/pid").c_str());
        return start({"syslog-ng", "-F", "--no-caps", "-f", dir + ".conf", "-R", dir + "/persist", "-p", dir + "/pid",
                      "-c", box_.shortDir() + "/" + name + "/ctl"},
                     dir + "/out", false);
    }

    // syslog-ng writes its pid file once its configuration is running.
    void waitSenderReady()
    {
        std::string pidFile = box_.dir() + "/sender/pid";
        bool ready = waitUntil([&] { return atoi(readFile(pidFile).c_str()) == sender_; });
        ASSERT_TRUE(ready) << "the sender never started:\n" << readFile(box_.dir() + "/sender/out");
    }

    void stop(pid_t &pid, const std::string &name, int sig)
    {
        kill(pid, sig);
        int status = reap(pid, std::chrono::seconds(20));
        ASSERT_GE(status, 0) << "the " << name << " did not stop";
        pid = -1;
    }

    void down(Outage outage)
    {
        if (outage == Outage::SenderStopped) {
            stop(sender_, "sender", SIGTERM);
        } else if (outage == Outage::SenderKilled) {
            stop(sender_, "sender", SIGKILL);
            atStop_ = tally(linesBelow(box_.logs(), "access.", true));
        } else if (outage == Outage::ReceiverReloaded) {
            kill(receiver_, SIGHUP);
        } else if (outage == Outage::ReceiverRestarted) {
            stop(receiver_, "receiver", SIGTERM);
            // Lines the sender wrote while the receiver was stopping were on
            // the wire too.
            atStop_ = tally(linesBelow(box_.logs(), "access.", true));
        }
    }

    void up(Outage outage)
    {
        if (outage == Outage::SenderStopped || outage == Outage::SenderKilled) {
            sender_ = startSyslogNg("sender");
            ASSERT_NO_FATAL_FAILURE(waitSenderReady());
        } else if (outage == Outage::ReceiverRestarted) {
            receiver_ = startSyslogNg("receiver");
            ASSERT_TRUE(waitUntil([&] { return accepting(storePort_); })) << "the receiver never listened again:\n"
                                                                          << readFile(box_.dir() + "/receiver/out");
        }
    }

    // The sender has read every line of these files and written each to the
    // socket (its counters count from its start).
    bool senderSent(const FileLines &files) const
    {
        Counters values = counters(box_.shortDir() + "/sender/ctl");
        for (const auto &[file, lines] : files) {
            auto it = values.find("src.file;" + file);
            if (it == values.end() || it->second != static_cast<long long>(lines.size()))
                return false;
        }
        return nothingQueued(values);
    }

    // The receiver has no connection left and has written all it took.
    bool receiverStored() const
    {
        Counters values = counters(box_.shortDir() + "/receiver/ctl");
        for (const auto &[name, value] : values)
            if (name.ends_with(";a;connections") && value != 0)
                return false;
        return nothingQueued(values);
    }

    // Each client asks for its own URLs, each once, so that every line of the
    // access log is unique and a missing or doubled one can be named.
    void startLoad()
    {
        for (int client = 0; client < Clients; client++) {
            std::string urls;
            for (long long n = 0; n < PerClient; n++)
                urls += "http://127.0.0.1:" + std::to_string(webPort_) + "/index.html?r=" + std::to_string(client) +
                        "-" + std::to_string(n) + "\n";
            std::string name = box_.dir() + "/urls." + std::to_string(client);
            writeFile(name, urls);
            clients_.push_back(
                start({"h2load", "--h1", "-i", name, "-n", std::to_string(PerClient), "-c", "1", "-t", "1"},
                      name + ".out", false));
        }
    }

    bool loadRunning() const
    {
        for (pid_t pid : clients_) {
            siginfo_t info = {};
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid)
                return false;
        }
        return true;
    }

    long long finishLoad()
    {
        long long total = 0;
        for (size_t client = 0; client < clients_.size(); client++) {
            EXPECT_GE(reap(clients_[client], std::chrono::seconds(60)), 0) << "h2load did not finish";
            total += succeeded(readFile(box_.dir() + "/urls." + std::to_string(client) + ".out"));
        }
        clients_.clear();
        return total;
    }

    // The requests of the load that no access line names, as CLIENT-FROM..TO.
    static std::string unlogged(const FileLines &files)
    {
        std::vector<std::vector<bool>> seen(Clients, std::vector<bool>(PerClient));
        const std::regex request(R"(\?r=(\d+)-(\d+) )");
        for (const auto &[file, list] : files)
            for (const std::string &line : list) {
                std::smatch m;
                if (std::regex_search(line, m, request) && std::stoul(m[1]) < Clients && std::stoll(m[2]) < PerClient)
                    seen[std::stoul(m[1])][std::stoul(m[2])] = true;
            }
        std::string ranges;
        for (int client = 0; client < Clients; client++)
            for (long long n = 0; n < PerClient; n++) {
                if (seen[client][n])
                    continue;
                long long to = n;
                while (to + 1 < PerClient && !seen[client][to + 1])
                    to++;
                ranges += " " + std::to_string(client) + "-" + std::to_string(n) + ".." + std::to_string(to);
                n = to;
            }
        return ranges.empty() ? "none" : ranges;
    }

    std::vector<std::string> errorLines() const
    {
        std::vector<std::string> all;
        for (const auto &[file, list] : linesBelow(box_.logs(), "error.", true))
            all.insert(all.end(), list.begin(), list.end());
        return all;
    }

    void waitLogged(long long bytes)
    {
        bool grown = waitUntil([&] { return bytesBelow(box_.logs(), "access.") >= bytes; }, std::chrono::seconds(30));
        ASSERT_TRUE(grown) << "the access logs never reached " << bytes << " bytes (have "
                           << bytesBelow(box_.logs(), "access.") << ")";
    }

    Sandbox box_;
    std::string program_ = box_.dir() + "/logcycle";
    int webPort_ = 0;
    int storePort_ = 0;
    int configuredPort_ = 0; // the receiver's port in the configurations written
    pid_t server_ = -1;
    pid_t sender_ = -1;
    pid_t receiver_ = -1;
    std::vector<pid_t> clients_;
    Lines atStop_; // what logcycle had written when the outage began
};

TEST_P(Shipper, EveryRequestStoredOnceAndWhole)
{
    const ShipCase &c = GetParam();

    // The clock moves under load, rotating the logs each time; the outage
    // spans one rotation in the middle, and the load goes on through it.
    startLoad();
    for (int step = 1; step <= Steps; step++) {
        ASSERT_NO_FATAL_FAILURE(waitLogged(step * Requests * MinLine / (Steps + 1)));
        box_.setClock(T0 + step);
        if (step == Steps / 2) {
            ASSERT_NO_FATAL_FAILURE(down(c.outage));
        }
        if (step == Steps / 2 + 1) {
            ASSERT_NO_FATAL_FAILURE(up(c.outage));
            EXPECT_TRUE(loadRunning()) << "the load ended before the outage did: raise PerClient";
        }
    }
    long long requests = finishLoad();
    EXPECT_EQ(requests, Requests);

    // What logcycle wrote: every request once, each line whole.
    FileLines written;
    bool logged = waitUntil([&] { return count(written = linesBelow(box_.logs(), "access.", true)) == requests; },
                            std::chrono::seconds(20));
    ASSERT_TRUE(logged) << "logcycle's files hold " << count(written) << " lines for " << requests
                        << " requests; requests not logged: " << unlogged(written) << "\nlighttpd's error log:\n"
                        << some(errorLines());
    written = linesBelow(box_.logs(), "access.");
    Lines lines = tally(written);
    for (const auto &[line, times] : lines) {
        ASSERT_EQ(times, 1) << "logged twice: " << line;
        ASSERT_TRUE(std::regex_match(line, NumberedAccessLine)) << "not an access line: " << line;
    }
    EXPECT_GT(written.size(), static_cast<size_t>(Steps)) << "moving the clock under load did not rotate the logs";
    FileLines errors = linesBelow(box_.logs(), "error.");
    EXPECT_FALSE(errors.empty()) << "lighttpd wrote no error log";

    // The store catches up, then both ends stop, so that nothing can still be
    // on its way when the store is read.
    Store store(storeDir());
    if (c.cost == Cost::InFlightLost) {
        // Lost lines never come, so the last line of a file may never come
        // either: wait until the sender has sent every line and the receiver
        // has stored what reached it.
        FileLines all = written;
        all.insert(errors.begin(), errors.end());
        EXPECT_TRUE(waitUntil([&] { return senderSent(all); }, std::chrono::seconds(30)))
            << "the sender never sent every line";
        ASSERT_NO_FATAL_FAILURE(stop(sender_, "sender", SIGTERM));
        EXPECT_TRUE(waitUntil([&] { return receiverStored(); })) << "the receiver never stored what it received";
    } else {
        bool shipped = waitUntil(
            [&] {
                store.update();
                return store.holdsLast(written, "access") && store.holdsLast(errors, "error");
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(shipped) << "the store never received the last line of every file";
        ASSERT_NO_FATAL_FAILURE(stop(sender_, "sender", SIGTERM));
    }
    ASSERT_NO_FATAL_FAILURE(stop(receiver_, "receiver", SIGTERM));
    store.update();
    EXPECT_EQ(store.unended(), "") << "stored files that end in the middle of a line";

    Delivery access = compare(lines, store.of("access"));
    printf("%s: %lld requests in %zu files; stored %zu missing, %zu more than once, %zu never written\n", c.name,
           requests, written.size(), access.missing.size(), access.doubled.size(), access.foreign.size());
    // Lines lost, or stored twice, had been written before the outage, and in
    // each file they are one run: the last the sender had sent.
    Lines stored = store.of("access");
    auto oneRunEach = [&](auto affected, const char *what) {
        for (const auto &[file, list] : written) {
            int runs = 0;
            for (size_t i = 0; i < list.size(); i++)
                runs += affected(list[i]) && (i == 0 || !affected(list[i - 1]));
            EXPECT_LE(runs, 1) << file << ": lines " << what << " in " << runs << " places";
        }
    };
    if (c.cost == Cost::InFlightLost) {
        std::erase_if(access.missing, [&](const std::string &line) { return atStop_.contains(line); });
        oneRunEach([&](const std::string &line) { return !stored.contains(line); }, "lost");
    }
    if (c.cost == Cost::LastSentAgain) {
        std::erase_if(access.doubled, [&](const std::string &entry) {
            return entry.starts_with("2x ") && atStop_.contains(entry.substr(3));
        });
        oneRunEach([&](const std::string &line) { return stored.contains(line) && stored.at(line) > 1; },
                   "stored twice");
    }
    EXPECT_TRUE(access.missing.empty()) << access.missing.size() << " lines never stored:\n" << some(access.missing);
    EXPECT_TRUE(access.doubled.empty()) << access.doubled.size() << " lines stored more than once:\n"
                                        << some(access.doubled);
    EXPECT_TRUE(access.foreign.empty()) << access.foreign.size() << " lines stored that were never written:\n"
                                        << some(access.foreign);

    // The error log travels beside it, under its own name.
    Delivery error = compare(tally(errors), store.of("error"));
    EXPECT_TRUE(error.missing.empty() && error.doubled.empty() && error.foreign.empty())
        << "error log: missing\n"
        << some(error.missing) << "doubled\n"
        << some(error.doubled) << "never written\n"
        << some(error.foreign);
}

// What the shipping page and the man page say of shipping is what the tests
// run; the README points to that page.
TEST(ShipperDocs, ShippingPageShowsTheTestedLoggersAndNamesTheExamples)
{
    std::string examples = std::string(SOURCE_DIR) + "/doc/examples/";
    std::string sender = readFile(examples + "syslog-ng-sender.conf");
    std::string loggers;
    for (size_t at = sender.find("\n#   "); at != std::string::npos; at = sender.find("\n#   ", at + 1))
        loggers += sender.substr(at + 5, sender.find('\n', at + 1) - at - 4);
    ASSERT_NE(loggers.find("exec /usr/bin/logcycle "), std::string::npos) << "the sender example names no logger";
    std::string page = readFile(std::string(SOURCE_DIR) + "/doc/shipping.md");
    EXPECT_NE(page.find("```\n" + loggers + "```\n"), std::string::npos)
        << "doc/shipping.md does not show the sender example's loggers as they are:\n"
        << loggers;
    EXPECT_NE(readFile(std::string(SOURCE_DIR) + "/README.md").find("(doc/shipping.md)"), std::string::npos)
        << "the README does not link doc/shipping.md";
    std::string man = readFile(std::string(SOURCE_DIR) + "/doc/logcycle.1");
    for (const char *example : {"syslog-ng-sender.conf", "syslog-ng-receiver.conf", "rsyslog-imfile.conf"}) {
        ASSERT_FALSE(readFile(examples + example).empty()) << example;
        EXPECT_NE(page.find(std::string("(examples/") + example + ")"), std::string::npos)
            << "doc/shipping.md does not link " << example;
    }
    for (const char *example : {"syslog-ng-sender.conf", "syslog-ng-receiver.conf"})
        EXPECT_NE(man.find(example), std::string::npos) << "the man page does not name " << example;
    EXPECT_NE(man.find("doc/shipping.md"), std::string::npos) << "the man page does not name doc/shipping.md";
}

INSTANTIATE_TEST_SUITE_P(Outages, Shipper,
                         testing::Values(ShipCase{"steady", Outage::None, Cost::None},
                                         ShipCase{"sender stopped and restarted", Outage::SenderStopped, Cost::None},
                                         ShipCase{"sender killed and restarted", Outage::SenderKilled,
                                                  Cost::LastSentAgain},
                                         ShipCase{"receiver reloaded", Outage::ReceiverReloaded, Cost::None},
                                         ShipCase{"receiver restarted", Outage::ReceiverRestarted, Cost::InFlightLost}),
                         ByName());

} // namespace
