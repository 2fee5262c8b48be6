// SPDX-License-Identifier: BSD-2-Clause
// A logger run as root in a directory that another user may write: root:G
// 2775, the user an unprivileged member of G, made by the test for it. What
// the user plants or swaps there must never make root write, create,
// change, hand off or delete anything outside the directory, nor stall it;
// and logging goes on, every line stored in a file of root's own.
#include "harness.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harness;

namespace {

// Every entry below `dir`: its kind, mode, owner, group and content or target.
using Snapshot = std::map<std::string, std::string>;

void snapshot(const std::string &dir, const std::string &relative, Snapshot &seen)
{
    DIR *d = opendir((dir + relative).c_str());
    if (!d)
        return;
    while (const dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = relative + "/" + name;
        struct stat st;
        if (lstat((dir + path).c_str(), &st) != 0)
            continue;
        std::ostringstream what;
        what << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " ";
        if (S_ISREG(st.st_mode))
            what << readFile(dir + path);
        else if (S_ISLNK(st.st_mode))
            what << "-> " << linkTarget(dir + path);
        seen[path] = what.str();
        if (S_ISDIR(st.st_mode))
            snapshot(dir, path, seen);
    }
    closedir(d);
}

// The sandbox as the attack finds it: logs/ root:G 2775 with the sandbox
// above it reachable, and outside/ beside it with files of root's that no
// one else may read: decoy, victim, etc/.
struct Setting {
    const Sandbox &box;
    const TestUser &user;
    std::string logs;
    std::string outside;

    Setting(const Sandbox &b, const TestUser &u) : box(b), user(u), logs(b.logs()), outside(b.dir() + "/outside")
    {
        chmod(box.dir().c_str(), 0711);
        EXPECT_EQ(chown(logs.c_str(), 0, user.gid()), 0);
        EXPECT_EQ(chmod(logs.c_str(), 02775), 0);
        mkdir(outside.c_str(), 0755);
        mkdir((outside + "/etc").c_str(), 0755);
        for (const char *name : {"decoy", "victim", "victim.gz", "etc/secret"}) {
            std::ofstream(outside + "/" + name) << "root's own " << name << "\n";
            chmod((outside + "/" + name).c_str(), 0600);
        }
        snapshot(outside, "", before);
    }
    Snapshot before;

    // Nothing outside created, changed or deleted.
    void outsideUntouched() const
    {
        Snapshot after;
        snapshot(outside, "", after);
        EXPECT_EQ(after, before);
    }
};

// What root stored: its regular files below logs/ whose names match, in
// name order.
std::string storedByRoot(const Sandbox &box, const std::regex &names)
{
    std::string all;
    std::string logs = box.logs();
    for (const auto &[path, content] : box.files()) {
        struct stat st;
        if (std::regex_match(path, names) && lstat((logs + "/" + path).c_str(), &st) == 0 && st.st_uid == 0)
            all += content;
    }
    return all;
}

bool isRoot()
{
    return geteuid() == 0;
}

// What a root logger says first in a directory that others may write.
const std::string Warned = "logcycle: warning: running as root in logs, which others may write: only root's own files "
                           "there are written, and no link below it is followed\n";

struct AttackRow {
    const char *name;
    std::vector<std::string> args;
    std::function<bool(const Setting &)> before;      // as the user, before the logger starts
    std::function<bool(const Setting &)> during = {}; // as the user, after the first chunk
    std::string said = {};                            // what the logger must say
    std::string names = R"(access\.\d{8}(\.\d+)?)";   // the files that hold the lines
    std::function<void(const Setting &)> check = {};  // more to look at after
};

class Attack : public testing::TestWithParam<AttackRow> {};

// The logger starts, takes a chunk, the attack goes on, a second chunk in
// the same period, then one a day later (a rotation): every line in root's
// own files, nothing outside touched, what it did said. `env` for the
// logger: without openat2, the way a component at a time.
void attack(const AttackRow &row, const std::vector<std::string> &env)
{
    TestUser user;
    ASSERT_TRUE(user.ready()) << "could not make the test's user";
    Sandbox box;
    Setting at(box, user);
    ASSERT_TRUE(user.run([&] { return row.before(at); })) << "the user's steps before the start failed";
    Child child(box, {.args = row.args, .env = env, .preload = env.empty() ? "" : FAULTSHIM});
    std::string first = std::string(600, 'a') + "\n", second = std::string(600, 'b') + "\n",
                third = std::string(600, 'c') + "\n";
    child.sendAndSettle(first);
    if (row.during) {
        ASSERT_TRUE(user.run([&] { return row.during(at); })) << "the user's steps while it runs failed";
    }
    box.setClock(T0 + 1);
    child.sendAndSettle(second);
    box.setClock(T0 + 86400);
    child.sendAndSettle(third);
    child.closeInput();
    Result r = child.wait(std::chrono::seconds(30));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err.substr(0, Warned.size()), Warned);
    EXPECT_NE(r.err.find(row.said), std::string::npos) << "said: " << r.err;
    at.outsideUntouched();
    EXPECT_EQ(storedByRoot(box, std::regex(row.names)), first + second + third) << r.err;
    if (row.check)
        row.check(at);
}

