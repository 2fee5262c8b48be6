// SPDX-License-Identifier: BSD-2-Clause
// logcycle behind nginx (Debian's package), which writes its logs into FIFOs
// that the loggers read. The test does what systemd does with the loggers'
// unit in doc/examples and with Debian's unit for nginx, in their order and
// with the commands of those files, and drives nginx with h2load through log
// reopens, a reload and a graceful stop, then through a logger killed and
// restarted under load.
#include "servers.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harness;

namespace {

const std::string Examples = std::string(SOURCE_DIR) + "/doc/examples/";

// What a template unit's instance sees of the specifiers the example uses.
std::string expandSpecifiers(const std::string &text, const std::string &instance)
{
    std::string out;
    for (size_t at = 0; at < text.size(); at++) {
        if (text[at] != '%') {
            out += text[at];
            continue;
        }
        char next = at + 1 < text.size() ? text[++at] : '\0';
        if (next == 'i')
            out += instance;
        else if (next == '%')
            out += '%';
        else
            ADD_FAILURE() << "a specifier the test does not expand: %" << next;
    }
    return out;
}

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// The script of a command `/bin/sh -c "SCRIPT"`, which systemd splits as the
// shell would as long as the script holds no quote or backslash.
std::string shellScript(const std::string &command)
{
    const std::string head = "/bin/sh -c \"";
    if (command.rfind(head, 0) != 0 || command.size() <= head.size() || command.back() != '"') {
        ADD_FAILURE() << "not a /bin/sh -c \"...\" command: " << command;
        return "false";
    }
    std::string script = command.substr(head.size(), command.size() - head.size() - 1);
    EXPECT_EQ(script.find_first_of("\"\\"), std::string::npos) << "quoting the test does not split: " << command;
    return script;
}

// One instance of the loggers' unit, its paths moved into the sandbox.
struct LoggerUnit {
    std::string instance;
    std::string runtimeDirectory;
    std::vector<std::string> startPre; // scripts for /bin/sh -c
    std::string start;
    std::string fifo; // what start reads
    pid_t pid = -1;   // while it runs
};

LoggerUnit loggerUnit(const Sandbox &box, const std::string &instance, const std::string &program)
{
    std::string text;
    for (const std::string &line : linesOf(readFile(Examples + "nginx-logcycle@.service")))
        if (!line.empty() && line[0] != '#')
            text += expandSpecifiers(line, instance) + "\n";
    // `program` under the sandbox's clock, the sandbox's logs, and a file a
    // second, so that moving the clock under load rotates the logs. The
    // example's own /run/ first: the sandbox's path may hold one too. The
    // unit's commands are shell words and nginx's paths are not quoted: the
    // sandbox by a name that needs no quotes.
    replaceEvery(text, "/run/", box.shortDir() + "/run/");
    replaceEvery(text, "/usr/bin/logcycle", clockedLogcycle(box, program));
    replaceEvery(text, "/var/log/www/", box.shortDir() + "/logs/");
    replaceEvery(text, "%Y%m%d 86400 ", "%Y%m%d-%H%M%S 1 ");

    // What the test plays of the unit must be what the unit says.
    for (const char *setting : {"Before=nginx.service", "PartOf=nginx.service", "RuntimeDirectoryPreserve=restart",
                                "SuccessExitStatus=3", "Restart=always", "RestartSec=0"})
        EXPECT_NE(text.find(std::string("\n") + setting + "\n"), std::string::npos) << "the unit has no " << setting;

    LoggerUnit unit{instance, {}, {}, {}, {}};
    for (const std::string &line : linesOf(text)) {
        size_t eq = line.find('=');
        std::string key = line.substr(0, eq), value = eq == std::string::npos ? "" : line.substr(eq + 1);
        if (key == "RuntimeDirectory")
            unit.runtimeDirectory = box.shortDir() + "/run/" + value;
        else if (key == "ExecStartPre")
            unit.startPre.push_back(shellScript(value));
        else if (key == "ExecStart")
            unit.start = shellScript(value);
    }
    size_t input = unit.start.rfind(" < ");
    EXPECT_NE(input, std::string::npos) << "the logger reads no FIFO: " << unit.start;
    unit.fifo = input == std::string::npos ? "" : unit.start.substr(input + 3);
    EXPECT_EQ(unit.fifo.rfind(unit.runtimeDirectory + "/", 0), 0U) << "the FIFO is not in the runtime directory";
    return unit;
}

// One of h2load's requests for /index.html, or the one for a missing file.
const std::regex NginxAccessLine(
    R"(127\.0\.0\.1 \S+ \S+ \[[^\]]+\] "GET (/index\.html HTTP/1\.1" 200 3|/missing HTTP/1\.1" 404 \d+) "-" "h2load[^"]*")");

