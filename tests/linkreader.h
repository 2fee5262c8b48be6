// SPDX-License-Identifier: BSD-2-Clause
// A reader that opens a --link name in a tight loop, as a tail -F would,
// counting the opens that found a regular file and the ones that did not.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harness {

class LinkReader {
public:
    explicit LinkReader(std::string link) : link_(std::move(link)), thread_([this] { run(); }) {}
    ~LinkReader() { stop(); }
    LinkReader(const LinkReader &) = delete;
    LinkReader &operator=(const LinkReader &) = delete;

    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    long opens() const { return opens_; }
    long misses() const { return misses_; }

private:
    void run()
    {
        while (!stop_) {
            int fd = open(link_.c_str(), O_RDONLY);
            struct stat st;
            if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
                opens_++;
            else
                misses_++;
            if (fd >= 0)
                close(fd);
        }
    }

    std::string link_;
    std::atomic<bool> stop_ = false;
    std::atomic<long> opens_ = 0, misses_ = 0;
    std::thread thread_;
};

} // namespace harness
