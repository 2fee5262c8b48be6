// SPDX-License-Identifier: BSD-2-Clause
// --retry, --buffer, --reopen and --syslog against real failures: a small
// filesystem really filled and freed (a tmpfs in this process's own mount
// namespace, gone with it), directories removed or made unwritable for a
// logcycle run as nobody, the current file deleted or renamed, and a syslog
// socket of the test's own over /dev/log in the child's mount namespace.
#include "harness.h"
#include "syslog.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace harness;

namespace {

using harness::PrintTo;

// count lines of `width` bytes (100 unless given), numbered from `from`, so
// that a line lost, doubled or out of order shows.
std::string lines(int from, int count, int width = 100)
{
    std::string text;
    for (int i = from; i < from + count; i++) {
        char line[160];
        snprintf(line, sizeof line, "line %06d %0*d\n", i, width - 13, 0);
        text += line;
    }
    return text;
}

// What lies in the write end of the child's standard input, unread.
int queued(Child &child)
{
    int n = -1;
    ioctl(child.input(), FIONREAD, &n);
    return n;
}

// A "Key: number" line of /proc/PID/<file> (io, status).
long long procFigure(pid_t pid, const char *file, const char *key)
{
    std::string text = readFile("/proc/" + std::to_string(pid) + "/" + file);
    size_t at = text.find(std::string(key) + ":");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + strlen(key) + 1));
}

void waitForErrors(Child &child, const std::string &text)
{
    bool seen = waitUntil([&] { return child.errors().find(text) != std::string::npos; });
    if (!seen)
        ADD_FAILURE() << "never said \"" << text << "\"; said:\n" << child.errors();
}

// Once the child has tried again (and failed): a write of its own since `writes`.
void waitForRetry(Child &child, long long writes)
{
    bool retried = waitUntil([&] { return procFigure(child.pid(), "io", "syscw") > writes; });
    if (!retried)
        ADD_FAILURE() << "never tried again";
}