class Nginx : public testing::Test {
protected:
    void SetUp() override
    {
        if (!onPath("nginx") || !onPath("h2load"))
            SKIP_OR_FAIL("nginx or h2load is not installed (tests/run-all installs them)");
        port_ = freePort();
        // nginx's workers run as another user: they serve the files and
        // reopen the FIFOs.
        chmod(box_.dir().c_str(), 0711);
        for (const char *dir : {"/www", "/run", "/tmp"})
            mkdir((box_.dir() + dir).c_str(), 0755);
        writeFile(box_.dir() + "/www/index.html", "hi\n");
        // The loggers run as root here, but from the same copy as behind the
        // other servers, so that a wait can say which of them run.
        ASSERT_NO_FATAL_FAILURE(copyProgram(program_));
        for (const char *instance : {"access", "error"})
            ASSERT_NO_FATAL_FAILURE(loggers_.push_back(loggerUnit(box_, instance, program_)));
        std::string snippet = readFile(Examples + "nginx-logcycle.conf");
        ASSERT_NO_FATAL_FAILURE(replaceEvery(snippet, "/run/", box_.shortDir() + "/run/"));
        for (const LoggerUnit &unit : loggers_)
            ASSERT_NE(snippet.find(" " + unit.fifo + ";\n"), std::string::npos)
                << "nginx's lines do not name the FIFO of the " << unit.instance << " logger";
        std::string conf;
        ASSERT_NO_FATAL_FAILURE(conf = nginxConfig(snippet, port_));
        writeFile(conf_, conf);

        // The loggers start first (Before=nginx.service); each waits in its
        // FIFO's open for nginx.
        for (LoggerUnit &unit : loggers_)
            startLogger(unit);
        // Debian's unit for nginx tests the configuration first: nginx -t
        // opens the FIFOs and closes them, which ends the loggers, and
        // Restart=always starts them again.
        ASSERT_EQ(reap(start({"nginx", "-t", "-q", "-p", prefix(), "-c", conf_}, nginxLog(), false),
                       std::chrono::seconds(20)),
                  0)
            << "nginx -t failed:\n"
            << readFile(nginxLog());
        for (LoggerUnit &unit : loggers_) {
            EXPECT_EQ(end(unit), 3) << "nginx -t did not end the " << unit.instance << " logger";
            startLogger(unit);
        }
        nginx_ = startListening(port_, nginxLog(), [&](int port) {
            // An nginx that could not bind its port had opened the FIFOs:
            // their loggers ended with it, and Restart=always starts them.
            for (LoggerUnit &unit : loggers_)
                if (readFile("/proc/" + std::to_string(unit.pid) + "/comm") == "logcycle\n") {
                    EXPECT_EQ(end(unit), 3) << "the " << unit.instance << " logger behind an nginx that ended";
                    startLogger(unit);
                }
            writeFile(conf_, nginxConfig(snippet, port));
            return start({"nginx", "-p", prefix(), "-c", conf_, "-g", "daemon off;"}, nginxLog(), true);
        });
        ASSERT_GT(nginx_, 0) << "nginx never listened";
        for (LoggerUnit &unit : loggers_)
            waitReading(unit);
    }

    void TearDown() override
    {
        if (nginx_ > 0) {
            kill(-nginx_, SIGKILL); // its workers too
            waitpid(nginx_, nullptr, 0);
        }
        for (LoggerUnit &unit : loggers_) {
            if (unit.pid > 0) {
                kill(unit.pid, SIGKILL);
                end(unit);
            }
        }
        loads_.killAll();
    }

