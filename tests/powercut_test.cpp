// SPDX-License-Identifier: BSD-2-Clause
// A power cut under a running logger: logs/ is a FUSE file system of the
// suite's own (powercut_fs.py) that loses, when told, every byte not synced.
// The logger and its children are frozen first, the power is cut, and what
// the disk kept is read from its backing directory; then the power comes
// back and the logger is started again on what the cut left.
#include "harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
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
    // With `namesUnsynced`, a directory's entries are lost at the cut as
    // data is, back to its last fsync.
    explicit Disk(const Sandbox &box, bool namesUnsynced = false)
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
        unlink((control_ + ".done").c_str());
        unlink((control_ + ".stalled").c_str());
        std::string script = SOURCE_DIR "/tests/powercut_fs.py", err = box.dir() + "/disk.err";
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0)
                dup2(fd, 2);
            if (namesUnsynced)
                execl(Python, Python, script.c_str(), "--names-unsynced", backing_.c_str(), mount_.c_str(),
                      control_.c_str(), nullptr);
            else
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
        tell("cut\n");
        ASSERT_TRUE(waitUntil([&] { return access((control_ + ".done").c_str(), F_OK) == 0; }));
    }

    // From now on a write to a file whose name ends in `suffix` is held
    // until the cut.
    void stall(const std::string &suffix) { tell("stall " + suffix + "\n"); }
    // The power is cut right after the next `operation` (unlink, create,
    // fsync) on a file whose name matches `pattern`, in that operation.
    void cutAfter(const std::string &operation, const std::string &pattern)
    {
        tell("after " + operation + " " + pattern + "\n");
    }
    bool isCut() const { return access((control_ + ".done").c_str(), F_OK) == 0; }
    bool stalled() const { return access((control_ + ".stalled").c_str(), F_OK) == 0; }

private:
    void tell(const std::string &what)
    {
        int fd = open(control_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(write(fd, what.data(), what.size()), static_cast<ssize_t>(what.size()));
        close(fd);
    }

    pid_t pid_ = -1;
    std::string mount_, backing_, control_, failure_;
};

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
    int copies = 0;                 // of retired files, hidden, kept while their commands run
    int empty = 0;                  // files with nothing in them
    std::set<int> doubled;          // in two files
    int files = 0;                  // retired or current, holding at least a line
    int counted = 0;                // what --keep counts: every file but a .gz beside its original
    int beside = 0;                 // .gz files beside their originals
    std::vector<std::string> plain; // not compressed, holding lines
    std::string wrong;
};

Kept kept(const std::string &dir)
{
    Kept k;
    std::set<std::string> names, copies;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_type == DT_REG && e->d_name[0] != '.')
                names.insert(e->d_name);
            else if (e->d_type == DT_REG && strstr(e->d_name, ".kept-"))
                copies.insert(e->d_name);
        closedir(d);
    }
    // A copy holds the lines of a file whose command was cut short.
    std::set<int> copied;
    for (const std::string &name : copies) {
        numbers(readFile(dir + "/" + name), copied, k.wrong, name);
        k.copies++;
    }
    for (const std::string &name : names) {
        std::string path = dir + "/" + name;
        std::set<int> got;
        if (name.ends_with(".gz")) {
            bool whole = false;
            std::string text = gunzip(path, whole);
            std::string original = name.substr(0, name.size() - 3);
            k.beside += names.count(original) > 0;
            if (!whole) {
                if (!names.count(original) && copies.empty())
                    k.wrong += name + ": does not decompress, and its original is gone with no copy kept\n";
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
            std::string text = readFile(path);
            numbers(text, got, k.wrong, name);
            if (!got.empty())
                k.plain.push_back(name);
            k.empty += text.empty();
        }
        k.counted++;
        k.files += !got.empty();
        for (int i : got)
            if (!k.lines.insert(i).second)
                k.doubled.insert(i);
    }
    for (int i : copied)
        k.lines.insert(i); // in a .gz too, when its command had written it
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
    // The cut comes while a file whose name ends so is being written (its
    // writes held from the end of the run on).
    const char *cutWriting = nullptr;
    // Then the power comes back and the logger runs again, with the same
    // arguments, on what the cut left, fed this long.
    double restartSeconds = 0;
    // A name is on disk only once its directory is synced, as data is.
    bool namesUnsynced = false;
};

using harness::PrintTo;

using Clock = std::chrono::steady_clock;

// Numbered lines in batches every 20 ms, each batch read and written before
// the next, for `seconds` (one batch at least); the moment each landed is
// appended to `landed`, whose size numbers the next line.
void feed(Child &child, double seconds, std::vector<Clock::time_point> &landed)
{
    auto start = Clock::now();
    int batch = 0;
    do {
        std::string data;
        for (int i = 0; i < 5; i++)
            data += line(static_cast<int>(landed.size()) + i);
        child.sendAndSettle(data);
        landed.insert(landed.end(), 5, Clock::now());
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20) * ++batch); // the writer's pace
    } while (Clock::now() - start < std::chrono::duration<double>(seconds));
}