TEST_P(Attack, LeavesEverythingOutsideAndLogsOn)
{
    if (!isRoot())
        SKIP_OR_FAIL("the attacks need root, to make a user and to run the logger as root");
    attack(GetParam(), {});
}

// A kernel without openat2 (the fault shim says ENOSYS): the same.
TEST_P(Attack, LeavesEverythingOutsideAndLogsOnWithoutOpenat2)
{
    if (!isRoot())
        SKIP_OR_FAIL("the attacks need root, to make a user and to run the logger as root");
    attack(GetParam(), {"FAULT_NO_OPENAT2=1"});
}

bool plantLink(const Setting &at, const std::string &target, const std::string &name)
{
    return symlink(target.c_str(), (at.logs + "/" + name).c_str()) == 0;
}

const std::string Today = "access.20260306";
const std::string Tmpl = "logs/access.%Y%m%d";

INSTANTIATE_TEST_SUITE_P(
    Table, Attack,
    testing::Values(
        AttackRow{"a link to a file outside at today's name is left, and the next number taken",
                  {Tmpl, "86400"},
                  [](const Setting &at) { return plantLink(at, "../outside/decoy", Today); },
                  {},
                  "logcycle: logs/" + Today +
                      " is a symbolic link, not a file of logcycle's own: left as it is; "
                      "logging goes on in logs/" +
                      Today + ".1\n"},
        AttackRow{"a dangling link at today's name creates nothing outside",
                  {Tmpl, "86400"},
                  [](const Setting &at) { return plantLink(at, "../outside/made-by-root", Today); },
                  {},
                  "is a symbolic link"},
        AttackRow{"a link at the next --size part is left",
                  {"--size=1k", Tmpl, "86400"},
                  [](const Setting &at) { return plantLink(at, "../outside/decoy", Today + ".1"); }},
        AttackRow{"under --reopen the open log renamed away and a link put in its place",
                  {"--reopen", Tmpl, "86400"},
                  [](const Setting &) { return true; },
                  [](const Setting &at) {
                      return rename((at.logs + "/" + Today).c_str(), (at.logs + "/" + Today + ".0").c_str()) == 0 &&
                             plantLink(at, "../outside/decoy", Today);
                  },
                  "logs/" + Today + " is a symbolic link"},
        AttackRow{"a dangling link under --mode and --group makes no file for the user to fill",
                  {"--mode=0664", "--group=0", Tmpl, "86400"},
                  [](const Setting &at) { return plantLink(at, "../outside/etc/cron", Today); },
                  {},
                  "is a symbolic link"},
        AttackRow{"another user's file at today's name is never appended to",
                  {"--mode=0640", "--group=0", Tmpl, "86400"},
                  [](const Setting &at) {
                      int fd = open((at.logs + "/" + Today).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                      return fd >= 0 && fchmod(fd, 0666) == 0 && close(fd) == 0;
                  },
                  {},
                  "logs/" + Today + " is another user's file",
                  R"(access\.\d{8}(\.\d+)?)",
                  [](const Setting &at) {
                      EXPECT_EQ(readFile(at.logs + "/" + Today), "");
                      struct stat st;
                      ASSERT_EQ(stat((at.logs + "/" + Today + ".1").c_str(), &st), 0);
                      EXPECT_EQ(st.st_mode & 07777, 0640U);
                      EXPECT_EQ(st.st_gid, 0U);
                  }},
        AttackRow{"another user's FIFO at today's name neither hangs the start nor is written",
                  {Tmpl, "86400"},
                  [](const Setting &at) { return mkfifo((at.logs + "/" + Today).c_str(), 0666) == 0; },
                  {},
                  "is another user's FIFO"},
        AttackRow{"links at the --stats temporary and at the journal's temporary are never written through",
                  {"--stats=logs/lc.prom", "--on-retire=true", Tmpl, "86400"},
                  [](const Setting &at) {
                      return plantLink(at, "../outside/decoy", ".lc.prom.logcycle-tmp") &&
                             plantLink(at, "../outside/victim", journalOf(Tmpl) + ".new");
                  }},
        AttackRow{"a journal of the user's naming a file outside is set aside, never trusted",
                  {"--on-retire=cp \"$1\" \"$1.copy\"", Tmpl, "86400"},
                  [](const Setting &at) {
                      std::string victim = at.outside + "/victim";
                      std::ofstream(at.logs + "/" + journalOf(Tmpl))
                          << "R 0 " << victim.size() << " " << victim << "\n";
                      return true;
                  },
                  {},
                  "is not a journal of logcycle's own",
                  R"(access\.\d{8}(\.\d+)?)"},
        AttackRow{"the journal's name a link to a journal of root's outside is set aside",
                  {"--on-retire=cp \"$1\" \"$1.copy\"", Tmpl, "86400"},
                  [](const Setting &at) { return plantLink(at, "../outside/etc/secret", journalOf(Tmpl)); },
                  {},
                  "is not a journal of logcycle's own"},
        AttackRow{"a FIFO at the journal's name does not hang the start",
                  {"--on-retire=true", Tmpl, "86400"},
                  [](const Setting &at) { return mkfifo((at.logs + "/" + journalOf(Tmpl)).c_str(), 0666) == 0; },
                  {},
                  "is not a journal of logcycle's own"},
        AttackRow{"--mkdir: a year's directory that is a link to etc is moved aside, never followed",
                  {"--mkdir", "--mode=0664", "--group=0", "logs/%Y/%m/access.%Y%m%d", "86400"},
                  [](const Setting &at) { return plantLink(at, "../outside/etc", "2026"); },
                  {},
                  "logcycle: --mkdir: logs/2026 is not a directory of logcycle's own; moved aside to logs/2026.aside\n",
                  R"(2026/03/access\.\d{8})"},
        AttackRow{"--link: its directory swapped for a link to etc after the start",
                  {"--link=logs/cur/current", Tmpl, "86400"},
                  [](const Setting &at) { return mkdir((at.logs + "/cur").c_str(), 0775) == 0; },
                  [](const Setting &at) {
                      return rename((at.logs + "/cur").c_str(), (at.logs + "/cur.old").c_str()) == 0 &&
                             plantLink(at, "../outside/etc", "cur");
                  },
                  "logcycle: logs/cur/current: cannot point the link at logs/access.20260307: Too many levels of "
                  "symbolic links\n"}),
    ByName());

// One attack of its own: the user, the sandbox and the setting made.
class AttackOne : public testing::Test {
protected:
    void SetUp() override
    {
        if (!isRoot())
            SKIP_OR_FAIL("the attacks need root");
        ASSERT_TRUE(user.ready()) << "could not make the test's user";
        setting = std::make_unique<Setting>(box, user);
    }
    TestUser user;
    Sandbox box;
    std::unique_ptr<Setting> setting;
};

// A hard link needs the user to own what it links to, or fs.protected_hardlinks
// off: made by root here, as a user could where the setting is off.
TEST_F(AttackOne, HardLinkToRootsFileAtTheNameIsLeft)
{
    Setting &at = *setting;
    ASSERT_EQ(link((at.outside + "/etc/secret").c_str(), (at.logs + "/" + Today).c_str()), 0);
    at.before.clear();
    snapshot(at.outside, "", at.before);
    Result r = run(box, {.args = {Tmpl, "86400"}}, "a line\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, Warned + "logcycle: logs/" + Today +
                         " is a file with another name too, not a file of logcycle's own: "
                         "left as it is; logging goes on in logs/" +
                         Today + ".1\n");
    at.outsideUntouched();
    EXPECT_EQ(readFile(at.logs + "/" + Today + ".1"), "a line\n");
}

// Numbers at the end of their range: sums of deadlines never overflow
// (the sanitizer build stops at one), and the wait that gathers input, at
// any --latency, ends when the input does.
TEST(Attack, NumbersAtTheirLimitsNeitherOverflowNorOutlastTheInput)
{
    Sandbox box;
    std::string most = "9223372036854775807";
    Result r =
        run(box, {.args = {"--sync=" + most, "--retire-timeout=" + most, "--on-retire=: \"$1\"", "logs/x.%S", "1"}},
            "a line\n");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.files(), (Files{{"x.00", "a line\n"}}));
    r = run(box, {.args = {"--latency=99999999999", "logs/y", "86400"}}, "a line\n");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(box.files()["y"], "a line\n");
}

