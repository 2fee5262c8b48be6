// SPDX-License-Identifier: BSD-2-Clause
// Benchmark producer and meter.
//
//   lcbench gen access BYTES OUT   realistic access-log lines, about BYTES long
//   lcbench gen records COUNT OUT  COUNT records of about 200 bytes
//   lcbench run MODE INPUT [--rate N] [--stdout FILE [--append]] [--pin A,B] [--delay S] [--watch DIR]
//               -- COMMAND ARGS...
//   lcbench strip FILE...          the files' lines without the time stamp that
//                                  s6-log, multilog (TAI64N) or svlogd -tt put
//                                  first, on standard output; fails on a line
//                                  without one
//
// `run` starts COMMAND with a pipe as its standard input, feeds INPUT into the
// pipe (bulk: 64 KiB writes; records: one write per line, flat out; steady:
// one write per line at N lines a second), closes it, and prints one JSON
// object with COMMAND's own wall time, user and system CPU, peak RSS and
// counts of read and write calls. --pin runs the producer on core A and
// COMMAND on core B, so that runs schedule alike. --delay waits S seconds
// before the first write, so that a slow start (under valgrind) finds no
// input piled up. --watch (records and steady modes) follows the files that
// COMMAND writes in DIR, one after another in name order, and adds
// the delay from each record's write to its presence in the file: its
// median, 99th percentile and maximum; and the writer's longest write and
// its time in writes over 1 ms (a full pipe holding it up).
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void die(const char *what)
{
    perror(what);
    exit(2);
}

double seconds(const timeval &tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleepFor(double wait)
{
    if (wait <= 0)
        return;
    timespec ts = {static_cast<time_t>(wait),
                   static_cast<long>((wait - static_cast<double>(static_cast<time_t>(wait))) * 1e9)};
    nanosleep(&ts, nullptr);
}

void writeAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            die("write");
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Deterministic pseudo-random numbers, so every run sees the same input.
struct Rng {
    unsigned long long state = 0x9E3779B97F4A7C15ULL;
    unsigned next(unsigned bound)
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<unsigned>(state % bound);
    }
};

