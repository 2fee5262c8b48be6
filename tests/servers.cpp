// SPDX-License-Identifier: BSD-2-Clause
#include "servers.h"

#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

} // namespace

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

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::trunc) << text;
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

int reap(pid_t pid, std::chrono::seconds limit)
{
    int status = 0;
    return waitUntil([&] { return waitpid(pid, &status, WNOHANG) != 0; }, limit) ? status : -1;
}

std::string clockedLogcycle(const Sandbox &box)
{
    std::string copy = box.dir() + "/logcycle";
    std::filesystem::copy_file(fromEnv("LOGCYCLE"), copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    return "env LD_PRELOAD=" + std::string(LIBFAKETIME) + " FAKETIME_TIMESTAMP_FILE=" + box.dir() +
           "/clock FAKETIME_FMT=%s FAKETIME_NO_CACHE=1 FAKETIME_DONT_FAKE_MONOTONIC=1 " + copy;
}

std::string lighttpdConfig(const Sandbox &box, int port)
{
    std::string user;
    if (passwd *pw = getuid() == 0 ? getpwnam("www-data") : nullptr) {
        EXPECT_EQ(chown(box.logs().c_str(), pw->pw_uid, pw->pw_gid), 0);
        user = "server.username = \"www-data\"\nserver.groupname = \"www-data\"\n";
    }
    return "server.document-root = \"" + box.dir() + "/www\"\n" + "server.bind = \"127.0.0.1\"\n" +
           "server.port = " + std::to_string(port) + "\n" + "server.pid-file = \"" + box.dir() + "/server.pid\"\n" +
           user + "include \"" + box.dir() + "/snippet.conf\"\n";
}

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

} // namespace harness