    std::string prefix() const { return box_.dir() + "/"; }
    std::string nginxLog() const { return box_.dir() + "/nginx.log"; }
    std::string url(const char *path = "/index.html") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Debian's nginx.conf, cut down: the example's lines where it has its
    // own, paths in the sandbox, two workers.
    std::string nginxConfig(const std::string &snippet, int port) const
    {
        std::string errorLog, accessLog;
        for (const std::string &line : linesOf(snippet)) {
            if (line.rfind("error_log ", 0) == 0)
                errorLog = line;
            else if (line.rfind("access_log ", 0) == 0)
                accessLog = line;
            else if (!line.empty() && line[0] != '#')
                ADD_FAILURE() << "a line of the example the test does not place: " << line;
        }
        std::string dir = box_.shortDir(); // nginx's paths are not quoted
        std::string user = getuid() == 0 && getpwnam("www-data") ? "user www-data;\n" : "";
        std::string temp;
        for (const char *kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            temp += std::string("    ") + kind + "_temp_path " + dir + "/tmp/" + kind + ";\n";
        return user + "worker_processes 2;\npid " + dir + "/nginx.pid;\n" + errorLog +
               "\nevents {\n    worker_connections 1024;\n}\nhttp {\n    " + accessLog + "\n" + temp +
               "    server {\n        listen 127.0.0.1:" + std::to_string(port) + ";\n        root " + dir +
               "/www;\n    }\n}\n";
    }

    // What systemd does to start an instance: its runtime directory (mode
    // 0755, RuntimeDirectoryMode's default), ExecStartPre, then ExecStart.
    void startLogger(LoggerUnit &unit)
    {
        mkdir(unit.runtimeDirectory.c_str(), 0755);
        std::string log = box_.dir() + "/" + unit.instance + ".journal";
        for (const std::string &script : unit.startPre)
            EXPECT_EQ(reap(start({"/bin/sh", "-c", script}, log, false), std::chrono::seconds(10)), 0)
                << script << ":\n"
                << readFile(log);
        unit.pid = start({"/bin/sh", "-c", unit.start}, log, true);
    }

    // The logger's shell has opened the FIFO, which needs nginx at its other
    // end, and become logcycle.
    void waitReading(const LoggerUnit &unit)
    {
        std::string comm = "/proc/" + std::to_string(unit.pid) + "/comm";
        EXPECT_TRUE(waitUntil([&] { return readFile(comm) == "logcycle\n"; }))
            << "the " << unit.instance << " logger never read its FIFO:\n"
            << readFile(box_.dir() + "/" + unit.instance + ".journal");
    }

    // Not ended yet; an ended one is left unreaped.
    bool running(const LoggerUnit &unit) const
    {
        siginfo_t info = {};
        return unit.pid > 0 && waitid(P_PID, static_cast<id_t>(unit.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }

    // How a logger ended (exit status, or 128 + signal); -1 if it did not.
    int end(LoggerUnit &unit)
    {
        int status = reap(unit.pid, std::chrono::seconds(20));
        // libfaketime leaves these behind when its process is killed.
        std::string id = std::to_string(unit.pid);
        unlink(("/dev/shm/faketime_shm_" + id).c_str());
        unlink(("/dev/shm/sem.faketime_sem_" + id).c_str());
        unit.pid = -1;
        return status < 0 ? -1 : exitStatus(status);
    }

    // A graceful stop, as Debian's unit sends it, then systemd's stop of the
    // loggers (PartOf=nginx.service) once nginx has gone: each stores what is
    // left in its FIFO and ends at the end of its input.
    void stop()
    {
        for (const LoggerUnit &unit : loggers_)
            EXPECT_TRUE(running(unit)) << "the " << unit.instance << " logger ended while nginx ran";
        kill(nginx_, SIGQUIT);
        EXPECT_EQ(reap(nginx_, std::chrono::seconds(20)), 0) << "nginx did not stop:\n" << readFile(nginxLog());
        nginx_ = -1;
        for (LoggerUnit &unit : loggers_) {
            kill(unit.pid, SIGTERM);
            EXPECT_EQ(end(unit), 3) << "the " << unit.instance << " logger did not end at the end of its input";
        }
    }

    std::string errorLog() const
    {
        std::string text;
        for (const auto &[name, content] : logFiles(box_, "error."))
            text += content;
        return text;
    }

    Sandbox box_;
    std::string program_ = box_.dir() + "/logcycle";
    int port_ = 0;
    std::string conf_ = box_.dir() + "/nginx.conf";
    std::vector<LoggerUnit> loggers_; // access, error
    pid_t nginx_ = -1;                // its master, leader of its group, until reaped
    Loads loads_{box_};
};

TEST_F(Nginx, EveryRequestLoggedOnceThroughReopensAReloadAndAGracefulStop)
{
    // A request for a missing file, for a line in the error log (h2load
    // counts a 404 as failed).
    loads_.finish(loads_.start(url("/missing"), 1));
    waitForAccessLines(box_, 1, program_);

    // Log reopens (USR1, as logrotate's nightly run sends it) and a reload
    // (nginx -s reload, Debian's ExecReload, which opens the FIFOs itself),
    // all under load, with the clock moved between them.
    pid_t load = loads_.start(url(), 60000);
    for (int step = 1; step <= 5; step++) {
        waitForAccessLines(box_, 1 + step * 8000, program_);
        box_.setClock(T0 + step);
        kill(nginx_, SIGUSR1);
    }
    waitForAccessLines(box_, 1 + 45000, program_);
    EXPECT_EQ(reap(start({"nginx", "-p", prefix(), "-c", conf_, "-s", "reload"}, nginxLog(), false),
                   std::chrono::seconds(20)),
              0)
        << readFile(nginxLog());
    // The reload's old workers close their connections, and h2load does not
    // reconnect: the requests it counts are those answered.
    long long requests = loads_.finish(load);
    waitForAccessLines(box_, 1 + requests, program_);
    EXPECT_EQ(accessLines(box_), 1 + requests) << "after the reopens and the reload";
    // At a reopen the master hands the FIFOs to its workers' user, who
    // reopen them.
    if (passwd *pw = getuid() == 0 ? getpwnam("www-data") : nullptr) {
        for (const LoggerUnit &unit : loggers_) {
            struct stat st = {};
            EXPECT_EQ(stat(unit.fifo.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, pw->pw_uid) << unit.fifo << " was not handed to nginx's workers";
        }
    }

    // A graceful stop under load.
    load = loads_.start(url(), 100000);
    waitForAccessLines(box_, 1 + requests + 10000, program_);
    box_.setClock(T0 + 6);
    waitForAccessLines(box_, 1 + requests + 20000, program_);
    stop();
    requests += loads_.finish(load);

    Files access = logFiles(box_, "access.");
    EXPECT_EQ(lineCount(access), 1 + requests) << "after the stop";
    EXPECT_GE(access.size(), 3U) << "moving the clock under load did not rotate the logs";
    EXPECT_EQ(strayLines(access, NginxAccessLine), std::vector<std::string>{});
    EXPECT_NE(errorLog().find("/www/missing\" failed (2: No such file or directory)"), std::string::npos)
        << "no error logged for the missing file:\n"
        << errorLog();
    printf("through 5 reopens, a reload and a graceful stop under load: %lld of %lld answered requests logged\n",
           lineCount(access) - 1, requests);
}

TEST_F(Nginx, ALoggerKilledUnderLoadIsRestartedAndTheLinesLostAreCounted)
{
    LoggerUnit &access = loggers_[0];
    pid_t load = loads_.start(url(), 60000);
    waitForAccessLines(box_, 10000, program_);
    auto killed = std::chrono::steady_clock::now();
    kill(access.pid, SIGKILL);
    EXPECT_EQ(end(access), 128 + SIGKILL);
    // Restart=always, RestartSec=0: at once, reading the FIFO nginx still
    // holds, and what was queued in it when the logger died.
    startLogger(access);
    waitReading(access);
    std::chrono::duration<double, std::milli> gap = std::chrono::steady_clock::now() - killed;
    long long restarted = accessLines(box_);
    waitForAccessLines(box_, restarted + 10000, program_);
    long long requests = loads_.finish(load);
    stop();

    // Lines whole but for the one the kill may have cut; the others nginx
    // wrote while no logger read the FIFO are lost, and nginx says so.
    Files files = logFiles(box_, "access.");
    std::vector<std::string> stray = strayLines(files, AccessLine);
    EXPECT_LE(stray.size(), 1U) << testing::PrintToString(stray);
    long long lost = requests - (lineCount(files) - static_cast<long long>(stray.size()));
    EXPECT_GE(lost, 0);
    if (lost > 0) {
        EXPECT_NE(errorLog().find("(32: Broken pipe)"), std::string::npos) << errorLog();
    }
    RecordProperty("lines_lost", static_cast<int>(lost));
    printf("a logger killed and restarted under load (%.1f ms without one): %lld of %lld requests not logged\n",
           gap.count(), lost, requests);
}

// The drop-in that makes the loggers' unit do it all on Debian: its command
// as systemd gives it to the shell (%% and $$ taken as systemd takes them,
// \" a quote), run on the access log's input without the FIFO.
TEST(NginxLoggerUnit, TheDebianDropInDoesItAll)
{
    std::string text = readFile(Examples + "nginx-logcycle-debian.conf");
    EXPECT_NE(readFile(std::string(SOURCE_DIR) + "/README.md").find("```\n" + text + "```\n"), std::string::npos)
        << "the drop-in is not in the README as it is";
    std::string command;
    for (const std::string &line : linesOf(text))
        if (line.rfind("ExecStart=/bin/sh -c \"", 0) == 0 && line.back() == '"')
            command = expandSpecifiers(line.substr(22, line.size() - 23), "access");
    ASSERT_FALSE(command.empty()) << "no ExecStart=/bin/sh -c \"...\" in the drop-in";
    std::string script;
    for (size_t i = 0; i < command.size(); i++) {
        if ((command[i] == '\\' || command[i] == '$') && i + 1 < command.size() &&
            command[i + 1] == (command[i] == '$' ? '$' : '"'))
            i++;
        script += command[i];
    }
    Sandbox box;
    replaceEvery(script, " < /run/nginx-logcycle-access/fifo", "");
    replaceEvery(script, "/usr/bin/logcycle", fromEnv("LOGCYCLE"));
    replaceEvery(script, "/var/log/www/", box.logs() + "/");
    replaceEvery(script, "/var/lib/prometheus/node-exporter/", "");
    Child child(box, {.wrapper = {"/bin/sh", "-c", script, "sh"}});
    child.sendAndLand("a\n");
    box.setClock(T0 + 43200); // the next day, UTC
    child.sendAndLand("b\n");
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(shell("gzip -dc " + box.logs() + "/access.20260306.gz").output, "a\n");
    EXPECT_EQ(readFile(box.logs() + "/access.20260307"), "b\n");
    EXPECT_EQ(linkTarget(box.logs() + "/current-access"), "access.20260307");
    for (const char *name : {"access.20260306.gz", "access.20260307"}) {
        struct stat st;
        ASSERT_EQ(stat((box.logs() + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0640U) << name;
        EXPECT_EQ(st.st_gid, getgrnam("adm")->gr_gid) << name;
    }
    EXPECT_NE(readFile(box.dir() + "/logcycle-access.prom").find("logcycle_stored_records_total"), std::string::npos);
}

// The loggers' unit as systemd reads it, for both instances: no unknown key,
// bad value or missing program. It needs no running systemd.
TEST(NginxLoggerUnit, VerifiesClean)
{
    if (!onPath("systemd-analyze"))
        SKIP_OR_FAIL("systemd-analyze is not installed (tests/run-all installs systemd)");
    Sandbox box;
    std::string unit = Examples + "nginx-logcycle@", output = box.dir() + "/verify";
    int status =
        reap(start({"systemd-analyze", "verify", unit + "access.service", unit + "error.service"}, output, false),
             std::chrono::seconds(60));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(output), "");

    // With the Debian drop-in beside it, as in /etc/systemd/system.
    std::string dir = box.dir() + "/units";
    ASSERT_EQ(shell("mkdir -p " + dir + "/nginx-logcycle@.service.d && cp " + unit + ".service " + dir + " && cp " +
                    Examples + "nginx-logcycle-debian.conf " + dir + "/nginx-logcycle@.service.d/debian.conf")
                  .status,
              0);
    status = reap(start({"systemd-analyze", "verify", dir + "/nginx-logcycle@access.service"}, output, false),
                  std::chrono::seconds(60));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(output), "");
}

} // namespace