void pin(int core)
{
    if (core < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// When each record of the input reached the files a command writes in a
// directory: woken by inotify at each write, it counts the lines that came,
// file after file in the order of their names (a rotating logger's are
// named by their time), the next taken once the one before is read out.
class Watcher {
public:
    Watcher(const char *dir, size_t records) : dir_(dir), arrived_(records, 0)
    {
        inotify_ = inotify_init1(IN_CLOEXEC);
        if (inotify_ < 0 || inotify_add_watch(inotify_, dir, IN_CREATE | IN_MODIFY) < 0)
            die(dir);
        thread_ = std::thread([this] { follow(); });
    }

    // Once the command has ended: what is in the file now is all there is.
    const std::vector<double> &finish()
    {
        done_ = true;
        thread_.join();
        return arrived_;
    }

private:
    void follow()
    {
        for (;;) {
            bool last = done_;
            pollfd pfd = {inotify_, POLLIN, 0};
            if (!last && poll(&pfd, 1, 100) > 0) {
                char events[4096];
                if (read(inotify_, events, sizeof events) < 0)
                    die("inotify");
            }
            double now = ::now();
            scan(now);
            if (last || seen_ == arrived_.size())
                return;
        }
    }

    // The first name after `name` in the directory, or "".
    std::string nextAfter(const std::string &name) const
    {
        std::string next;
        DIR *d = opendir(dir_);
        while (dirent *e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.' && e->d_name > name && (next.empty() || e->d_name < next))
                next = e->d_name;
        if (d)
            closedir(d);
        return next;
    }

    void scan(double now)
    {
        for (;;) {
            if (file_ < 0) {
                std::string first = nextAfter("");
                if (first.empty())
                    return;
                name_ = first;
                file_ = openat(AT_FDCWD, (std::string(dir_) + "/" + name_).c_str(), O_RDONLY);
                if (file_ < 0)
                    return;
            }
            // A later file only once this one is read out after it appeared:
            // the writer has moved on by then.
            std::string next = nextAfter(name_);
            char buf[1 << 16];
            ssize_t n;
            while ((n = pread(file_, buf, sizeof buf, offset_)) > 0) {
                offset_ += n;
                for (ssize_t i = 0; i < n; i++)
                    if (buf[i] == '\n' && seen_ < arrived_.size())
                        arrived_[seen_++] = now;
            }
            if (next.empty())
                return;
            close(file_);
            file_ = openat(AT_FDCWD, (std::string(dir_) + "/" + next).c_str(), O_RDONLY);
            name_ = next;
            offset_ = 0;
            if (file_ < 0)
                return;
        }
    }

    const char *dir_;
    std::vector<double> arrived_;
    int inotify_ = -1;
    int file_ = -1;
    std::string name_;
    off_t offset_ = 0;
    size_t seen_ = 0;
    std::atomic<bool> done_ = false;
    std::thread thread_;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

int generate(const char *kind, long long amount, const char *out)
{
    static const char *paths[] = {"/",
                                  "/index.html",
                                  "/images/logo.png",
                                  "/css/site.css",
                                  "/api/v1/items?page=",
                                  "/blog/2026/12/rotating-logs",
                                  "/favicon.ico",
                                  "/search?q=log+rotation&lang=en"};
    static const char *agents[] = {
        "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0 Safari/537.36",
        "curl/7.88.1", "Wget/1.21.3"};
    static const int statuses[] = {200, 200, 200, 304, 404, 200, 301, 500};
    FILE *f = fopen(out, "wb");
    if (!f)
        die(out);
    Rng rng;
    bool records = strcmp(kind, "records") == 0;
    long long written = 0;
    char line[512];
    for (long long n = 0; records ? n < amount : written < amount; n++) {
        // Drawn one by one: the order of a call's arguments is unspecified, and
        // the input must be the same with every compiler.
        unsigned field[11];
        const unsigned bounds[11] = {256, 256, 256, 24, 60, 60, 8, 1000, 8, 90000, 4};
        for (int k = 0; k < 11; k++)
            field[k] = rng.next(bounds[k]);
        int len =
            snprintf(line, sizeof line,
                     "10.%u.%u.%u - - [22/Dec/2026:%02u:%02u:%02u +0000] \"GET %s%u HTTP/1.1\" %d %u \"-\" \"%s\"",
                     field[0], field[1], field[2], field[3], field[4], field[5], paths[field[6]], field[7],
                     statuses[field[8]], field[9], agents[field[10]]);
        if (records) {
            // Pad or cut to 190..210 bytes so each record is about 200.
            int want = 190 + static_cast<int>(rng.next(21));
            while (len < want - 1)
                line[len++] = '-';
            len = want - 1;
        }
        line[len++] = '\n';
        fwrite(line, 1, static_cast<size_t>(len), f);
        written += len;
    }
    if (fclose(f) != 0)
        die(out);
    return 0;
}

int run(int argc, char **argv)
{
    if (argc < 4)
        return fprintf(stderr, "lcbench run: MODE INPUT [--rate N] [--stdout FILE] -- COMMAND...\n"), 2;
    std::string_view mode = argv[2];
    const char *input = argv[3];
    double rate = 0, delay = 0;
    const char *watchDir = nullptr;
    const char *stdoutPath = "/dev/null";
    int stdoutMode = O_TRUNC;
    int producerCore = -1, commandCore = -1;
    int i = 4;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        if (strcmp(argv[i], "--rate") == 0 && i + 1 < argc)
            rate = atof(argv[++i]);
        else if (strcmp(argv[i], "--stdout") == 0 && i + 1 < argc)
            stdoutPath = argv[++i];
        else if (strcmp(argv[i], "--append") == 0)
            stdoutMode = O_APPEND;
        else if (strcmp(argv[i], "--pin") == 0 && i + 1 < argc)
            sscanf(argv[++i], "%d,%d", &producerCore, &commandCore);
        else if (strcmp(argv[i], "--delay") == 0 && i + 1 < argc)
            delay = atof(argv[++i]);
        else if (strcmp(argv[i], "--watch") == 0 && i + 1 < argc)
            watchDir = argv[++i];
    }
    if (i + 1 >= argc)
        return fprintf(stderr, "lcbench run: no command\n"), 2;
    char **command = argv + i + 1;

    int in = open(input, O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0)
        die(input);
    size_t size = static_cast<size_t>(st.st_size);
    auto *data = static_cast<const char *>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, in, 0));
    if (data == MAP_FAILED)
        die("mmap");

    int out = open(stdoutPath, O_WRONLY | O_CREAT | stdoutMode, 0644);
    if (out < 0)
        die(stdoutPath);
    int fds[2];
    if (pipe(fds) != 0)
        die("pipe");
    prctl(PR_SET_TIMERSLACK, 1UL);

    double start = now();
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        pin(commandCore);
        dup2(fds[0], 0);
        dup2(out, 1);
        close(fds[0]);
        close(fds[1]);
        close(out);
        close(in);
        execvp(command[0], command);
        // The child must not run the parent's exit handlers or flush its buffers.
        perror(command[0]);
        _exit(127);
    }
    close(fds[0]);
    close(out);
    std::vector<double> sentAt;
    std::unique_ptr<Watcher> watcher;
    if (watchDir && mode != "bulk") {
        sentAt.reserve(static_cast<size_t>(std::count(data, data + size, '\n')));
        watcher = std::make_unique<Watcher>(watchDir, sentAt.capacity());
    }
    pin(producerCore);
    sleepFor(delay);

    long long writes = 0;
    double writeMaxMs = 0, writeStalledMs = 0;
    if (mode == "bulk") {
        for (size_t off = 0; off < size; off += 65536, writes++)
            writeAll(fds[1], data + off, size - off < 65536 ? size - off : 65536);
    } else if (mode == "records" || mode == "steady") {
        double interval = mode == "steady" && rate > 0 ? 1.0 / rate : 0;
        double due = now();
        for (size_t off = 0; off < size; writes++) {
            const char *end = static_cast<const char *>(memchr(data + off, '\n', size - off));
            size_t len = end ? static_cast<size_t>(end - (data + off)) + 1 : size - off;
            if (interval > 0) {
                due += interval;
                sleepFor(due - now());
            }
            if (watcher) {
                // The writer's own wait: a write the full pipe held up.
                double before = now();
                sentAt.push_back(before);
                writeAll(fds[1], data + off, len);
                double took = (now() - before) * 1000;
                writeMaxMs = std::max(writeMaxMs, took);
                if (took > 1)
                    writeStalledMs += took;
            } else {
                writeAll(fds[1], data + off, len);
            }
            off += len;
        }
    } else {
        return fprintf(stderr, "lcbench run: unknown mode\n"), 2;
    }
    close(fds[1]);

    // Read the ended command's call counts before reaping it.
    siginfo_t info;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0)
        die("waitid");
    long long reads = -1, writesByCommand = -1;
    if (FILE *io = fopen(("/proc/" + std::to_string(pid) + "/io").c_str(), "r")) {
        char key[64];
        long long value;
        while (fscanf(io, "%63s %lld", key, &value) == 2) {
            if (strcmp(key, "syscr:") == 0)
                reads = value;
            else if (strcmp(key, "syscw:") == 0)
                writesByCommand = value;
        }
        fclose(io);
    }
    // wait4's figures include the children the command reaped (--on-retire's
    // commands); /proc's utime and stime are the command's own.
    double ownUser = -1, ownSys = -1;
    if (FILE *stat = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
        char text[1024];
        size_t n = fread(text, 1, sizeof text - 1, stat);
        text[n] = '\0';
        fclose(stat);
        // Fields 14 and 15, counted after the parenthesised name.
        const char *p = strrchr(text, ')');
        unsigned long long utime = 0, stime = 0;
        if (p && sscanf(p + 2, "%*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu", &utime, &stime) == 2) {
            double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
            ownUser = static_cast<double>(utime) / tick;
            ownSys = static_cast<double>(stime) / tick;
        }
    }
    int status = 0;
    rusage ru = {};
    if (wait4(pid, &status, 0, &ru) < 0)
        die("wait4");
    double wall = now() - start;
    if (watcher) {
        const std::vector<double> &arrived = watcher->finish();
        std::vector<double> ms;
        for (size_t r = 0; r < sentAt.size() && r < arrived.size(); r++)
            if (arrived[r] > 0)
                ms.push_back((arrived[r] - sentAt[r]) * 1000);
        printf("{\"delay_records\": %zu, \"delay_p50_ms\": %.4f, \"delay_p99_ms\": %.4f, \"delay_max_ms\": %.4f, "
               "\"write_max_ms\": %.4f, \"write_stalled_ms\": %.4f, ",
               ms.size(), percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0), writeMaxMs, writeStalledMs);
    } else {
        printf("{");
    }
    printf("\"wall_s\": %.6f, \"user_s\": %.6f, \"sys_s\": %.6f, \"maxrss_kib\": %ld, "
           "\"status\": %d, \"writes\": %lld, \"bytes\": %zu, \"command_reads\": %lld, \"command_writes\": %lld, "
           "\"own_user_s\": %.2f, \"own_sys_s\": %.2f}\n",
           wall, seconds(ru.ru_utime), seconds(ru.ru_stime), ru.ru_maxrss,
           WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), writes, size, reads, writesByCommand,
           ownUser, ownSys);
    return 0;
}

} // namespace