// Whether --on-retire's journal in `dir` says that the file last opened has
// been retired, with no file opened after it: its period ended while no
// input came.
bool retiredOnTime(const std::string &dir, const std::string &tmpl)
{
    std::ifstream in(dir + "/" + journalOf(tmpl));
    std::string opened, retired, record;
    while (std::getline(in, record)) {
        size_t name = record.find(' ', record.find(' ', 2) + 1) + 1;
        if (record.starts_with("O "))
            opened = record.substr(name), retired.clear();
        else if (record.starts_with("R "))
            retired = record.substr(name);
    }
    return !opened.empty() && retired == opened;
}

int keepOf(const std::vector<std::string> &args)
{
    for (const std::string &a : args)
        if (a.starts_with("--keep="))
            return std::stoi(a.substr(7));
    return 0;
}

// What the run after the cut must have made of what the cut left (`cut`)
// and of the lines it was sent itself (`first` to `sent`), once its input
// has ended and its commands are done: every file that holds lines
// compressed but the one open at the end, no line twice, and nothing lost
// of either unless --keep deleted it, with the oldest files, when more than
// it allows were made. (A file opened a moment before the cut, whose
// opening the journal had not yet on disk, is empty, and removed at the
// restart: no line of it was ever on disk.)
void checkRestart(const Kept &cut, const Kept &end, int first, int sent, int keep)
{
    EXPECT_EQ(end.wrong, "");
    EXPECT_EQ(end.beside, 0) << "a .gz beside its original after every command ended";
    EXPECT_LE(end.plain.size(), 1u) << "retired files not compressed, besides the open one: " << end.plain.size() - 1;
    EXPECT_TRUE(end.doubled.empty()) << end.doubled.size() << " lines stored twice, the first " << *end.doubled.begin();
    ASSERT_FALSE(end.lines.empty());
    EXPECT_TRUE(end.lines.count(sent - 1)) << "the last line sent is lost";
    std::set<int> owed = cut.lines;
    for (int i = first; i < sent; i++)
        owed.insert(i);
    int oldest = *end.lines.begin(), deleted = 0, lost = 0;
    std::string missing;
    for (int i : owed) {
        if (i < oldest)
            deleted++;
        else if (!end.lines.count(i) && lost++ < 5)
            missing += " " + std::to_string(i);
    }
    EXPECT_EQ(lost, 0) << "lines lost after the restart, beside files kept:" << missing;
    if (deleted > 0) {
        EXPECT_GT(keep, 0) << deleted << " of the oldest lines gone, with no --keep";
        EXPECT_EQ(end.counted, keep) << deleted << " of the oldest lines deleted, yet fewer files kept than --keep";
    }
}

class PowerCut : public testing::TestWithParam<Row> {};