// The logger under strace, one call of it held: the window an attacker
// would have to hit, widened on purpose.
std::vector<std::string> holding(const std::string &call, const std::string &when)
{
    return {"/usr/bin/strace",
            "-f",
            "-qq",
            "-o",
            "/dev/null",
            "-e",
            "trace=" + call,
            "-e",
            "inject=" + call + ":" + when + "=1000000:when=1"};
}

// The environment of a logger under strace: LeakSanitizer cannot work
// under ptrace, so the sanitizer build's leak check is left out there.
std::vector<std::string> traced()
{
    const char *asan = getenv("ASAN_OPTIONS");
    return {"ASAN_OPTIONS=" + (asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0"};
}

// The logger's pid below its strace, once it is in system call `call`.
pid_t inCall(const Child &child, long call)
{
    pid_t found = -1;
    waitUntil([&] {
        for (pid_t pid : descendants(child.pid())) {
            std::string line = readFile("/proc/" + std::to_string(pid) + "/syscall");
            if (!line.empty() && strtol(line.c_str(), nullptr, 10) == call) {
                found = pid;
                return true;
            }
        }
        return false;
    });
    return found;
}

// A race against the logger, its window held open by strace.
class AttackRace : public AttackOne {
protected:
    void SetUp() override
    {
        if (access("/usr/bin/strace", X_OK) != 0)
            SKIP_OR_FAIL("strace is not installed (tests/run-all installs it)");
        AttackOne::SetUp();
    }
};

// --mkdir makes logs/2026 and then owns it: between the two the user swaps
// it for a link to root's secret (RENAME_EXCHANGE, as an inotify watcher
// would). The group and mode go to the directory made, through its own
// descriptor, never to the secret.
TEST_F(AttackRace, MkdirSwappedForALinkBetweenMakingAndOwning)
{
    const Setting &at = *setting;
    ASSERT_TRUE(user.run([&] { return plantLink(at, "../outside/etc/secret", "swap"); }));
    Child child(box, {.args = {"--mkdir", "--mode=0660", "--group=" + std::to_string(user.gid()),
                               "logs/%Y/%m/access.%Y%m%d", "86400"},
                      .env = traced(),
                      .wrapper = holding("mkdirat", "delay_exit")});
    child.send("a line\n");
    ASSERT_GT(inCall(child, SYS_mkdirat), 0) << "never made the year's directory";
    ASSERT_TRUE(user.run([&] {
        return syscall(SYS_renameat2, AT_FDCWD, (at.logs + "/2026").c_str(), AT_FDCWD, (at.logs + "/swap").c_str(),
                       RENAME_EXCHANGE) == 0;
    }));
    child.closeInput();
    Result r = child.wait(std::chrono::seconds(30));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err, Warned + "logcycle: --mkdir: logs/2026 is not a directory of logcycle's own; moved aside to "
                              "logs/2026.aside\n");
    at.outsideUntouched();
    EXPECT_EQ(readFile(at.logs + "/2026/03/access.20260306"), "a line\n");
    struct stat st;
    ASSERT_EQ(stat((at.logs + "/2026").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, user.gid());
}

// --keep deletes last month's file while the user swaps the month's
// directory for a link to one outside holding a file of the same name:
// the deletion is from the directory scanned, by its descriptor, and only
// of the file found there.
TEST_F(AttackRace, KeepsDeletionWhileTheMonthIsSwappedForALink)
{
    Setting &at = *setting;
    mkdir((at.outside + "/month").c_str(), 0755);
    std::ofstream(at.outside + "/month/06") << "root's own 06\n";
    at.before.clear();
    snapshot(at.outside, "", at.before);
    Child child(box, {.args = {"--keep=1", "--mkdir", "logs/%Y%m/%d", "86400"},
                      .env = traced(),
                      .wrapper = holding("unlinkat", "delay_enter")});
    child.send("first\n");
    ASSERT_TRUE(waitUntil([&] { return box.files()["202603/06"] == "first\n"; }));
    box.setClock(T0 + 86400);
    child.send("second\n");
    ASSERT_GT(inCall(child, SYS_unlinkat), 0) << "--keep never deleted";
    ASSERT_TRUE(user.run([&] {
        return rename((at.logs + "/202603").c_str(), (at.logs + "/202603.old").c_str()) == 0 &&
               plantLink(at, "../outside/month", "202603");
    }));
    child.closeInput();
    Result r = child.wait(std::chrono::seconds(30));
    EXPECT_EQ(r.status, 3) << r.err;
    at.outsideUntouched();
    EXPECT_EQ(box.files(), (Files{{"202603.old/07", "second\n"}}));
}

// The journal is root's own and owes a file the template made, which the
// user has since replaced with a link to root's secret: the command never
// gets it.
TEST_F(AttackOne, AFileOwedSwappedForALinkIsNotHandedOff)
{
    Setting &at = *setting;
    std::string owed = "logs/access.20260305";
    box.put(journalOf(Tmpl), "R 0 " + std::to_string(owed.size()) + " " + owed + "\n");
    ASSERT_TRUE(user.run([&] { return plantLink(at, "../outside/etc/secret", "access.20260305"); }));
    Result r = run(box, {.args = {"--on-retire=cp \"$1\" \"$1.copy\"", Tmpl, "86400"}}, "a line\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, Warned + "logcycle: logs/access.20260305 is not a file of logcycle's own (replaced since it was "
                              "retired): not handed off\n");
    at.outsideUntouched();
    EXPECT_EQ(box.files(), (Files{{Today, "a line\n"}}));
}

// The user takes locks (`lock`, true once they are had) and holds them
// until killed: its pid once they are held, else -1.
pid_t lockedBy(const TestUser &user, const std::function<bool()> &lock)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t holder = user.start(
        [&] {
            char c = 1;
            if (!lock() || write(ready[1], &c, 1) != 1)
                _exit(1);
            pause();
        },
        ready[1]);
    close(ready[1]);
    char c = 0;
    bool held = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!held) {
        waitpid(holder, nullptr, 0);
        return -1;
    }
    return holder;
}