// "@" and 24 hex digits (TAI64N), or svlogd's "YYYY-MM-DD_HH:MM:SS.xxxxx";
// either way 25 bytes and a blank.
bool stamped(const char *line, size_t len)
{
    if (len < 26 || line[25] != ' ')
        return false;
    if (line[0] == '@') {
        for (int i = 1; i <= 24; i++)
            if (!isxdigit(static_cast<unsigned char>(line[i])))
                return false;
        return true;
    }
    static const char shape[] = "dddd-dd-dd_dd:dd:dd.ddddd";
    for (int i = 0; i < 25; i++)
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
            return false;
    return true;
}

int strip(int argc, char **argv)
{
    static char buf[1 << 22];
    for (int i = 2; i < argc; i++) {
        int fd = open(argv[i], O_RDONLY);
        if (fd < 0)
            die(argv[i]);
        size_t have = 0;
        for (;;) {
            ssize_t n = read(fd, buf + have, sizeof buf - have);
            if (n < 0)
                die(argv[i]);
            have += static_cast<size_t>(n);
            size_t at = 0;
            while (const char *nl = static_cast<const char *>(memchr(buf + at, '\n', have - at))) {
                size_t len = static_cast<size_t>(nl - (buf + at)) + 1;
                if (!stamped(buf + at, len))
                    return fprintf(stderr, "lcbench strip: %s: a line without a time stamp\n", argv[i]), 1;
                fwrite(buf + at + 26, 1, len - 26, stdout);
                at += len;
            }
            memmove(buf, buf + at, have - at);
            have -= at;
            if (n == 0)
                break;
            if (have == sizeof buf)
                return fprintf(stderr, "lcbench strip: %s: a line longer than the buffer\n", argv[i]), 1;
        }
        if (have)
            return fprintf(stderr, "lcbench strip: %s: the last line has no end\n", argv[i]), 1;
        close(fd);
    }
    return fflush(stdout) == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    if (argc >= 5 && strcmp(argv[1], "gen") == 0)
        return generate(argv[2], atoll(argv[3]), argv[4]);
    if (argc >= 2 && strcmp(argv[1], "run") == 0)
        return run(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "strip") == 0)
        return strip(argc, argv);
    fprintf(stderr, "usage: lcbench gen access|records AMOUNT OUT | lcbench run MODE INPUT [--rate N] [--stdout FILE] "
                    "-- COMMAND... | lcbench strip FILE...\n");
    return 2;
}