// A tmpfs of `pages` pages with the sandbox's logs/ on it, all but `free`
// of them taken by a filler outside logs/; removing it frees the space.
class SmallDisk {
public:
    SmallDisk(const Sandbox &box, long pages, long free)
        : dir_(box.dir() + "/disk"), logs_(box.logs()), disk_(dir_, "size=" + std::to_string(pages * Page))
    {
        // Bound in the namespace the tmpfs made private.
        if (!disk_.failure().empty())
            throw std::runtime_error("small disk: " + disk_.failure());
        if (mkdir((dir_ + "/logs").c_str(), 0755) != 0 ||
            mount((dir_ + "/logs").c_str(), logs_.c_str(), nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error(std::string("small disk: ") + strerror(errno));
        std::ofstream(dir_ + "/filler", std::ios::binary)
            << std::string(static_cast<size_t>((pages - free) * Page), 'f');
    }
    ~SmallDisk() { umount2(logs_.c_str(), MNT_DETACH); }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    void release() const { unlink((dir_ + "/filler").c_str()); }
    // Frees `pages` pages of the filler's.
    void release(long pages) const
    {
        std::string filler = dir_ + "/filler";
        struct stat st;
        if (stat(filler.c_str(), &st) != 0 || truncate(filler.c_str(), st.st_size - pages * Page) != 0)
            ADD_FAILURE() << "could not free " << pages << " pages: " << strerror(errno);
    }

private:
    static inline const long Page = sysconf(_SC_PAGESIZE);
    std::string dir_;
    std::string logs_;
    Tmpfs disk_;
};

// logcycle as nobody, from a copy nobody can reach wherever the build lies.
Options asNobody(const Sandbox &box, std::vector<std::string> args)
{
    std::string copy = box.dir() + "/logcycle";
    std::ofstream(copy, std::ios::binary) << readFile(fromEnv("LOGCYCLE"));
    chmod(copy.c_str(), 0755);
    chmod(box.dir().c_str(), 0711);
    return {.args = std::move(args), .program = copy, .user = 65534};
}

void makeDir(const Sandbox &box, const char *relative, mode_t mode = 0755)
{
    std::string path = box.logs() + "/" + relative;
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path << ": " << strerror(errno);
    chmod(path.c_str(), mode); // past the umask
}

void removeTree(const Sandbox &box, const char *relative)
{
    ASSERT_EQ(system(("rm -r " + shellWord(box.logs() + "/" + relative)).c_str()), 0);
}

void changeMode(const Sandbox &box, const char *relative, mode_t mode)
{
    ASSERT_EQ(chmod((box.logs() + "/" + relative).c_str(), mode), 0);
}

const std::string Holding = "; holding input and retrying\n";

// "NAME: written again; held N bytes for S s"
std::string recovery(const std::string &name, const std::string &bytes = "[0-9]+")
{
    return name + ": written again; held " + bytes + " bytes for [0-9]+\\.[0-9] s";
}

std::regex recovered(const std::string &name, const std::string &bytes = "[0-9]+")
{
    return std::regex("logcycle: " + recovery(name, bytes) + "\n");
}

// ---------------------------------------------------------------------------
// A full disk: lines sent while it is full and after it is freed are all
// stored, once, in order; the cut rules apply to held bytes as to others.

struct FullCase {
    const char *name;
    std::vector<std::string> args;
    bool nextSecond;                                     // the clock moves on before the second batch, while full
    std::vector<std::pair<std::string, long long>> cuts; // the bytes sent, in order, in these files (-1: the rest)
    long long storedWhileFull;                           // what fitted
    std::string failed;                                  // the file named when it fills
    std::string recovered;                               // and when it is written again
    std::string handed = {};                             // what --on-retire's command found in each file it was given
};

class FullDisk : public testing::TestWithParam<FullCase> {};

TEST_P(FullDisk, EveryLineStoredOnceInOrder)
{
    const FullCase &c = GetParam();
    Sandbox box;
    // --on-retire's journal takes a page of its own beside the logs.
    SmallDisk disk(box, 16, c.handed.empty() ? 1 : 2);
    Child child(box, {.args = c.args});

    // 6,000 bytes where one 4 KiB page is left: the write stops at the page,
    // mid-line.
    std::string sent = lines(0, 60);
    child.send(sent);
    waitForErrors(child, Holding);
    ASSERT_TRUE(waitUntil([&] { return queued(child) == 0; }));
    EXPECT_EQ(box.totalSize(), c.storedWhileFull);
    if (c.nextSecond)
        box.setClock(T0 + 1);
    std::string more = lines(60, 20);
    child.send(more);
    ASSERT_TRUE(waitUntil([&] { return queued(child) == 0; })) << "not read while holding";
    sent += more;

    disk.release();
    child.waitLanded(static_cast<long long>(sent.size()));
    std::string after = lines(80, 20);
    child.sendAndLand(after);
    sent += after;
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);

    Files expected;
    size_t at = 0;
    for (const auto &[name, length] : c.cuts) {
        size_t n = length < 0 ? sent.size() - at : static_cast<size_t>(length);
        expected[name] = sent.substr(at, n);
        at += n;
    }
    EXPECT_EQ(box.files(), expected);
    if (!c.handed.empty()) {
        EXPECT_EQ(readFile(box.dir() + "/handed"), c.handed);
    }
    std::string failure = "logcycle: cannot write " + c.failed + ": No space left on device" + Holding;
    ASSERT_EQ(r.err.substr(0, failure.size()), failure);
    EXPECT_TRUE(std::regex_match(r.err.substr(failure.size()), recovered(c.recovered))) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FullDisk,
    testing::Values(FullCase{"one file", {"--retry", "logs/x", "60"}, false, {{"x", -1}}, 4096, "logs/x", "logs/x"},
                    // One whole line per write, as servers write: the line the full disk
                    // cut ends in its file, the rest goes to the file open then.
                    FullCase{"the line a short write cut ends in its file, held bytes go to the file open then",
                             {"--retry", "logs/%H%M%S", "1"},
                             true,
                             {{"120000", 4100}, {"120001", -1}},
                             4096,
                             "logs/120000",
                             "logs/120001"},
                    FullCase{"whole lines across a rotation while held",
                             {"--retry", "--whole-lines", "logs/%H%M%S", "1"},
                             true,
                             {{"120000", 4100}, {"120001", -1}},
                             4096,
                             "logs/120000",
                             "logs/120001"},
                    FullCase{"a file handed to --on-retire once the line it owes is stored",
                             {"--retry", "--whole-lines", "--on-retire=wc -c < \"$1\" >> handed", "logs/%H%M%S", "1"},
                             true,
                             {{"120000", 4100}, {"120001", -1}},
                             4096,
                             "logs/120000",
                             "logs/120001",
                             "4100\n"},
                    FullCase{"size cut exact in held bytes",
                             {"--retry", "--size=1000", "logs/x", "60"},
                             false,
                             {{"x", 1000},
                              {"x.1", 1000},
                              {"x.2", 1000},
                              {"x.3", 1000},
                              {"x.4", 1000},
                              {"x.5", 1000},
                              {"x.6", 1000},
                              {"x.7", 1000},
                              {"x.8", 1000},
                              {"x.9", -1}},
                             1000,
                             "logs/x.1",
                             "logs/x.7"}),
    ByName());

// The buffer full: reading stops, so the writer blocks; nothing read is lost
// and the memory held stays within the buffer and a constant.
TEST(Buffer, FullStopsReadingAndKeepsWhatItRead)
{
    constexpr long long Buffer = 1 << 20;
    Sandbox box;
    SmallDisk disk(box, 1024, 17);
    // The pipe kept at its usual 64 KiB: what it holds is counted below.
    Child child(box, {.args = {"--retry", "--buffer=1M", "--pipe-size=64k", "logs/x", "86400"}});
    std::string sent = lines(0, 40000);
    child.sendAndLand(std::string_view(sent).substr(0, 65536)); // one read: the loop's buffer touched
    long long baseline = procFigure(child.pid(), "status", "VmHWM");

    // Written without blocking, for as long as the pipe takes it, until the
    // child has stopped reading: the pipe is full and what it holds fills
    // its buffer (a full pipe alone may only mean a child slow to read).
    fcntl(child.input(), F_SETFL, fcntl(child.input(), F_GETFL) | O_NONBLOCK);
    size_t at = 65536;
    auto held = [&] { return static_cast<long long>(at) - queued(child) - box.totalSize(); };
    bool blocked = waitUntil([&] {
        ssize_t n = write(child.input(), sent.data() + at, sent.size() - at);
        bool full = n < 0 && errno == EAGAIN;
        if (n > 0)
            at += static_cast<size_t>(n);
        return full && queued(child) == 65536 && held() > Buffer - 65536;
    });
    child.waitInCall(SYS_ppoll);
    ASSERT_TRUE(blocked) << "the writer was never held up";
    EXPECT_NE(child.errors().find(Holding), std::string::npos);

    // Across a try that fails, nothing more is taken from the pipe.
    waitForRetry(child, procFigure(child.pid(), "io", "syscw"));
    EXPECT_EQ(queued(child), 65536);
    EXPECT_LE(held(), Buffer);
    long long grown = (procFigure(child.pid(), "status", "VmHWM") - baseline) * 1024;
    // AddressSanitizer adds a shadow of an eighth and redzones to what is held.
    long long constant = getenv("LOGCYCLE_SANITIZED") ? 1024 * 1024 : 256 * 1024;
    EXPECT_LE(grown, Buffer + constant) << "peak memory grew by " << grown << " bytes";

    disk.release();
    fcntl(child.input(), F_SETFL, fcntl(child.input(), F_GETFL) & ~O_NONBLOCK);
    child.send(std::string_view(sent).substr(at));
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(box.files(), (Files{{"x", sent}}));
}

// --buffer=N holds N bytes: a read while holding takes no more than the
// room left, and the rest waits in the pipe.
TEST(Buffer, HoldsUpToN)
{
    Sandbox box;
    SmallDisk disk(box, 16, 1);
    Child child(box, {.args = {"--retry", "--buffer=1k", "logs/x", "60"}});
    std::string sent = lines(0, 42); // 4,096 bytes fit, 104 are held
    child.send(sent);
    waitForErrors(child, Holding);
    ASSERT_TRUE(waitUntil([&] { return queued(child) == 0; }));
    std::string more = lines(42, 20);
    child.send(more);
    sent += more;
    bool full = waitUntil([&] { return queued(child) == 2000 - (1024 - 104); });
    EXPECT_TRUE(full) << queued(child) << " bytes left in the pipe";
    child.waitInCall(SYS_ppoll);
    EXPECT_EQ(queued(child), 2000 - (1024 - 104));
    disk.release();
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(box.files(), (Files{{"x", sent}}));
}

// A try that stores only part of what is held while more input comes: the
// buffer makes room by moving what is left to its front, in order; input
// that comes between the space coming back and the next try goes behind
// what is held, no line spliced into it.
TEST(Buffer, APartialTryAndMoreInputKeepTheOrder)
{
    Sandbox box;
    SmallDisk disk(box, 32, 1);
    Child child(box, {.args = {"--retry", "--buffer=64k", "logs/x", "60"}});
    std::string sent = lines(0, 340); // 4,096 bytes fit, 29,904 are held
    child.send(sent);
    waitForErrors(child, Holding);
    ASSERT_TRUE(waitUntil([&] { return queued(child) == 0; }));
    std::string more = lines(340, 300);
    child.send(more);
    sent += more;
    ASSERT_TRUE(waitUntil([&] { return queued(child) == 0; }));
    disk.release(5);
    ASSERT_TRUE(waitUntil([&] { return box.totalSize() == 6 * 4096; })) << box.totalSize();
    more = lines(640, 250);
    child.send(more);
    sent += more;
    ASSERT_TRUE(waitUntil([&] { return queued(child) == 0; })) << "not taken in";
    disk.release();
    more = lines(890, 10);
    child.send(more);
    sent += more;
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(box.files(), (Files{{"x", sent}}));
}

// A rotation that falls due while the disk is full happens at the try that
// can write: one new file for the outage, not one a try, and the retired
// file handed on once.
TEST(FullDisk, AnOutageMakesOneNewFileNotOneATry)
{
    Sandbox box;
    SmallDisk disk(box, 16, 2); // a page for --on-retire's journal
    box.setClock(T0);
    Child child(box, {.args = {"--retry", "--on-retire=echo \"$1\" >> handed", "logs/%H%M%S", "1"}});
    std::string first = lines(0, 64, 64);
    child.sendAndLand(first);
    std::string held = lines(64, 1, 64);
    child.send(held);
    waitForErrors(child, Holding);
    for (long long t : {T0 + 1, T0 + 2}) {
        box.setClock(t);
        std::string line = lines(static_cast<int>(t - T0 + 64), 1, 64);
        child.send(line);
        held += line;
        ASSERT_TRUE(waitUntil([&] { return queued(child) == 0; }));
        waitForRetry(child, procFigure(child.pid(), "io", "syscw"));
    }
    disk.release();
    child.waitLanded(static_cast<long long>(first.size() + held.size()));
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(box.files(), (Files{{"120000", first}, {"120002", held}}));
    EXPECT_EQ(readFile(box.dir() + "/handed"), "logs/120000\n");
}

ino_t inode(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A write to logs/x held at a full disk and tried again, the file at `path`
// still `kept` then; then the disk freed, the two bytes stored, the end.
void outlasts(Child &child, const SmallDisk &disk, const std::string &path, ino_t kept)
{
    waitForErrors(child, "cannot write logs/x: No space left on device" + Holding);
    waitForRetry(child, procFigure(child.pid(), "io", "syscw"));
    EXPECT_EQ(inode(path), kept) << "removed";
    disk.release();
    child.waitLanded(2);
    child.closeInput();
    EXPECT_EQ(child.wait().status, 3);
}

// Only a file the failing open itself made is taken back: an empty log made
// before the start stays as it was, the same file with its own mode.
TEST(FullDisk, AnEmptyLogMadeBeforeIsLeft)
{
    Sandbox box;
    SmallDisk disk(box, 16, 0);
    box.put("x", "");
    std::string x = box.logs() + "/x";
    ASSERT_EQ(chmod(x.c_str(), 0600), 0);
    ino_t made = inode(x);
    Child child(box, {.args = {"--retry", "logs/x", "60"}});
    child.send("a\n");
    outlasts(child, disk, x, made);
    struct stat st;
    ASSERT_EQ(stat(x.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, made);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_EQ(box.files(), (Files{{"x", "a\n"}}));
}

// A FIFO as the log, its reader gone before the first write: held, and the
// FIFO left for the next reader, which then gets what was held.
TEST(FullDisk, AFifoIsLeft)
{
    Sandbox box;
    std::string x = box.logs() + "/x";
    ASSERT_EQ(mkfifo(x.c_str(), 0600), 0);
    ino_t made = inode(x);
    int reader = open(x.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Child child(box, {.args = {"--retry", "logs/x", "60"}, .env = {"FAULT_STOP_WRITE=1"}, .preload = FAULTSHIM});
    child.send("a\n");
    child.waitStopped();
    close(reader);
    kill(child.pid(), SIGCONT);
    waitForErrors(child, "cannot write logs/x: Broken pipe" + Holding);
    waitForRetry(child, procFigure(child.pid(), "io", "syscw"));
    EXPECT_EQ(inode(x), made) << "the FIFO was removed";
    reader = open(x.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string got;
    EXPECT_TRUE(waitUntil([&] {
        char buf[16];
        ssize_t n = read(reader, buf, sizeof buf);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
        return got == "a\n";
    })) << got;
    child.closeInput();
    EXPECT_EQ(child.wait().status, 3);
    close(reader);
}

// The file the failing open made has been opened by another instance
// since, whose write fails too: it is no longer this one's to take back,
// as the other writes on into it once there is room.
TEST(FullDisk, AFileAnotherInstanceOpenedIsLeft)
{
    Sandbox box;
    SmallDisk disk(box, 16, 0);
    std::string x = box.logs() + "/x";
    Child maker(box, {.args = {"--retry", "logs/x", "60"}, .env = {"FAULT_STOP_WRITE=1"}, .preload = FAULTSHIM});
    maker.send("a\n");
    maker.waitStopped(); // x made, its first write to come
    ino_t made = inode(x);
    Child other(box, {.args = {"--retry", "logs/x", "60"}});
    other.send("b\n");
    waitForErrors(other, "cannot write logs/x: No space left on device" + Holding);
    kill(maker.pid(), SIGCONT);
    waitForErrors(maker, "cannot write logs/x: No space left on device" + Holding);
    waitForRetry(maker, procFigure(maker.pid(), "io", "syscw"));
    EXPECT_EQ(inode(x), made) << "removed";
    disk.release();
    maker.waitLanded(4);
    other.waitLanded(4);
    maker.closeInput();
    other.closeInput();
    EXPECT_EQ(maker.wait().status, 3);
    EXPECT_EQ(other.wait().status, 3);
    Files files = box.files();
    EXPECT_TRUE(files == (Files{{"x", "a\nb\n"}}) || files == (Files{{"x", "b\na\n"}})) << files.size();
}

// The name no longer leads to the file the open made (renamed away, and
// another file made under it, between the open and the failed write): that
// other file is left, and the held input goes on into the file opened.
TEST(FullDisk, ANameLeadingElsewhereIsLeft)
{
    Sandbox box;
    SmallDisk disk(box, 16, 0);
    std::string x = box.logs() + "/x";
    Child child(box, {.args = {"--retry", "logs/x", "60"}, .env = {"FAULT_STOP_WRITE=1"}, .preload = FAULTSHIM});
    child.send("a\n");
    child.waitStopped();
    ASSERT_EQ(rename(x.c_str(), (box.logs() + "/moved").c_str()), 0);
    box.put("x", "");
    ino_t other = inode(x);
    kill(child.pid(), SIGCONT);
    outlasts(child, disk, x, other);
    EXPECT_EQ(box.files(), (Files{{"moved", "a\n"}, {"x", ""}}));
}

// The same with a symbolic link put at the name, to the very file opened:
// the link is another's, and is left.
TEST(FullDisk, ALinkAtTheNameIsLeft)
{
    Sandbox box;
    SmallDisk disk(box, 16, 0);
    std::string x = box.logs() + "/x";
    Child child(box, {.args = {"--retry", "logs/x", "60"}, .env = {"FAULT_STOP_WRITE=1"}, .preload = FAULTSHIM});
    child.send("a\n");
    child.waitStopped();
    ASSERT_EQ(rename(x.c_str(), (box.logs() + "/moved").c_str()), 0);
    ASSERT_EQ(symlink("moved", x.c_str()), 0);
    ino_t link = inode(x);
    kill(child.pid(), SIGCONT);
    outlasts(child, disk, x, link);
    EXPECT_EQ(linkTarget(x), "moved");
    EXPECT_EQ(box.files(), (Files{{"moved", "a\n"}}));
}

// Stopped for ten minutes (SIGSTOP, a debugger): one try when it goes on,
// and the schedule from then, not a burst of the tries it missed. Here the
// fake clock is the monotonic one as well, so each second it is moved on
// brings what is due then and nothing else; a line sent after each move
// wakes the wait at once, and once it is read and waited for again, the
// try, or the burst, is over.
struct StopCase {
    const char *name;
    std::vector<int> before; // the waits between tries, from the failure to the stop
    std::vector<int> after;  // and from the try after it
};

// `seconds` waits of a second each, then `then`.
std::vector<int> quick(int seconds, const std::vector<int> &then)
{
    std::vector<int> waits(static_cast<size_t>(seconds), 1);
    waits.insert(waits.end(), then.begin(), then.end());
    return waits;
}

class Stop : public testing::TestWithParam<StopCase> {};

TEST_P(Stop, OneTryThenTheScheduleFromThen)
{
    const StopCase &c = GetParam();
    Sandbox box;
    SmallDisk disk(box, 16, 1);
    Child child(box, {.args = {"--retry", "logs/x", "86400"}, .env = {"FAKETIME_DONT_FAKE_MONOTONIC=0"}});
    std::string sent = lines(0, 60);
    child.send(sent);
    waitForErrors(child, Holding);
    long long t = T0;
    // Tries made at `at`, the clock moved there.
    auto triesAt = [&](long long at) {
        long long writes = procFigure(child.pid(), "io", "syscw");
        box.setClock(at);
        std::string line = lines(static_cast<int>(at - T0), 1, 20);
        child.sendAndSettle(line);
        sent += line;
        return procFigure(child.pid(), "io", "syscw") - writes;
    };
    // A try at the end of each wait, none in between: a digit a second, the
    // tries made in it (9 for more).
    auto follow = [&](const std::vector<int> &waits) {
        std::string expected, made;
        for (int wait : waits) {
            expected += std::string(static_cast<size_t>(wait - 1), '0') + "1";
            for (int s = 0; s < wait; s++)
                made += static_cast<char>('0' + std::min(triesAt(++t), 9LL));
        }
        EXPECT_EQ(made, expected);
    };
    follow(c.before);
    child.waitInCall(SYS_ppoll);
    kill(child.pid(), SIGSTOP);
    child.waitStopped();
    t += 600;
    box.setClock(t);
    // Counted from the stop: the wait it was stopped in may end on its own
    // before the line comes, on a machine busy enough.
    long long stopped = procFigure(child.pid(), "io", "syscw");
    kill(child.pid(), SIGCONT);
    std::string line = lines(static_cast<int>(t - T0), 1, 20);
    child.sendAndSettle(line);
    sent += line;
    EXPECT_EQ(procFigure(child.pid(), "io", "syscw") - stopped, 1);
    follow(c.after);

    disk.release();
    box.setClock(t + 30);
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(box.files(), (Files{{"x", sent}}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Stop,
    testing::Values(StopCase{"stopped after the failure: the quick tries, then doubling", {}, quick(59, {2, 4})},
                    StopCase{"stopped among the 30 s tries", quick(60, {2, 4, 8, 16, 30}), {30, 30}}),
    ByName());

// The end of input while holding: it goes on trying, then ends with status 3.
TEST(EndOfInput, WhileHoldingWaitsUntilEverythingIsStored)
{
    Sandbox box;
    SmallDisk disk(box, 16, 1);
    Child child(box, {.args = {"--retry", "logs/x", "60"}});
    std::string sent = lines(0, 60);
    child.send(sent);
    child.closeInput();
    waitForErrors(child, Holding);
    child.waitInCall(SYS_ppoll);
    waitForRetry(child, procFigure(child.pid(), "io", "syscw"));
    EXPECT_EQ(box.totalSize(), 4096);
    disk.release();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(box.files(), (Files{{"x", sent}}));
    EXPECT_TRUE(std::regex_match(r.err, std::regex("logcycle: cannot write logs/x: No space left on device" + Holding +
                                                   "logcycle: logs/x: written again; held 1904 bytes for [0-9.]+ s\n")))
        << r.err;
}

// A buffer larger than the address space allows: what can be had is held,
// told once with its size, and every line is stored once the disk takes
// writes again; never the end a failure without --retry would be. The
// sanitizer build's test preset leaves it out: its shadow memory does not
// fit under such a limit.
TEST(MemoryLimit, ABufferThatCannotBeHadHoldsWhatCan)
{
    Sandbox box;
    SmallDisk disk(box, 1024, 1);
    Child child(box, {.args = {"--retry", "--buffer=64M", "logs/x", "60"},
                      .wrapper = {"/bin/sh", "-c", "ulimit -v 40000; exec \"$0\" \"$@\""}});
    std::string sent = lines(0, 10000);
    child.send(sent);
    child.closeInput();
    waitForErrors(child, "could be had\n");
    child.waitInCall(SYS_ppoll);
    waitForRetry(child, procFigure(child.pid(), "io", "syscw"));
    disk.release();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(box.files() == (Files{{"x", sent}})) << "every line once, in order";
    std::smatch got;
    ASSERT_TRUE(std::regex_match(r.err, got,
                                 std::regex("logcycle: cannot write logs/x: No space left on device" + Holding +
                                            "logcycle: --buffer: only ([0-9]+) bytes could be had\n"
                                            "logcycle: logs/x: written again; held [0-9]+ bytes for [0-9.]+ s\n")))
        << r.err;
    long long had = std::stoll(got[1]);
    EXPECT_LT(had, 64LL << 20);
    EXPECT_GE(had, static_cast<long long>(sent.size()));
}

// The end of input while nothing can be stored: tried every second for 30 s
// at most (a stop under a service manager ends before it kills), then what
// is held is told, counted and dropped, and the end is the failure's. The
// monotonic clock follows the sandbox's here, moved 5 s at a time, each
// time until the try it brings (when the end of input is read among those
// steps is libfaketime's: held 30 to 60 s, but never for good).
TEST(EndOfInput, WhileNothingCanBeStoredDropsWhatIsHeldAfter30s)
{
    Sandbox box;
    SmallDisk disk(box, 16, 1);
    Child child(box,
                {.args = {"--retry", "--stats=stats.prom", "logs/x", "60"}, .env = {"FAKETIME_DONT_FAKE_MONOTONIC=0"}});
    std::string sent = lines(0, 60);
    child.send(sent);
    child.closeInput();
    waitForErrors(child, Holding);
    std::string stat = "/proc/" + std::to_string(child.pid()) + "/stat";
    auto ended = [&] {
        std::string text = readFile(stat);
        size_t paren = text.rfind(')');
        return paren == std::string::npos || text.compare(paren + 1, 3, " Z ") == 0;
    };
    for (long long t = T0 + 5; t <= T0 + 60 && !ended(); t += 5) {
        long long writes = procFigure(child.pid(), "io", "syscw");
        box.setClock(t);
        // A wait of a second on the monotonic clock ends once the clock has moved.
        waitUntil([&] { return ended() || procFigure(child.pid(), "io", "syscw") > writes; },
                  std::chrono::milliseconds(1500));
    }
    EXPECT_EQ(box.totalSize(), 4096);
    Result r = child.wait();
    EXPECT_EQ(r.status, 5);
    std::regex told(
        "logcycle: cannot write logs/x: No space left on device; holding input and retrying\n"
        "logcycle: input ended and nothing could be stored for 30 s: 1904 bytes held for ([3-5][0-9]|60)\\.0 s "
        "are dropped\n");
    EXPECT_TRUE(std::regex_match(r.err, told)) << r.err;
    std::string stats = readFile(box.dir() + "/stats.prom");
    EXPECT_NE(stats.find("logcycle_dropped_bytes_total{template=\"logs/x\"} 1904\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find("logcycle_held_bytes{template=\"logs/x\"} 0\n"), std::string::npos) << stats;
}

// A read that fails while holding: what is held is stored first, then it
// ends with status 4.
TEST(ReadFailure, WhileHoldingStoresWhatIsHeldFirst)
{
    Sandbox box;
    SmallDisk disk(box, 16, 1);
    Child child(box, {.args = {"--retry", "logs/x", "60"}, .env = {"FAULT_READ_FAIL=2:5"}, .preload = FAULTSHIM});
    std::string sent = lines(0, 60);
    child.send(sent);
    waitForErrors(child, Holding);
    child.send("unread\n"); // the second read fails with EIO once this waits
    waitForRetry(child, procFigure(child.pid(), "io", "syscw"));
    disk.release();
    Result r = child.wait();
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(box.files(), (Files{{"x", sent}}));
    EXPECT_EQ(child.drainInput(), "unread\n");
}

// SIGUSR1 while holding: status 0 at once, in the wait for input or, with
// the buffer full, in the wait for the next try; what is held is lost, and
// what is still in the pipe stays there.
struct SignalCase {
    const char *name;
    std::vector<std::string> args;
    std::string unread; // sent after the failure, left in the pipe
};

class Signal : public testing::TestWithParam<SignalCase> {};

TEST_P(Signal, WhileHoldingEndsAtOnceAndLosesWhatIsHeld)
{
    const SignalCase &c = GetParam();
    Sandbox box;
    SmallDisk disk(box, 16, 1);
    Child child(box, {.args = c.args});
    child.waitHandlerInstalled();
    std::string sent = lines(0, 60);
    child.send(sent);
    waitForErrors(child, Holding);
    child.send(c.unread);
    child.waitInCall(SYS_ppoll);
    kill(child.pid(), SIGUSR1);
    Result r = child.wait(std::chrono::seconds(5));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.files(), (Files{{"x", sent.substr(0, 4096)}}));
    EXPECT_EQ(child.drainInput(), c.unread);
    EXPECT_EQ(r.err, "logcycle: cannot write logs/x: No space left on device" + Holding +
                         "logcycle: 1904 bytes held are lost\n");
}

INSTANTIATE_TEST_SUITE_P(Table, Signal,
                         testing::Values(SignalCase{"waiting for input", {"--retry", "logs/x", "60"}, ""},
                                         SignalCase{"buffer full, waiting for the next try",
                                                    {"--retry", "--buffer=1k", "logs/x", "60"},
                                                    "unread\n"}),
                         ByName());

// ---------------------------------------------------------------------------
// Directories that go missing or unwritable, and come back: what is sent
// meanwhile is held and lands once they are back.

struct TroubleCase {
    const char *name;
    std::vector<std::string> args;
    bool nobody;
    void (*prepare)(const Sandbox &);
    void (*fault)(const Sandbox &);
    void (*mend)(const Sandbox &);
    std::string said; // before the recovery line
    std::string recovered;
    Files expected;
};

class Directories : public testing::TestWithParam<TroubleCase> {};

TEST_P(Directories, HeldUntilTheyAreBack)
{
    const TroubleCase &c = GetParam();
    Sandbox box;
    c.prepare(box);
    Child child(box, c.nobody ? asNobody(box, c.args) : Options{.args = c.args});
    child.sendAndLand("a\n");
    c.fault(box);
    box.setClock(T0 + 1); // a new file is due, or --reopen looks
    child.send("b\n");
    waitForErrors(child, Holding);
    c.mend(box);
    ASSERT_TRUE(waitUntil([&] { return box.files() == c.expected; })) << "never stored what was held";
    child.sendAndLand("c\n");
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    Files expected = c.expected;
    for (auto &[name, text] : expected)
        if (text.find("b\n") != std::string::npos)
            text += "c\n";
    EXPECT_EQ(box.files(), expected);
    ASSERT_EQ(r.err.substr(0, c.said.size()), c.said);
    EXPECT_TRUE(std::regex_match(r.err.substr(c.said.size()), recovered(c.recovered, "2"))) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Directories,
    testing::Values(TroubleCase{"removed and made again",
                                {"--retry", "logs/d/%H%M%S", "1"},
                                false,
                                [](const Sandbox &box) { makeDir(box, "d"); },
                                [](const Sandbox &box) { removeTree(box, "d"); },
                                [](const Sandbox &box) { makeDir(box, "d"); },
                                "logcycle: cannot open logs/d/120001: No such file or directory" + Holding,
                                "logs/d/120001",
                                {{"d/120001", "b\n"}}},
                    TroubleCase{"removed and made again under --reopen",
                                {"--retry", "--reopen", "logs/d/x", "60"},
                                false,
                                [](const Sandbox &box) { makeDir(box, "d"); },
                                [](const Sandbox &box) { removeTree(box, "d"); },
                                [](const Sandbox &box) { makeDir(box, "d"); },
                                "logcycle: logs/d/x was deleted; opening the name again\n"
                                "logcycle: cannot open logs/d/x: No such file or directory" +
                                    Holding,
                                "logs/d/x",
                                {{"d/x", "b\n"}}},
                    // Named from the clock: a try that named it again would give 120001.
                    TroubleCase{"removed and made again under --reopen, the file keeps its name",
                                {"--retry", "--reopen", "logs/d/%H%M%S", "60"},
                                false,
                                [](const Sandbox &box) { makeDir(box, "d"); },
                                [](const Sandbox &box) { removeTree(box, "d"); },
                                [](const Sandbox &box) { makeDir(box, "d"); },
                                "logcycle: logs/d/120000 was deleted; opening the name again\n"
                                "logcycle: cannot open logs/d/120000: No such file or directory" +
                                    Holding,
                                "logs/d/120000",
                                {{"d/120000", "b\n"}}},
                    TroubleCase{"made unwritable and writable again",
                                {"--retry", "logs/d/%H%M%S", "1"},
                                true,
                                [](const Sandbox &box) { makeDir(box, "d", 0777); },
                                [](const Sandbox &box) { changeMode(box, "d", 0555); },
                                [](const Sandbox &box) { changeMode(box, "d", 0777); },
                                "logcycle: cannot open logs/d/120001: Permission denied" + Holding,
                                "logs/d/120001",
                                {{"d/120000", "a\n"}, {"d/120001", "b\n"}}},
                    TroubleCase{"made again on each try with --mkdir",
                                {"--retry", "--mkdir", "logs/p/%H%M%S/x", "1"},
                                true,
                                [](const Sandbox &box) { makeDir(box, "p", 0777); },
                                [](const Sandbox &box) { changeMode(box, "p", 0555); },
                                [](const Sandbox &box) { changeMode(box, "p", 0777); },
                                "logcycle: cannot create logs/p/120001: Permission denied" + Holding,
                                "logs/p/120001/x",
                                {{"p/120000/x", "a\n"}, {"p/120001/x", "b\n"}}}),
    ByName());

// ---------------------------------------------------------------------------
// --reopen: the current file deleted, renamed or replaced is noticed at the
// next second's first chunk, said once, and its name opened again.

struct ReopenCase {
    const char *name;
    std::vector<std::string> args;
    void (*change)(const Sandbox &);
    std::string said;
    Files expected;
};

class Reopen : public testing::TestWithParam<ReopenCase> {};

TEST_P(Reopen, NameOpenedAgainAtTheNextSecond)
{
    const ReopenCase &c = GetParam();
    Sandbox box;
    makeDir(box, "d");
    Child child(box, {.args = c.args});
    child.sendAndLand("a\n");
    c.change(box);
    // Within the same second nothing looks: the chunk goes where the last went.
    child.send("-\n");
    ASSERT_TRUE(waitUntil([&] { return queued(child) == 0; }));
    child.waitBlockedInRead();
    box.setClock(T0 + 1);
    child.send("b\n");
    ASSERT_TRUE(waitUntil([&] { return box.files() == c.expected; })) << "never opened the name again";
    child.sendAndLand("c\n");
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    Files expected = c.expected;
    expected["d/x"] += "c\n";
    EXPECT_EQ(box.files(), expected);
    EXPECT_EQ(r.err, c.said);
}

INSTANTIATE_TEST_SUITE_P(Table, Reopen,
                         testing::Values(ReopenCase{"deleted",
                                                    {"--reopen", "logs/d/x", "60"},
                                                    [](const Sandbox &box) { unlink((box.logs() + "/d/x").c_str()); },
                                                    "logcycle: logs/d/x was deleted; opening the name again\n",
                                                    {{"d/x", "b\n"}}},
                                         ReopenCase{"renamed away as log rotators do",
                                                    {"--reopen", "logs/d/x", "60"},
                                                    [](const Sandbox &box) {
                                                        rename((box.logs() + "/d/x").c_str(),
                                                               (box.logs() + "/d/x.1").c_str());
                                                    },
                                                    "logcycle: logs/d/x was renamed; opening the name again\n",
                                                    {{"d/x.1", "a\n-\n"}, {"d/x", "b\n"}}},
                                         ReopenCase{"replaced by another file",
                                                    {"--reopen", "logs/d/x", "60"},
                                                    [](const Sandbox &box) {
                                                        box.put("d/new", "new\n");
                                                        rename((box.logs() + "/d/new").c_str(),
                                                               (box.logs() + "/d/x").c_str());
                                                    },
                                                    "logcycle: logs/d/x was replaced; opening the name again\n",
                                                    {{"d/x", "new\nb\n"}}},
                                         ReopenCase{"its directory removed, made again by --mkdir",
                                                    {"--reopen", "--mkdir", "logs/d/x", "60"},
                                                    [](const Sandbox &box) { removeTree(box, "d"); },
                                                    "logcycle: logs/d/x was deleted; opening the name again\n",
                                                    {{"d/x", "b\n"}}}),
                         ByName());

TEST(ReopenFailure, IsAnOpenFailure)
{
    Sandbox box;
    makeDir(box, "d");
    Child child(box, {.args = {"--reopen", "logs/d/x", "60"}});
    child.sendAndLand("a\n");
    removeTree(box, "d");
    box.setClock(T0 + 1);
    child.send("b\n");
    Result r = child.wait();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "logcycle: logs/d/x was deleted; opening the name again\nlogs/d/x: No such file or directory\n");
}

// A directory of the name replaced by a file: the name is gone (ENOTDIR,
// not a name that may be fine), and opening it again fails.
TEST(ReopenFailure, ADirectoryReplacedByAFileIsGone)
{
    Sandbox box;
    makeDir(box, "d");
    Child child(box, {.args = {"--reopen", "logs/d/x", "60"}});
    child.sendAndLand("a\n");
    ASSERT_EQ(rename((box.logs() + "/d").c_str(), (box.logs() + "/d.old").c_str()), 0);
    box.put("d", "");
    box.setClock(T0 + 1);
    child.send("b\n");
    Result r = child.wait();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "logcycle: logs/d/x was renamed; opening the name again\nlogs/d/x: Not a directory\n");
    EXPECT_EQ(box.files(), (Files{{"d", ""}, {"d.old/x", "a\n"}}));
}

// The full log deleted by an operator while input is held: under --reopen
// the name is opened again and everything stored, never retried into the
// deleted file (whose blocks stay taken while it is open).
TEST(Reopen, AFullLogDeletedWhileHoldingIsOpenedAgain)
{
    Sandbox box;
    SmallDisk disk(box, 16, 1);
    Child child(box, {.args = {"--retry", "--reopen", "logs/x", "60"}});
    std::string sent = lines(0, 60);
    child.send(sent);
    waitForErrors(child, Holding);
    ASSERT_EQ(unlink((box.logs() + "/x").c_str()), 0);
    child.waitLanded(static_cast<long long>(sent.size()) - 4096);
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(box.files(), (Files{{"x", sent.substr(4096)}}));
    EXPECT_NE(r.err.find("logcycle: logs/x was deleted; opening the name again\n"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// What will not heal ends the program under --retry as without it.

struct IncurableCase {
    const char *name;
    std::vector<std::string> args;
    std::string err;
    std::vector<std::string> faults = {};
};

class Incurable : public testing::TestWithParam<IncurableCase> {};

TEST_P(Incurable, EndsWithStatusTwo)
{
    const IncurableCase &c = GetParam();
    Sandbox box;
    Options options{.args = c.args, .env = c.faults, .fakeClock = c.faults.empty()};
    if (!c.faults.empty())
        options.preload = FAULTSHIM;
    Result r = run(box, options, "zzz\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(box.files().empty());
}

const std::string Over1024 = "logs/" + std::string(1015, 'n') + "%Y"; // expands to 1024
const std::string Fits1023 = "logs/" + std::string(1014, 'n') + "%Y"; // the system refuses it

INSTANTIATE_TEST_SUITE_P(Table, Incurable,
                         testing::Values(IncurableCase{"name past the buffer",
                                                       {"--retry", Over1024, "60"},
                                                       Over1024 + ": File name too long\n"},
                                         IncurableCase{"name the system finds too long",
                                                       {"--retry", Fits1023, "60"},
                                                       "logs/" + std::string(1014, 'n') + "2026: File name too long\n"},
                                         IncurableCase{"time that does not convert",
                                                       {"--retry", "logs/f.%Y", "60"},
                                                       "logs/f.%Y: Value too large for defined data type\n",
                                                       {"FAULT_TIME=9223372036854775807"}}),
                         ByName());

// ---------------------------------------------------------------------------
// --syslog: a socket of the test's own is /dev/log in the child's mount
// namespace (a tmpfs over /dev with the nodes it needs bound back), never
// the machine's syslog.

constexpr int Error = 3;
constexpr int Warning = 4;

TEST(Syslog, MissingDirectoryWarnedAtOnceThenHeldAndTold)
{
    Sandbox box;
    Syslog log(box);
    Child child(box, Syslog::around(box, {.args = {"--syslog", "--retry", "logs/late/x", "60"}}));
    std::string warning = "warning: logs/late: No such file or directory, so logs/late/x cannot be opened now";
    log.expect(child.pid(), {{Warning, warning}});
    child.send("a\n");
    waitForErrors(child, Holding);
    makeDir(box, "late");
    child.waitLanded(2);
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    std::string holding = "cannot open logs/late/x: No such file or directory; holding input and retrying";
    ASSERT_EQ(log.received().size(), 3U);
    std::string told = log.received()[2].substr(log.received()[2].find("]: ") + 3);
    log.expect(child.pid(), {{Warning, warning}, {Warning, holding}, {Warning, told}});
    EXPECT_TRUE(std::regex_match(told, std::regex(recovery("logs/late/x", "2")))) << told;
    EXPECT_EQ(r.err, "logcycle: " + warning + "\nlogcycle: " + holding + "\nlogcycle: " + told + "\n");
}

// No daemon at start-up, then one that starts, then one restarted (a new
// socket under the name): each message after it came reaches it.
TEST(Syslog, ReachesADaemonThatStartsLateOrRestarts)
{
    Sandbox box;
    Child child(box, Syslog::around(box, {.args = {"--syslog", "--retry", "logs/late/x", "60"}}));
    waitForErrors(child, "warning: logs/late: No such file or directory"); // sent to no one
    std::optional<Syslog> log(std::in_place, box);
    child.send("a\n");
    waitForErrors(child, Holding);
    log->expect(child.pid(),
                {{Warning, "cannot open logs/late/x: No such file or directory; holding input and retrying"}});
    log.reset();
    ASSERT_EQ(unlink((box.dir() + "/sock").c_str()), 0);
    log.emplace(box);
    makeDir(box, "late");
    child.waitLanded(2);
    child.closeInput();
    EXPECT_EQ(child.wait().status, 3);
    ASSERT_EQ(log->received().size(), 1U);
    std::string told = log->received()[0].substr(log->received()[0].find("]: ") + 3);
    EXPECT_TRUE(std::regex_match(told, std::regex(recovery("logs/late/x", "2")))) << told;
}

TEST(Syslog, FailureThatEndsTheProgramIsSentToo)
{
    Sandbox box;
    Syslog log(box);
    Result r = run(box, Syslog::around(box, {.args = {"--syslog", "logs/late/x", "60"}}), "a\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "logcycle: warning: logs/late: No such file or directory, so logs/late/x cannot be opened "
                     "now\nlogs/late/x: No such file or directory\n");
    // The pid is gone by now: any.
    ASSERT_EQ(log.received().size(), 2U);
    EXPECT_NE(log.received()[0].find("<28>"), std::string::npos);
    EXPECT_TRUE(std::regex_match(log.received()[1],
                                 std::regex("<27>.* logcycle\\[[0-9]+\\]: logs/late/x: No such file or directory")))
        << log.received()[1];
}

TEST(Syslog, UnwritableDirectoryWarnedAsNobody)
{
    Sandbox box;
    makeDir(box, "ro", 0555);
    Syslog log(box);
    Child child(box, Syslog::around(box, asNobody(box, {"--syslog", "logs/ro/x", "60"})));
    log.expect(child.pid(), {{Warning, "warning: logs/ro: Permission denied, so logs/ro/x cannot be opened now"}});
    child.closeInput();
    EXPECT_EQ(child.wait().status, 3);
}

TEST(Syslog, NothingSentWithoutTheOption)
{
    Sandbox box;
    Syslog log(box);
    Result r = run(box, Syslog::around(box, {.args = {"--retry", "logs/x", "60"}}), "a\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(log.received().empty());
}

// Every message goes to syslog, the command line's refusals included, each
// at its priority: what ends the program is an error, what it survives a
// warning.
struct SyslogCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::vector<std::pair<int, std::string>> messages;
    Files before = {};
};

class SyslogLines : public testing::TestWithParam<SyslogCase> {};

TEST_P(SyslogLines, EachMessageAtItsPriority)
{
    const SyslogCase &c = GetParam();
    Sandbox box;
    for (const auto &[name, content] : c.before)
        box.put(name, content);
    Syslog log(box);
    Result r = run(box, Syslog::around(box, {.args = c.args}), "a\n");
    EXPECT_EQ(r.status, c.status) << r.err;
    log.expect(-1, c.messages);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SyslogLines,
    testing::Values(
        SyslogCase{
            "an unknown option", {"--syslog", "--bogus", "logs/x", "60"}, 1, {{Error, "--bogus: unknown option"}}},
        SyslogCase{"an unknown option before --syslog",
                   {"--bogus", "--syslog", "logs/x", "60"},
                   1,
                   {{Error, "--bogus: unknown option"}}},
        SyslogCase{"a malformed value",
                   {"--syslog", "--size=0", "logs/x", "60"},
                   1,
                   {{Error, "--size: malformed value '0' (not greater than 0)"}}},
        SyslogCase{"an option after the period",
                   {"--syslog", "logs/x", "60", "--keep=1"},
                   1,
                   {{Error, "--keep=1: options come before the template"}}},
        SyslogCase{"a missing value that swallows the template",
                   {"--syslog", "--link", "t.%Y", "60"},
                   1,
                   {{Error, "--link: took 't.%Y' as its value, and too few arguments are left after it"}}},
        SyslogCase{"buffer without retry",
                   {"--syslog", "--buffer=1M", "logs/x", "60"},
                   1,
                   {{Error, "--buffer: needs --retry"}}},
        SyslogCase{"a wrong count of arguments",
                   {"--syslog", "logs/x"},
                   1,
                   {{Error, "wrong number of arguments: <logfile template> <rotation time in seconds> [locale]"}}},
        SyslogCase{
            "a period not greater than zero", {"--syslog", "logs/x", "0"}, 6, {{Error, "Rotation time must be > 0"}}},
        SyslogCase{
            "a link name that is a file",
            {"--syslog", "--link=logs/current", "logs/x", "60"},
            3,
            {{Warning, "--link: logs/current exists and is not a symbolic link; logging goes on without the link"}},
            {{"current", "keep"}}},
        SyslogCase{"a command that never names its file",
                   {"--syslog", "--on-retire=gzip", "logs/x", "60"},
                   3,
                   {{Warning, "warning: --on-retire: the command never names its file ($1, $@ or ${1}): gzip"}}}),
    ByName());

// Standard error that reaches no one: every message goes to syslog without
// the option, the command line's refusals included. The real clock: the
// fake one's descriptors would take a closed standard error's number.
struct UnheardCase {
    const char *name;
    const char *redirection; // of the program's standard error, in sh
};

class UnheardStandardError : public testing::TestWithParam<UnheardCase> {};

TEST_P(UnheardStandardError, MessagesGoToSyslog)
{
    Sandbox box;
    Syslog log(box);
    std::string command = std::string("exec \"$@\" ") + GetParam().redirection;
    Result r =
        run(box,
            Syslog::around(
                box, {.args = {"--bogus", "logs/x", "60"}, .fakeClock = false, .wrapper = {"sh", "-c", command, "sh"}}),
            "a\n");
    EXPECT_EQ(r.status, 1);
    log.expect(-1, {{Error, "--bogus: unknown option"}});
}

INSTANTIATE_TEST_SUITE_P(Table, UnheardStandardError,
                         testing::Values(UnheardCase{"closed", "2>&-"}, UnheardCase{"the null device", "2>/dev/null"},
                                         UnheardCase{"open only for reading", "2</dev/null"}),
                         ByName());

// A syslog that takes nothing in (its queue full, its daemon stalled) never
// holds the logger up: the message is dropped, logging goes on.
TEST(Syslog, AFullSocketNeverStallsTheLogger)
{
    Sandbox box;
    Syslog log(box);
    ASSERT_TRUE(log.fill());
    Child child(box, Syslog::around(box, {.args = {"--syslog", "--retry", "logs/late/x", "60"}}));
    std::string warning = "warning: logs/late: No such file or directory, so logs/late/x cannot be opened now";
    waitForErrors(child, warning);
    child.send("a\n");
    waitForErrors(child, Holding);
    makeDir(box, "late");
    child.waitLanded(2);
    log.drain();
    child.send("b\n");
    child.waitLanded(4);
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(box.files(), (Files{{"late/x", "a\nb\n"}}));
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// --check: what start-up would refuse, refused as it refuses it; then what
// stands in the logger's way for the user it runs as (nobody, where a row
// says so), the first file's name and when its period ends. Nothing is read
// and nothing is made.

struct CheckCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    bool nobody = false;
    std::function<void(const Sandbox &)> before = {};
};

class Check : public testing::TestWithParam<CheckCase> {};

TEST_P(Check, TellsWhatStartUpWouldDoAndReadsNothing)
{
    const CheckCase &c = GetParam();
    Sandbox box;
    if (c.before) {
        ASSERT_NO_FATAL_FAILURE(c.before(box));
    }
    Shell was = shell("cd " + box.logs() + " && find . | sort");
    Child child(box, c.nobody ? asNobody(box, c.args) : Options{.args = c.args});
    child.send("data\n");
    Result r = child.wait();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(child.drainInput(), "data\n");
    EXPECT_EQ(shell("cd " + box.logs() + " && find . | sort").output, was.output);
}

const std::string Good = "first file: " + std::string("logs/x.20260306-120000\n") +
                         "its period ends: 2026-03-06 12:01:00 +0000\nmessages go to: standard error\n";
const std::string Plain = "first file: logs/x\nits period ends: 2026-03-06 12:01:00 +0000\n"
                          "messages go to: standard error\n";
const std::string Try = "Try 'logcycle --help' for more information.\n";

void withAdm(const Sandbox &box, mode_t mode)
{
    std::string dir = box.logs() + "/adm";
    group *adm = getgrnam("adm");
    ASSERT_NE(adm, nullptr) << "no group adm";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.c_str(), 0, adm->gr_gid), 0);
    ASSERT_EQ(chmod(dir.c_str(), mode), 0);
}

// --group as the file actually gets it: a setgid directory of the group
// gives it to a user who may not, without a word.
TEST(Group, ASetgidDirectoryGivesItToAUserOutsideIt)
{
    Sandbox box;
    ASSERT_NO_FATAL_FAILURE(withAdm(box, 02777));
    Result r = run(box, asNobody(box, {"--mode=0640", "--group=adm", "logs/adm/x", "60"}), "a\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    struct stat st;
    ASSERT_EQ(stat((box.logs() + "/adm/x").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, getgrnam("adm")->gr_gid);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Check,
    testing::Values(
        CheckCase{"a good line", {"--check", "logs/x.%Y%m%d-%H%M%S", "60"}, 0, Good, ""},
        CheckCase{"a day's end before the period's",
                  {"--check", "logs/x.%Y%m%d", "86400"},
                  0,
                  "first file: logs/x.20260306\nits period ends at the day's end: 2026-03-07 00:00:00 +0000\n"
                  "messages go to: standard error\n",
                  ""},
        CheckCase{"aligned, the period's start names it",
                  {"--check", "--align", "logs/x.%H%M", "3600"},
                  0,
                  "first file: logs/x.1200\nits period ends: 2026-03-06 13:00:00 +0000\n"
                  "messages go to: standard error\n",
                  ""},
        CheckCase{"a directory --mkdir can make",
                  {"--check", "--mkdir", "logs/a/b/x", "60"},
                  0,
                  "first file: logs/a/b/x\nits period ends: 2026-03-06 12:01:00 +0000\n"
                  "messages go to: standard error\n",
                  "",
                  true,
                  [](const Sandbox &box) { chmod(box.logs().c_str(), 0777); }},
        CheckCase{"an unknown option",
                  {"--check", "--on-retrie=gzip", "logs/x", "60"},
                  1,
                  "",
                  "logcycle: --on-retrie: unknown option\n" + Try},
        CheckCase{"an option after the period",
                  {"--check", "logs/x", "60", "--keep=14"},
                  1,
                  "",
                  "logcycle: --keep=14: options come before the template\n" + Try},
        CheckCase{"a period of 0", {"--check", "logs/x", "0"}, 6, "", "Rotation time must be > 0\n"},
        CheckCase{"a limit on files it cannot tell",
                  {"--check", "--keep=3", "logs/x", "60"},
                  1,
                  "",
                  "logcycle: --keep: cannot tell which files logs/x made: it has no conversion, so it names one "
                  "file (with --size, the numbers tell files apart)\n"},
        CheckCase{"a missing directory",
                  {"--check", "logs/none/x", "60"},
                  2,
                  "first file: logs/none/x\nits period ends: 2026-03-06 12:01:00 +0000\n"
                  "messages go to: standard error\n",
                  "logcycle: logs/none: No such file or directory, so logs/none/x cannot be opened\n"},
        CheckCase{"a directory the user may not write",
                  {"--check", "logs/ro/x", "60"},
                  2,
                  "first file: logs/ro/x\nits period ends: 2026-03-06 12:01:00 +0000\n"
                  "messages go to: standard error\n",
                  "logcycle: logs/ro: Permission denied, so logs/ro/x cannot be opened\n",
                  true,
                  [](const Sandbox &box) { makeDir(box, "ro", 0555); }},
        CheckCase{"a group the user may not give",
                  {"--check", "--group=adm", "logs/x", "60"},
                  1,
                  Plain,
                  "logcycle: --group=adm: this process may not give that group; files get the default group\n",
                  true,
                  [](const Sandbox &box) { chmod(box.logs().c_str(), 0777); }},
        CheckCase{"a group a setgid directory gives",
                  {"--check", "--group=adm", "logs/adm/x", "60"},
                  0,
                  "first file: logs/adm/x\nits period ends: 2026-03-06 12:01:00 +0000\n"
                  "messages go to: standard error\n",
                  "",
                  true,
                  [](const Sandbox &box) { withAdm(box, 02777); }},
        CheckCase{"a link name that is a file",
                  {"--check", "--link=logs/current", "logs/x", "60"},
                  1,
                  Plain,
                  "logcycle: --link: logs/current exists and is not a symbolic link; logging goes on without the "
                  "link\n",
                  false,
                  [](const Sandbox &box) { box.put("current", "keep"); }},
        CheckCase{"a link in a missing directory",
                  {"--check", "--link=logs/none/current", "logs/x", "60"},
                  1,
                  Plain,
                  "logcycle: --link: logs/none: No such file or directory, so logs/none/current cannot be opened\n"},
        CheckCase{"an unknown group",
                  {"--check", "--group=lcoperator-none", "logs/x", "60"},
                  1,
                  Plain,
                  "logcycle: --group=lcoperator-none: no such group; files get the default group\n"},
        CheckCase{"a --stats file", {"--check", "--stats=logs/m.prom", "logs/x", "60"}, 0, Plain, ""},
        CheckCase{"a --stats record not logcycle's own",
                  {"--check", "--stats=logs/m.prom", "logs/x", "60"},
                  1,
                  Plain,
                  "logcycle: --stats: logs/.m.prom.logcycle-state is not logcycle's own: logs/m.prom counts this "
                  "logger alone\n",
                  false,
                  [](const Sandbox &box) {
                      ASSERT_EQ(symlink("/etc/passwd", (box.logs() + "/.m.prom.logcycle-state").c_str()), 0);
                  }},
        CheckCase{"a command that never names its file",
                  {"--check", "--on-retire=gzip", "logs/x", "60"},
                  1,
                  Plain,
                  "logcycle: --on-retire: the command never names its file ($1, $@ or ${1}): gzip\n"}),
    ByName());

} // namespace