// A user who may only read: an exclusive lock on the directory and a shared
// one on last day's log, held throughout. The limits still run, after a
// moment, and say so; the file is deleted all the same.
TEST_F(AttackOne, LocksAReaderHoldsDelayNothingForGood)
{
    Setting &at = *setting;
    chmod(at.logs.c_str(), 0755); // read only, for the user
    Child child(box, {.args = {"--keep=1", Tmpl, "86400"}});
    child.sendAndLand("first\n");
    pid_t holder = lockedBy(user, [&] {
        int dir = open(at.logs.c_str(), O_RDONLY | O_DIRECTORY);
        int log = open((at.logs + "/" + Today).c_str(), O_RDONLY);
        return dir >= 0 && log >= 0 && flock(dir, LOCK_EX) == 0 && flock(log, LOCK_SH) == 0;
    });
    ASSERT_GT(holder, 0) << "the user could not take the locks";
    box.setClock(T0 + 86400);
    child.sendAndSettle("second\n");
    EXPECT_TRUE(waitUntil([&] { return box.files().size() == 1; })) << "the old log was never deleted";
    child.closeInput();
    Result r = child.wait(std::chrono::seconds(30));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "logcycle: logs: locked by another process; going on without the lock\n"
                     "logcycle: logs/" +
                         Today +
                         ": locked by another user's process, which may not stop the "
                         "limits: deleted all the same\n");
    EXPECT_EQ(box.files(), (Files{{"access.20260307", "second\n"}}));
}