TEST_P(PowerCut, KeepsWhatWasSynced)
{
    const Row &row = GetParam();
    Sandbox box;
    auto disk = std::make_unique<Disk>(box, row.namesUnsynced);
    if (!disk->failure().empty())
        SKIP_OR_FAIL(disk->failure());
    Child child(box, {.args = row.args, .fakeClock = false});

    std::vector<Clock::time_point> landed;
    feed(child, row.runSeconds, landed);
    if (row.cutWriting) {
        // Fed on meanwhile, and for a while after: the files retired
        // behind the one held wait for it.
        disk->stall(row.cutWriting);
        for (auto until = Clock::now() + std::chrono::seconds(10); !disk->stalled() && Clock::now() < until;)
            feed(child, 0, landed);
        ASSERT_TRUE(disk->stalled()) << "no file ending in " << row.cutWriting << " was written";
        feed(child, 1.5, landed);
        // The open file left to its period's end, so that the next one's
        // open applies the limits while the .gz is being written.
        const std::string &tmpl = row.args[row.args.size() - 2];
        ASSERT_TRUE(waitUntil([&] { return retiredOnTime(disk->backing(), tmpl); }, std::chrono::seconds(3)))
            << readFile(disk->backing() + "/" + journalOf(tmpl));
        feed(child, 0, landed);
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
    disk->cut();
    for (pid_t pid : below)
        kill(pid, SIGKILL);
    kill(child.pid(), SIGKILL);
    child.wait();

    Kept k = kept(disk->backing());
    EXPECT_EQ(k.wrong, "");
    EXPECT_TRUE(k.doubled.empty()) << k.doubled.size() << " lines stored twice";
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
    // A file deleted for a newer one that the cut then lost would leave
    // fewer than --keep.
    int keep = keepOf(row.args);
    if (keep > 0 && oldest > 0) {
        EXPECT_GE(k.counted, keep) << "the oldest lines up to " << oldest << " deleted, with fewer files than --keep";
    }
    int tail = 0;
    for (int i = sent - 1; i >= 0 && !k.lines.count(i); i--)
        tail++;
    RecordProperty("lines_sent", sent);
    RecordProperty("lines_lost_at_the_end", tail);
    if (row.restartSeconds <= 0)
        return;

    // The power back: a fresh mount on what the cut left, and the logger
    // started again on it.
    disk.reset();
    disk = std::make_unique<Disk>(box, row.namesUnsynced);
    ASSERT_EQ(disk->failure(), "");
    Child again(box, {.args = row.args, .fakeClock = false});
    // Its first file open, the limits applied to what the cut left: a .gz
    // beside its original is no file of its own, and takes no place of one.
    feed(again, 0, landed);
    if (keep > 0) {
        Kept now = kept(disk->backing());
        EXPECT_GE(now.counted, std::min(keep, k.counted))
            << "at the restart --keep deleted files that the cut left (" << k.counted << " of them, " << k.beside
            << " .gz beside its original)";
    }
    feed(again, row.restartSeconds, landed);
    again.closeInput();
    Result r = again.wait(std::chrono::seconds(90));
    EXPECT_EQ(r.status, 3) << r.err;
    checkRestart(k, kept(disk->backing()), sent, static_cast<int>(landed.size()), keep);
}

// A cut right after one chosen operation of a hand-off, which a cut at a
// random moment rarely hits, or at random moments of a run that the
// logger is not frozen for: no file retired before it loses a line that
// was on disk, no original is gone without a whole output or its copy, and
// the run after it hands every file off, whole.
struct AtOperation {
    const char *name;
    const char *operation; // as the file system sees it; null: a random moment
    const char *pattern;   // the file's name
    int runs = 3;
};

class PowerCutAt : public testing::TestWithParam<AtOperation> {};

TEST_P(PowerCutAt, NothingRetiredLost)
{
    const AtOperation &row = GetParam();
    const std::vector<std::string> args = {"--whole-lines", "--sync=1", "--on-retire=gzip \"$1\"", "logs/%H%M%S", "1"};
    std::mt19937 random(20270104);
    std::vector<double> tails;
    for (int run = 0; run < row.runs; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        Sandbox box;
        auto disk = std::make_unique<Disk>(box);
        if (!disk->failure().empty())
            SKIP_OR_FAIL(disk->failure());
        Child child(box, {.args = args, .fakeClock = false});
        std::vector<Clock::time_point> landed;
        feed(child, 1.5, landed); // a file or more retired and handed off before
        if (row.operation)
            disk->cutAfter(row.operation, row.pattern);
        // Sent on at the writer's pace, without waiting for a logger that
        // the cut may end, until the operation comes.
        auto start = Clock::now();
        auto moment = start + std::chrono::microseconds(std::uniform_int_distribution<long>(0, 3000000)(random));
        for (int batch = 1; !disk->isCut() && Clock::now() - start < std::chrono::seconds(10); batch++) {
            if (!row.operation && Clock::now() >= moment) {
                disk->cut();
                break;
            }
            std::string data;
            for (int i = 0; i < 5; i++)
                data += line(static_cast<int>(landed.size()) + i);
            child.send(data);
            landed.insert(landed.end(), 5, Clock::now());
            std::this_thread::sleep_until(start + std::chrono::milliseconds(20) * batch);
        }
        ASSERT_TRUE(waitUntil([&] { return disk->isCut(); }))
            << "no " << (row.operation ? row.operation : "cut") << " of " << (row.pattern ? row.pattern : "any file");
        auto cut = Clock::now();
        // Frozen, unless what the cut refused has ended it.
        kill(child.pid(), SIGSTOP);
        // Stopped, or ended by the cut meanwhile.
        ASSERT_TRUE(waitUntil([&] {
            std::string stat = readFile("/proc/" + std::to_string(child.pid()) + "/stat");
            return stat.find(") T ") != std::string::npos || stat.find(") Z ") != std::string::npos;
        }));
        std::vector<pid_t> below = descendants(child.pid());
        for (pid_t pid : below)
            kill(pid, SIGKILL);
        kill(child.pid(), SIGKILL);
        child.wait();

        Kept k = kept(disk->backing());
        EXPECT_EQ(k.wrong, "");
        EXPECT_TRUE(k.doubled.empty()) << k.doubled.size() << " lines stored twice";
        ASSERT_FALSE(k.lines.empty());
        int lost = 0;
        std::string missing;
        for (int i = *k.lines.begin(); i < static_cast<int>(landed.size()); i++)
            if (!k.lines.count(i) && cut - landed[static_cast<size_t>(i)] > std::chrono::seconds(2) && lost++ < 5)
                missing += " " + std::to_string(i);
        EXPECT_EQ(lost, 0) << "lost lines sent more than 2 s before the cut:" << missing;
        int last = static_cast<int>(landed.size()) - 1;
        while (last >= 0 && !k.lines.count(last))
            last--;
        if (last + 1 < static_cast<int>(landed.size()))
            tails.push_back(std::chrono::duration<double>(cut - landed[static_cast<size_t>(last + 1)]).count());
        else
            tails.push_back(0);

        disk.reset();
        disk = std::make_unique<Disk>(box);
        ASSERT_EQ(disk->failure(), "");
        int sent = static_cast<int>(landed.size());
        Child again(box, {.args = args, .fakeClock = false});
        feed(again, 1.5, landed);
        again.closeInput();
        Result r = again.wait(std::chrono::seconds(90));
        EXPECT_EQ(r.status, 3) << r.err;
        Kept end = kept(disk->backing());
        EXPECT_EQ(end.copies, 0) << "copies left after every command ended";
        EXPECT_EQ(end.empty, 0) << "an empty file the cut left is still there";
        checkRestart(k, end, sent, static_cast<int>(landed.size()), 0);
    }
    // What the open file lost at the end, in seconds before the cut: the
    // docs' figures.
    std::sort(tails.begin(), tails.end());
    RecordProperty("open_file_lost_s_least", std::to_string(tails.front()));
    RecordProperty("open_file_lost_s_most", std::to_string(tails.back()));
}

INSTANTIATE_TEST_SUITE_P(Table, PowerCutAt,
                         testing::Values(AtOperation{"AfterTheCommandRemovesTheOriginal", "unlink", "[0-9]{6}"},
                                         AtOperation{"AfterTheNextFileIsCreated", "create", "[0-9]{6}"},
                                         AtOperation{"AfterTheOutputIsCreated", "create", "[0-9]{6}[.]gz"},
                                         AtOperation{"AfterTheOutputIsSynced", "fsync", "[0-9]{6}[.]gz"},
                                         AtOperation{"AtRandomMoments", nullptr, nullptr, 20}),
                         ByName());

// A file is retired at most a second after its period or its size ended,
// and synced before it is handed off or an older one deleted: what landed
// 2 s before the cut is in a file retired more than a second before it.
// With --sync=1 the open file is synced a second after its first unsynced
// write: at most 2 s of it are lost. The run after the cut hands off what
// the cut left unhanded, and finishes what it left half made.
const Row Rows[] = {
    {"RetiredSizedAndCompressedFilesWhole",
     {"--whole-lines", "--size=8k", "--keep=10", "--on-retire=gzip \"$1\"", "logs/%H%M%S", "1"},
     6,
     2,
     5,
     false,
     nullptr,
     3},
    // gzip's writes held until the cut: its .gz, empty, beside the whole
    // original and newer than every file the limits weigh it against (they
    // apply once more meanwhile, at a file retired as its period ended),
    // the files retired behind it waiting. Neither that run's limits nor the
    // next run's may count it as a file, and the next run must redo it and
    // hand off those waiting.
    {"CompressionCutShortRedoneAfterTheRestart",
     {"--whole-lines", "--size=8k", "--keep=8", "--on-retire=gzip \"$1\"", "logs/%H%M%S", "1"},
     5,
     2,
     5,
     false,
     ".gz",
     1.5},
    // Files retired while a command runs wait for it, on disk meanwhile.
    {"FilesRetiredBehindAHangingCommandWhole",
     {"--on-retire=sleep 60; gzip \"$1\"", "logs/%H%M%S", "1"},
     5,
     2,
     3,
     false},
    {"SyncOneLosesAtMostTwoSecondsOfTheOpenFile", {"--sync=1", "logs/%Y%m%d", "86400"}, 5, 2, 1, false},
    // No file retired before the cut, so no hand-off had the journal on
    // disk: the first file's opening must be there all the same, or the run
    // after the cut never hands it off.
    {"FirstFileOfARunHandedOffAfterTheCut",
     {"--sync=1", "--on-retire=gzip \"$1\"", "logs/%H%M%S", "4"},
     2.5,
     2,
     1,
     false,
     nullptr,
     1},
    // The open file's name as well, made since its directory was last synced.
    {"SyncOneKeepsTheOpenFilesName", {"--sync=1", "logs/%Y%m%d", "86400"}, 5, 2, 1, false, nullptr, 0, true},
    {"OpenFileNeverSyncedIsLost", {"logs/%Y%m%d", "86400"}, 3, -1, 0, true},
    // A retired file's directory is synced with it: its name, made at its
    // open, would otherwise be lost with everything in it.
    {"RetiredFilesKeepTheirNames", {"logs/%H%M%S", "1"}, 5, 2, 3, false, nullptr, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Table, PowerCut, testing::ValuesIn(Rows), ByName());

} // namespace
