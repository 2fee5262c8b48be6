// SPDX-License-Identifier: BSD-2-Clause
// Real servers on loopback for the integration tests: a free port, a process
// started clean, what h2load counted.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace harness {

class Sandbox;

bool onPath(const std::string &program);

// Replaces every `from` in text; a fatal failure if there is none, so that an
// example that changes cannot slip through untested.
void replaceEvery(std::string &text, const std::string &from, const std::string &to);

void writeFile(const std::string &path, const std::string &text);

// A port on 127.0.0.1 that nothing listens on now.
int freePort();

bool accepting(int port);

// Starts argv with default signal dispositions and an empty mask, so the test
// process's own settings do not leak into what is measured; output to `log`.
pid_t start(const std::vector<std::string> &args, const std::string &log, bool ownGroup);

// Waits for one child, within a limit; -1 if it did not end in time.
int reap(pid_t pid, std::chrono::seconds limit);

// The command that runs the built logcycle under the sandbox's clock, from a
// copy inside the sandbox, which a server's unprivileged user can reach
// wherever the build tree lies.
std::string clockedLogcycle(const Sandbox &box);

// lighttpd on 127.0.0.1:port serving the sandbox's www/, with the directives
// of the sandbox's snippet.conf. As root it runs its loggers as www-data, who
// is given the log directory.
std::string lighttpdConfig(const Sandbox &box, int port);

// h2load's count of requests that got a response.
long long succeeded(const std::string &output);

} // namespace harness
