// SPDX-License-Identifier: BSD-2-Clause
// A syslog socket of the test's own: /dev/log in the child's mount namespace
// (a tmpfs over /dev with the nodes it needs bound back) leads to it, never
// to the machine's syslog.
#pragma once

#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace harness {

// The commands it runs leave the fake clock out: theirs would look for its
// shared memory in /dev/shm while /dev is covered.
inline const char *const DevLog = R"(set -e
d=$1; shift
preload=$LD_PRELOAD; unset LD_PRELOAD
mkdir -p "$d/devcopy"
mount --rbind /dev "$d/devcopy"
mount -t tmpfs -o mode=0755 tmpfs /dev
for f in null zero full random urandom tty; do touch /dev/$f; mount --bind "$d/devcopy/$f" /dev/$f; done
mkdir /dev/shm; mount --bind "$d/devcopy/shm" /dev/shm
ln -s "$d/sock" /dev/log
export LD_PRELOAD="$preload"
exec "$@")";

class Syslog {
public:
    explicit Syslog(const Sandbox &box) : path_(box.shortDir() + "/sock")
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            throw std::runtime_error(std::string("syslog socket: ") + strerror(errno));
        chmod(path_.c_str(), 0666);
    }
    ~Syslog() { close(fd_); }
    Syslog(const Syslog &) = delete;
    Syslog &operator=(const Syslog &) = delete;

    // What runs a command with the sandbox's socket as its /dev/log (root).
    static std::vector<std::string> inNamespace(const Sandbox &box)
    {
        return {"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c", DevLog, "sh", box.dir()};
    }

    // Runs the child with this socket as its /dev/log. The mounts need root:
    // another user is taken on after them, without the fake clock.
    static Options around(const Sandbox &box, Options options)
    {
        std::vector<std::string> wrapper = inNamespace(box);
        if (options.user >= 0) {
            std::string id = std::to_string(options.user);
            wrapper.insert(wrapper.end(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
            options.user = -1;
            options.fakeClock = false;
        }
        wrapper.insert(wrapper.end(), options.wrapper.begin(), options.wrapper.end());
        options.wrapper = wrapper;
        return options;
    }

    // The datagrams received so far.
    const std::vector<std::string> &received()
    {
        char text[4096];
        ssize_t n;
        while ((n = recv(fd_, text, sizeof text, MSG_DONTWAIT)) > 0)
            received_.emplace_back(text, static_cast<size_t>(n));
        return received_;
    }

    // Waits for `count` datagrams and checks each: daemon facility at the
    // given priority, ident logcycle with the pid (any for -1), the text.
    void expect(pid_t pid, const std::vector<std::pair<int, std::string>> &messages)
    {
        std::string id = pid < 0 ? "[0-9]+" : std::to_string(pid);
        bool arrived = waitUntil([&] { return received().size() >= messages.size(); });
        ASSERT_TRUE(arrived) << "only " << received_.size() << " of " << messages.size() << " messages";
        ASSERT_EQ(received_.size(), messages.size());
        for (size_t i = 0; i < messages.size(); i++) {
            std::regex form("<" + std::to_string(3 * 8 + messages[i].first) +
                            ">[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} logcycle\\[" + id + "\\]: (.*)");
            std::smatch m;
            ASSERT_TRUE(std::regex_match(received_[i], m, form)) << received_[i];
            EXPECT_EQ(m[1].str(), messages[i].second);
        }
    }

    // Whether a datagram whose text ends with `text` arrives within `limit`.
    bool arrives(const std::string &text, std::chrono::milliseconds limit)
    {
        auto ends = [&](const std::string &d) {
            return d.size() >= text.size() && d.compare(d.size() - text.size(), text.size(), text) == 0;
        };
        return waitUntil([&] { return std::any_of(received().begin(), received().end(), ends); }, limit);
    }

    // Fills the socket's queue as a syslog daemon that stalled leaves it:
    // another datagram cannot be taken without waiting.
    bool fill()
    {
        int client = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int big = 64 << 20;
        setsockopt(client, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        bool full = connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        while (full && send(client, "x", 1, MSG_DONTWAIT) == 1) {
        }
        full = full && errno == EAGAIN;
        // The queue is full, not this sender's buffer: a fresh sender waits too.
        int other = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        full = full && connect(other, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
               send(other, "x", 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
        close(other);
        close(client);
        return full;
    }

    // Takes in what is queued without keeping it.
    void drain()
    {
        char text[4096];
        while (recv(fd_, text, sizeof text, MSG_DONTWAIT) > 0) {
        }
    }

private:
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> received_;
};

} // namespace harness
