// SPDX-License-Identifier: BSD-2-Clause
// For tests behind real web servers on loopback: ports, processes started
// clean, h2load's counts, and the access logs they leave.
#pragma once

#include "harness.h"

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <sys/types.h>

namespace harness {

bool onPath(const std::string &program);

// Replaces every `from`, which the text must hold, with `to`.
void replaceEvery(std::string &text, const std::string &from, const std::string &to);

void writeFile(const std::string &path, const std::string &text);

// A port on 127.0.0.1 that was free a moment ago.
int freePort();
bool accepting(int port);
// Whether `pid` itself holds a socket listening on `port` (IPv4).
bool listensOn(pid_t pid, int port);

// Starts argv with default signal dispositions and an empty mask, so the test
// process's own settings do not leak into what is measured; output to `log`.
pid_t start(const std::vector<std::string> &args, const std::string &log, bool ownGroup);

// A server that listens on a port of its own: `launch(port)` writes its
// configuration for that port and starts it. A port free at freePort() may be
// taken before the server binds it (the servers and clients of a parallel
// suite draw from the same range): the server then ends saying "Address
// already in use", and it starts again on a fresh port, five times at most.
// A port given (non-zero) is tried first. Any other end, or no listening
// within 10 s, is a failure that shows what the server said. Once it listens
// there: its pid, `port` the port; else -1.
pid_t startListening(int &port, const std::string &log, const std::function<pid_t(int port)> &launch);

// Waits for one child, within a limit: its wait status, or -1.
int reap(pid_t pid, std::chrono::seconds limit);

// A wait status as a shell shows it: the exit status, or 128 + the signal.
int exitStatus(int wstatus);

// A copy of the built logcycle at `path`, inside the sandbox: a server's
// unprivileged user may not reach the build tree (a home or mktemp -d
// directory of mode 0700), and loggers that cannot start say nothing.
void copyProgram(const std::string &path);

// `program` under the sandbox's clock, as a command line's start.
std::string clockedLogcycle(const Sandbox &box, const std::string &program);

// Processes running `program`, as "pid state" each, and such lists joined
// for a message ("none" when empty).
std::vector<std::string> running(const std::string &program);
std::string joined(const std::vector<std::string> &items);

// lighttpd on 127.0.0.1:port serving the sandbox's www/, with the directives
// of the sandbox's snippet.conf. As root it runs its loggers as www-data, who
// is given the log directory.
std::string lighttpdConfig(const Sandbox &box, int port);

// h2o on 127.0.0.1:port serving the sandbox's www/: the snippet's keys
// follow the server's own, as h2o has no include.
std::string h2oConfig(const Sandbox &box, const std::string &snippet, int port);

// h2load's count of requests that got a response.
long long succeeded(const std::string &output);

// h2load runs, each with its report in a file of its own.
class Loads {
public:
    explicit Loads(const Sandbox &box) : box_(box) {}
    ~Loads() { killAll(); }
    Loads(const Loads &) = delete;
    Loads &operator=(const Loads &) = delete;

    // `perSecond` > 0: at that rate, spread over the clients; else flat out.
    pid_t start(const std::string &url, long long requests, long long perSecond = 0);
    // Waits for the run to end: the requests that got a response.
    long long finish(pid_t pid);
    // Ends and reaps the runs that have not finished.
    void killAll();

private:
    const Sandbox &box_;
    std::vector<pid_t> pids_; // -1 once reaped
};

// The sandbox's logs whose names start with `prefix`, in any directory.
Files logFiles(const Sandbox &box, const std::string &prefix);
long long lineCount(const Files &files);
// The last lines of the sandbox's error logs, for a failure's message: a
// server that dropped lines may say so there.
std::string errorLogTail(const Sandbox &box);
long long accessLines(const Sandbox &box);
// Until the access logs hold that many lines; if they never do, says which
// loggers running `program` there were.
void waitForAccessLines(const Sandbox &box, long long lines, const std::string &program);

// A combined-format access line for one of h2load's requests for /index.html.
extern const std::regex AccessLine;

// Every line of `files` that is not a whole match of `line`, an unterminated
// last line included, as "file: line".
std::vector<std::string> strayLines(const Files &files, const std::regex &line);

} // namespace harness
