// SPDX-License-Identifier: BSD-2-Clause
#include "servers.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

namespace {

// Writes configuration for lighttpd and h2o, starts processes, puts load on a server through
// h2load and reads back the log files of a sandbox. startListening hands a port to a launch
// callback and watches /proc until the returned pid itself holds the listening socket. start forks
// a command with its output appended to a log, the kind of file startListening searches to tell a
// taken port from another failure. Loads keeps its h2load pids by position, and that position also
// names the output file finish parses. Children must be waited for, by reap, finish, killAll or
// the failure path of startListening.
sockaddr_in loopback(int port)
{
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// The server tests' sandboxes in memory. On a disk that other work keeps
// busy a logger's write can stall long enough to fill its pipe, and lighttpd,
// which does not wait for its loggers, then drops lines ("error flushing
// log"): the test would measure the disk. A mount namespace of this process's
// own (root only) keeps the tmpfs from the rest of the machine; the servers
// and loggers it starts share it.
class SandboxesInMemory : public testing::Environment {
public:
    void SetUp() override
    {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/logcycle-tmpfs.XXXXXX";
        // mkdtemp fills in the X's inside pattern itself. Without root no directory is made and
        // dir_ stays empty, so TearDown has nothing to remove.
        if (getuid() != 0 || !mkdtemp(pattern.data()))
            return;
        dir_ = pattern;
        tmpfs_ = std::make_unique<Tmpfs>(dir_, "mode=0755");
        if (!tmpfs_->failure().empty()) {
            printf("the sandboxes stay on disk: no tmpfs of this test's own (%s)\n", tmpfs_->failure().c_str());
            // TMPDIR keeps its old value here, so the tests carry on. dir_ stays set, so TearDown
            // still removes the empty directory.
            tmpfs_.reset();
            return;
        }
        setenv("TMPDIR", dir_.c_str(), 1);
    }

    void TearDown() override
    {
        // The mount object has to go first: rmdir cannot remove a directory that is still a mount
        // point.
        tmpfs_.reset();
        if (!dir_.empty())
            rmdir(dir_.c_str());
    }

private:
    std::string dir_;
    std::unique_ptr<Tmpfs> tmpfs_;
};

// Registered during static initialization, before RUN_ALL_TESTS can run. googletest owns the
// environment and deletes it, hence the new without a delete.
[[maybe_unused]] testing::Environment *const sandboxesInMemory =
    testing::AddGlobalTestEnvironment(new SandboxesInMemory);

} // namespace

bool onPath(const std::string &program)
{
    return system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

void replaceEvery(std::string &text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    // A failed ASSERT returns from this function at once, with text unchanged.
    ASSERT_NE(at, std::string::npos) << "the example no longer holds " << from;
    while (at != std::string::npos) {
        text.replace(at, from.size(), to);
        // The search resumes behind the inserted text, so a replacement that contains the searched
        // text, such as "a" to "aa", does not loop forever.
        at = text.find(from, at + to.size());
    }
}

void writeFile(const std::string &path, const std::string &text)
{
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // the file closed before the function returns.
    std::ofstream(path, std::ios::trunc) << text;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. Once the socket
// is closed another process may take the port, which is why startListening tries several times.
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

// Tells that something answers on the port, not which process; listensOn ties the port to a pid.
bool accepting(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

bool listensOn(pid_t pid, int port)
{
    // /proc/net/tcp: "sl local_address rem_address st ... inode", ports in hex.
    std::vector<std::string> inodes;
    // This table holds IPv4 sockets, so a listener bound just to an IPv6 address is not found.
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        char local[64], state[8];
        unsigned long inode = 0;
        unsigned localPort = 0;
        // The widths leave room for the terminating null in each buffer. A local address of
        // "0100007F:1F90" gives port 0x1F90, 8080; state 0A marks a listening socket, so
        // connections that merely use the port are passed over.
        if (sscanf(line.c_str(), " %*s %63s %*s %7s %*s %*s %*s %*s %*s %lu", local, state, &inode) == 3 &&
            sscanf(strchr(local, ':') ? strchr(local, ':') + 1 : "", "%x", &localPort) == 1 &&
            static_cast<int>(localPort) == port && strcmp(state, "0A") == 0)
            inodes.push_back("socket:[" + std::to_string(inode) + "]");
    }
    bool held = false;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    // A descriptor that is a socket links to "socket:[inode]", the same text as collected above.
    // With no listener on the port the directory is not even opened.
    if (DIR *dir = inodes.empty() ? nullptr : opendir(fds.c_str())) {
        while (dirent *entry = readdir(dir)) {
            held =
                held || std::find(inodes.begin(), inodes.end(), linkTarget(fds + "/" + entry->d_name)) != inodes.end();
        }
        closedir(dir);
    }
    return held;
}

// port is both input and output: 0 asks for a free one, another value is used for the first
// attempt, and later attempts replace it. The caller reads the port in use from it. Returns the
// server's pid, or -1 after recording a test failure.
pid_t startListening(int &port, const std::string &log, const std::function<pid_t(int port)> &launch)
{
    std::string taken;
    for (int attempt = 0; attempt < 5; attempt++) {
        if (port == 0 || attempt > 0)
            port = freePort();
        // Remembers where the log ends now, so that a message from an earlier attempt is not taken
        // for this one's.
        long long from = static_cast<long long>(readFile(log).size());
        pid_t pid = launch(port);
        siginfo_t info = {};
        auto ended = [&] {
            // WNOWAIT leaves the child waitable for the waitpid below. With WNOHANG, waitid also
            // returns 0 when nothing has ended, and then si_pid stays 0; hence the comparison.
            return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
        };
        bool settled = waitUntil([&] { return listensOn(pid, port) || ended(); }, std::chrono::seconds(10));
        if (settled && !ended())
            return pid;
        // Unreaped until here, so that its pid and group are still its own.
        if (getpgid(pid) == pid)
            kill(-pid, SIGKILL);
        // Reaches a server that does not lead a group of its own, which the group kill above
        // skips.
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        std::string said = readFile(log, from);
        // Just one outcome is worth another port: a server that ended and said its address was in
        // use. A timeout or another reason for ending fails at once.
        if (!settled || said.find("Address already in use") == std::string::npos) {
            ADD_FAILURE() << (settled ? "the server ended with status " + std::to_string(exitStatus(status))
                                      : "the server did not listen on port " + std::to_string(port) + " within 10 s")
                          << (taken.empty() ? "" : " (after ports taken before it: " + taken + ")") << "; it said:\n"
                          << said;
            return -1;
        }
        taken += (taken.empty() ? "" : ", ") + std::to_string(port);
        printf("port %d was taken before the server bound it; trying another\n", port);
    }
    ADD_FAILURE() << "five ports in a row were taken before the server bound them: " << taken;
    return -1;
}

pid_t start(const std::vector<std::string> &args, const std::string &log, bool ownGroup)
{
    std::vector<std::string> text = args;
    std::vector<char *> argv;
    // argv points into the strings of text, so text must stay alive and unchanged until the exec.
    // Building it before the fork spares the child the allocations.
    for (std::string &arg : text)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Returns once the child has exec'd: until then it holds copies of this
    // process's descriptors, a listener among them, which would pass for its own.
    int execd[2];
    // Nothing is written to this pipe. A successful exec closes the child's write end through
    // O_CLOEXEC, and _exit closes it when exec fails, so the parent's read ends in both cases. A
    // failed exec thus still yields a pid, whose exit status is 127.
    if (pipe2(execd, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(execd[0]);
        if (ownGroup)
            setsid();
        // Ignored signals and the blocked mask survive an exec, so both are reset; otherwise the
        // program would inherit the test's settings. The kernel refuses the change for SIGKILL and
        // SIGSTOP, which does no harm.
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
    // The parent must drop its own write end, or the read below would never see the end of the
    // pipe.
    close(execd[1]);
    char byte;
    while (pid > 0 && read(execd[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(execd[0]);
    return pid;
}

// Returns the raw wait status, to be decoded with exitStatus, or -1 when the limit passes first.
int reap(pid_t pid, std::chrono::seconds limit)
{
    int status = 0;
    return waitUntil([&] { return waitpid(pid, &status, WNOHANG) != 0; }, limit) ? status : -1;
}

int exitStatus(int wstatus)
{
    // Follows the shell's convention for signals: a process killed by SIGKILL, 9, gives 137.
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

void copyProgram(const std::string &path)
{
    std::string program = readFile(fromEnv("LOGCYCLE"));
    ASSERT_FALSE(program.empty()) << "no program at " << fromEnv("LOGCYCLE");
    writeFile(path, program);
    // writeFile reports no errors, so reading the copy back is what reveals a short or failed
    // write.
    ASSERT_EQ(readFile(path), program) << "could not copy the program to " << path;
    ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path << ": " << strerror(errno);
}

// Builds a shell command prefix under which the program takes its time from the sandbox's clock
// file, as seconds since the epoch. Without the cache, a change to the file takes effect while the
// program runs; the monotonic clock stays real, so timeouts measured by it keep working.
std::string clockedLogcycle(const Sandbox &box, const std::string &program)
{
    return "env LD_PRELOAD=" + shellWord(LIBFAKETIME) + " FAKETIME_TIMESTAMP_FILE=" + shellWord(box.dir() + "/clock") +
           " FAKETIME_FMT=%s FAKETIME_NO_CACHE=1 FAKETIME_DONT_FAKE_MONOTONIC=1 " + shellWord(program);
}

std::vector<std::string> running(const std::string &program)
{
    std::vector<std::string> found;
    if (DIR *proc = opendir("/proc")) {
        while (dirent *entry = readdir(proc)) {
            std::string dir = std::string("/proc/") + entry->d_name;
            // Compares the executable's path, not the process name, so a program copied to its own
            // path can be told from others.
            if (linkTarget(dir + "/exe") == program) {
                std::string stat = readFile(dir + "/stat");
                // The command name in parentheses may itself hold spaces or parentheses, so the
                // last one counts. "412 (x) S 1" yields "412 S". If the process has gone and stat
                // is empty, the sum wraps round to 1, which is not below size 0, and the state
                // becomes "?".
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

std::string lighttpdConfig(const Sandbox &box, int port)
{
    std::string user;
    // Started as root, lighttpd is told to switch to www-data, so the log directory must belong to
    // that user. Without root or without such a user the two settings are left out.
    if (passwd *pw = getuid() == 0 ? getpwnam("www-data") : nullptr) {
        EXPECT_EQ(chown(box.logs().c_str(), pw->pw_uid, pw->pw_gid), 0);
        user = "server.username = \"www-data\"\nserver.groupname = \"www-data\"\n";
    }
    return "server.document-root = \"" + box.dir() + "/www\"\n" + "server.bind = \"127.0.0.1\"\n" +
           "server.port = " + std::to_string(port) + "\n" + "server.pid-file = \"" + box.dir() + "/server.pid\"\n" +
           user + "include \"" + box.dir() + "/snippet.conf\"\n";
}

std::string h2oConfig(const Sandbox &box, const std::string &snippet, int port)
{
    // The snippet comes last and unchanged, so its own indentation decides which YAML level it
    // belongs to.
    return "listen:\n  host: 127.0.0.1\n  port: " + std::to_string(port) + "\npid-file: " + box.dir() +
           "/server.pid\nhosts:\n  default:\n    paths:\n      /:\n        file.dir: " + box.dir() + "/www\n" + snippet;
}

long long succeeded(const std::string &output)
{
    // ok starts at -1, so output without a readable count returns a value no real count can have.
    long long total = 0, started = 0, done = 0, ok = -1;
    size_t at = output.find("requests: ");
    if (at == std::string::npos ||
        sscanf(output.c_str() + at, "requests: %lld total, %lld started, %lld done, %lld succeeded", &total, &started,
               &done, &ok) != 4)
        ADD_FAILURE() << "h2load printed no request counts:\n" << output;
    return ok;
}

// Finished loads have -1 in their slot and are skipped. The slots themselves stay, because their
// positions name the output files.
void Loads::killAll()
{
    for (pid_t &pid : pids_)
        if (pid > 0) { // never -1: kill(-1) would hit everything
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
}

pid_t Loads::start(const std::string &url, long long requests, long long perSecond)
{
    std::string out = box_.dir() + "/h2load." + std::to_string(pids_.size());
    // h2load wants a request at least for each client, a client for each
    // thread. Paced, a client does not connect again when lighttpd ends its
    // connection after the 1,000th request (server.max-keep-alive-requests):
    // then a client for each 500 requests, and each its share of the rate.
    long long clients = std::min(requests, perSecond > 0 ? std::max(4LL, requests / 500) : 4LL);
    long long threads = std::min(clients, 2LL);
    std::vector<std::string> args = {
        "h2load", "--h1", "-n", std::to_string(requests), "-c", std::to_string(clients), "-t", std::to_string(threads),
        url};
    // The rate option applies to each client and must stand before the URL. For 10,000 requests at
    // 1,000 per second there are 20 clients on 2 threads, each at 50 per second; the minimum of 1
    // keeps integer division from giving 0.
    if (perSecond > 0)
        args.insert(args.end() - 1, "--rps=" + std::to_string(std::max(1LL, perSecond / clients)));
    // Qualified because the member of the same name hides the free function.
    pid_t pid = harness::start(args, out, false);
    pids_.push_back(pid);
    return pid;
}

// pid must come from start on this object and not have been finished before: the search below
// stops only at a match.
long long Loads::finish(pid_t pid)
{
    size_t index = 0;
    while (pids_[index] != pid)
        index++;
    std::string out = box_.dir() + "/h2load." + std::to_string(index);
    EXPECT_GE(reap(pid, std::chrono::seconds(60)), 0) << "h2load did not finish in 60 s; its output so far:\n"
                                                      << readFile(out);
    pids_[index] = -1;
    return succeeded(readFile(out));
}

Files logFiles(const Sandbox &box, const std::string &prefix)
{
    Files files = box.files();
    std::erase_if(files, [&](const auto &entry) {
        // Compares the file's base name. For a name without a slash, rfind gives npos and adding 1
        // wraps to 0, so the whole name is compared.
        return entry.first.compare(entry.first.rfind('/') + 1, prefix.size(), prefix) != 0;
    });
    return files;
}

// Counts newlines, so an unfinished last line does not count.
long long lineCount(const Files &files)
{
    long long lines = 0;
    for (const auto &[name, text] : files)
        for (char c : text)
            lines += c == '\n';
    return lines;
}

std::string errorLogTail(const Sandbox &box)
{
    std::vector<std::string> lines;
    for (const auto &[name, text] : logFiles(box, "error."))
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(name + ": " + text.substr(at, end - at));
    std::string tail;
    // Keeps the last 20 lines gathered over the matching files: with 25 lines it starts at index
    // 5, with 20 or fewer at 0.
    for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); i++)
        tail += "  " + lines[i] + "\n";
    return tail;
}

long long accessLines(const Sandbox &box)
{
    return lineCount(logFiles(box, "access."));
}

// Each poll reads the logs anew. More lines than asked for also end the wait, so an exact count is
// for the caller to check. A timeout records a failure but lets the test go on.
void waitForAccessLines(const Sandbox &box, long long lines, const std::string &program)
{
    bool reached = waitUntil([&] { return accessLines(box) >= lines; }, std::chrono::seconds(30));
    EXPECT_TRUE(reached) << "the access logs never reached " << lines << " lines (have " << accessLines(box)
                         << "; loggers running: " << joined(running(program)) << ")";
}

// Used with regex_match, it must cover a whole line, so two lines run together do not pass. The
// "200 3" fixes the status and a three-byte body.
const std::regex AccessLine(R"(127\.0\.0\.1 \S+ \S+ \[[^\]]+\] "GET /index\.html HTTP/1\.1" 200 3 "-" "h2load[^"]*")");

std::vector<std::string> strayLines(const Files &files, const std::regex &line)
{
    std::vector<std::string> stray;
    for (const auto &[name, text] : files) {
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            std::string one = text.substr(at, end == std::string::npos ? end : end - at);
            // Text after the last newline counts as stray even if it matches, since the line was
            // not finished. In "ab\ncd", "ab" is tested against the pattern and "cd" is reported
            // outright.
            if (end == std::string::npos || !std::regex_match(one, line))
                stray.push_back(name + ": " + one);
            at = end == std::string::npos ? text.size() : end + 1;
        }
    }
    return stray;
}

} // namespace harness