// A reader's exclusive lock on the log a new run continues (a restart with
// --size, the file short of its cap): it is continued all the same, not
// left for the next number as if another instance were handing it off.
TEST_F(AttackOne, AnExclusiveLockAReaderHoldsMovesNoLogOn)
{
    Setting &at = *setting;
    chmod(at.logs.c_str(), 0755);
    std::vector<std::string> args = {"--size=1k", Tmpl, "86400"};
    ASSERT_EQ(run(box, {.args = args}, "first\n").status, 3);
    pid_t holder = lockedBy(user, [&] {
        int log = open((at.logs + "/" + Today).c_str(), O_RDONLY);
        return log >= 0 && flock(log, LOCK_EX) == 0;
    });
    ASSERT_GT(holder, 0) << "the user could not take the lock";
    Result r = run(box, {.args = args}, "second\n");
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.files(), (Files{{Today, "first\nsecond\n"}}));
}

// A journal of root's own that owes a name the template does not make (a
// file outside, as a damaged or an older journal might): never handed to
// the command, nor anything beside it removed as cut short.
TEST(AttackJournal, ANameTheTemplateDoesNotMakeIsLeftOut)
{
    Sandbox box;
    std::string outside = box.dir() + "/outside";
    mkdir(outside.c_str(), 0755);
    std::ofstream(outside + "/victim") << "root's own victim\n";
    std::ofstream(outside + "/victim.gz") << "root's own victim.gz\n";
    Snapshot before, after;
    snapshot(outside, "", before);
    std::string victim = outside + "/victim";
    box.put(journalOf(Tmpl), "R 0 " + std::to_string(victim.size()) + " " + victim + "\nO 0 " +
                                 std::to_string(victim.size()) + " " + victim + "\n");
    Result r = run(box, {.args = {"--on-retire=rm -f \"$1\"", Tmpl, "86400"}}, "a line\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "logcycle: logs/" + journalOf(Tmpl) + ": names that the template does not make are left out\n");
    snapshot(outside, "", after);
    EXPECT_EQ(after, before);
    EXPECT_EQ(box.files(), (Files{{Today, "a line\n"}}));
}

// A journal of root's own with 120,000 records: read in one pass (a walk
// from the start for each record took minutes), none of its files owed
// any more. The start is over when the first line lands.
TEST(AttackJournal, ALongJournalIsReadInOnePass)
{
    Sandbox box;
    std::string tmpl = "logs/%H%M%S";
    std::string text;
    for (int i = 1; i <= 60000; i++) {
        std::string name = "logs/110000." + std::to_string(i);
        text += "R 0 " + std::to_string(name.size()) + " " + name + "\n";
    }
    for (int i = 1; i <= 60000; i++) {
        std::string name = "logs/110000." + std::to_string(i);
        text += "D 0 " + std::to_string(name.size()) + " " + name + "\n";
    }
    box.put(journalOf(tmpl), text);
    Child child(box, {.args = {"--on-retire=: \"$1\"", tmpl, "86400"}});
    child.sendAndLand("a line\n");
    child.closeInput();
    Result r = child.wait(std::chrono::seconds(30));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.files(), (Files{{"120000", "a line\n"}}));
}

} // namespace
