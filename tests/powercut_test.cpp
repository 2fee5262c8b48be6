// SPDX-License-Identifier: BSD-2-Clause
// A power cut under a running logger: logs/ is a FUSE file system of the
// suite's own (powercut_fs.py) that loses, when told, every byte not synced.
// The logger and its children are frozen first, the power is cut, and what
// the disk kept is read from its backing directory.
#include "harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harness;

namespace {

constexpr const char *Python = "/usr/bin/python3";

// The file system over the sandbox's logs/, in this process's own mount
// namespace; stopped by its pid when it goes.
class Disk {
public:
    explicit Disk(const Sandbox &box)
        : mount_(box.logs()), backing_(box.dir() + "/disk"), control_(box.dir() + "/power")
    {
        if (access(Python, X_OK) != 0 || system((std::string(Python) + " -c 'import fusepy' 2>/dev/null").c_str()))
            failure_ = "python3-fusepy is not installed";
        else if (access("/dev/fuse", R_OK | W_OK) != 0)
            failure_ = std::string("/dev/fuse: ") + strerror(errno);
        else if (int refused = privateMounts())
            failure_ = std::string("no private mount namespace: ") + strerror(refused);
        if (!failure_.empty())
            return;
        mkdir(backing_.c_str(), 0755);
        mkfifo(control_.c_str(), 0600);
        std::string script = SOURCE_DIR "/tests/powercut_fs.py", err = box.dir() + "/disk.err";
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0)
                dup2(fd, 2);
            execl(Python, Python, script.c_str(), backing_.c_str(), mount_.c_str(), control_.c_str(), nullptr);
            _exit(127);
        }
        struct stat above = {};
        stat(box.dir().c_str(), &above);
        bool up = waitUntil([&] {
            struct stat st = {};
            return (stat(mount_.c_str(), &st) == 0 && st.st_dev != above.st_dev) || waitpid(pid_, nullptr, WNOHANG);
        });
        struct stat st = {};
        if (!up || stat(mount_.c_str(), &st) != 0 || st.st_dev == above.st_dev)
            failure_ = "the file system did not mount: " + readFile(err);
    }
    ~Disk()
    {
        umount2(mount_.c_str(), MNT_DETACH);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (!waitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5))) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
    }
    Disk(const Disk &) = delete;
    Disk &operator=(const Disk &) = delete;

    const std::string &failure() const { return failure_; }
    const std::string &backing() const { return backing_; }

    // Everything not synced is gone from the backing directory, and the
    // file system refuses every change after it.
    void cut()
    {
        int fd = open(control_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(write(fd, "cut\n", 4), 4);
        close(fd);
        ASSERT_TRUE(waitUntil([&] { return access((control_ + ".done").c_str(), F_OK) == 0; }));
    }

private:
    pid_t pid_ = -1;
    std::string mount_, backing_, control_, failure_;
};

// Every process below `pid`, children before their own.
std::vector<pid_t> descendants(pid_t pid)
{
    std::vector<pid_t> all;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; in >> child;) {
        all.push_back(child);
        std::vector<pid_t> more = descendants(child);
        all.insert(all.end(), more.begin(), more.end());
    }
    return all;
}

// "line NNNNNN ...\n": a number and enough to fill a few writes a second.
std::string line(int i)
{
    char text[64];
    snprintf(text, sizeof text, "line %06d %030d\n", i, 0);
    return text;
}

// The numbers of the whole lines in `text`, which must hold nothing else.
bool numbers(const std::string &text, std::set<int> &into, std::string &why, const std::string &name)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        int i = -1;
        if (end == std::string::npos || sscanf(text.c_str() + at, "line %d", &i) != 1 ||
            text.compare(at, end + 1 - at, line(i)) != 0) {
            why += name + ": not whole lines at byte " + std::to_string(at) + "\n";
            return false;
        }
        into.insert(i);
        at = end + 1;
    }
    return true;
}

std::string gunzip(const std::string &path, bool &whole)
{
    std::string text;
    FILE *p = popen(("gzip -dc '" + path + "' 2>/dev/null").c_str(), "r");
    char buf[65536];
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;)
        text.append(buf, n);
    whole = p && pclose(p) == 0;
    return text;
}

// What the disk kept: the lines of every file and every whole .gz. A .gz
// that does not decompress is allowed only beside its whole original: one
// being written when the power went, which must not have taken its place.
struct Kept {
    std::set<int> lines;
    int files = 0; // retired or current, holding at least a line
    std::string wrong;
};

Kept kept(const std::string &dir)
{
    Kept k;
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_type == DT_REG && e->d_name[0] != '.')
                names.insert(e->d_name);
        closedir(d);
    }
    for (const std::string &name : names) {
        std::string path = dir + "/" + name;
        std::set<int> got;
        if (name.ends_with(".gz")) {
            bool whole = false;
            std::string text = gunzip(path, whole);
            std::string original = name.substr(0, name.size() - 3);
            if (!whole) {
                if (!names.count(original))
                    k.wrong += name + ": does not decompress, and its original is gone\n";
                continue;
            }
            if (names.count(original)) {
                // Both whole: the same lines.
                std::set<int> raw;
                std::string why;
                numbers(readFile(dir + "/" + original), raw, why, original);
                std::set<int> packed;
                if (numbers(text, packed, k.wrong, name) && raw != packed && !raw.empty())
                    k.wrong += name + ": other lines than " + original + "\n";
                continue;
            }
            numbers(text, got, k.wrong, name);
        } else {
            numbers(readFile(path), got, k.wrong, name);
        }
        k.files += !got.empty();
        k.lines.insert(got.begin(), got.end());
    }
    return k;
}

struct Row {
    const char *name;
    std::vector<std::string> args;
    double runSeconds;
    // Lines that landed earlier than this before the cut must all be kept,
    // from the oldest kept on; negative: none need be.
    double safeAfter;
    int filesAtLeast; // whole files holding lines, after the cut
    bool losesAll;    // the cut shows: nothing written was ever synced
};

using harness::PrintTo;

class PowerCut : public testing::TestWithParam<Row> {};

TEST_P(PowerCut, KeepsWhatWasSynced)
{
    const Row &row = GetParam();
    Sandbox box;
    Disk disk(box);
    if (!disk.failure().empty())
        SKIP_OR_FAIL(disk.failure());
    Child child(box, {.args = row.args, .fakeClock = false});

    // Lines in batches every 20 ms, each batch read and written before the
    // next; the moment it was, for each line.
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> landed;
    auto start = Clock::now();
    for (int batch = 0; Clock::now() - start < std::chrono::duration<double>(row.runSeconds); batch++) {
        std::string data;
        for (int i = 0; i < 5; i++)
            data += line(static_cast<int>(landed.size()) + i);
        child.sendAndSettle(data);
        landed.insert(landed.end(), 5, Clock::now());
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20) * (batch + 1)); // the writer's pace
    }
    // The logger frozen, then the power cut: the file system refuses every
    // change after it, so a hand-off still running alters nothing. Its
    // children are frozen and ended too, by pid.
    kill(child.pid(), SIGSTOP);
    child.waitStopped();
    std::vector<pid_t> below = descendants(child.pid());
    for (pid_t pid : below)
        kill(pid, SIGSTOP);
    auto cut = Clock::now();
    disk.cut();
    for (pid_t pid : below)
        kill(pid, SIGKILL);
    kill(child.pid(), SIGKILL);
    child.wait();

    Kept k = kept(disk.backing());
    EXPECT_EQ(k.wrong, "");
    int sent = static_cast<int>(landed.size());
    if (row.losesAll) {
        EXPECT_TRUE(k.lines.empty()) << k.lines.size() << " of " << sent << " lines kept";
        return;
    }
    ASSERT_FALSE(k.lines.empty()) << "nothing kept of " << sent << " lines";
    int oldest = *k.lines.begin();
    std::string missing;
    int lost = 0;
    for (int i = oldest; i < sent; i++)
        if (!k.lines.count(i) && cut - landed[static_cast<size_t>(i)] > std::chrono::duration<double>(row.safeAfter)) {
            if (lost++ < 5)
                missing += " " + std::to_string(i);
        }
    EXPECT_EQ(lost, 0) << "lost lines that landed more than " << row.safeAfter << " s before the cut:" << missing;
    EXPECT_GE(k.files, row.filesAtLeast);
    int tail = 0;
    for (int i = sent - 1; i >= 0 && !k.lines.count(i); i--)
        tail++;
    RecordProperty("lines_sent", sent);
    RecordProperty("lines_lost_at_the_end", tail);
}

// A file is retired at most a second after its period or its size ended,
// and synced before it is handed off or an older one deleted: what landed
// 2 s before the cut is in a file retired more than a second before it.
// With --sync=1 the open file is synced a second after its first unsynced
// write: at most 2 s of it are lost.
const Row Rows[] = {
    {"RetiredSizedAndCompressedFilesWhole",
     {"--whole-lines", "--size=8k", "--keep=10", "--on-retire=gzip \"$1\"", "logs/%H%M%S", "1"},
     6,
     2,
     5,
     false},
    // Files retired while a command runs wait for it, on disk meanwhile.
    {"FilesRetiredBehindAHangingCommandWhole",
     {"--on-retire=sleep 60; gzip \"$1\"", "logs/%H%M%S", "1"},
     5,
     2,
     3,
     false},
    {"SyncOneLosesAtMostTwoSecondsOfTheOpenFile", {"--sync=1", "logs/%Y%m%d", "86400"}, 5, 2, 1, false},
    {"OpenFileNeverSyncedIsLost", {"logs/%Y%m%d", "86400"}, 3, -1, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Table, PowerCut, testing::ValuesIn(Rows), ByName());

} // namespace
