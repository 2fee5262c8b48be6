// SPDX-License-Identifier: BSD-2-Clause
// Runs the real logcycle binary as a child with real pipes, in a scratch
// directory of its own, under a clock the test moves.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <sys/types.h>

namespace harness {

// Path of something CTest hands us through the environment.
std::string fromEnv(const char *name);

// The sandbox's clock at the start: 2026-03-06 12:00:00 UTC, a Friday.
constexpr long long T0 = 1772798400;

using Files = std::map<std::string, std::string>;
// Symbolic links by name, with their targets.
using Links = std::map<std::string, std::string>;

std::string readFile(const std::string &path, long long from = 0);
// Where the symbolic link at `path` points; "" when there is none.
std::string linkTarget(const std::string &path);
// Every process below `pid`, children before their own.
std::vector<pid_t> descendants(pid_t pid);
// Whether `pid` has ended: gone, or a zombie its parent has not reaped.
bool ended(pid_t pid);

// A file of the source tree, by its path below the top.
std::string source(const std::string &relative);

// mkdir -p: false if `path` is not a directory at the end.
bool makeDirs(const std::string &path);

enum class Input { Pipe, Closed, Directory };
enum class Usr1 { Default, Blocked, Ignored };

struct Options {
    std::vector<std::string> args = {}; // after the program name
    std::vector<std::string> env = {};  // NAME=value, besides the clock's
    Input input = Input::Pipe;
    Usr1 usr1 = Usr1::Default;
    long fileSizeLimit = -1;  // RLIMIT_FSIZE, with SIGXFSZ ignored
    std::string preload = {}; // extra LD_PRELOAD, before libfaketime
    bool fakeClock = true;
    bool noArgv = false;                   // exec with an empty argument vector
    std::vector<std::string> wrapper = {}; // runs the program, as valgrind does
    int umask = 022;
    bool nonBlockingInput = false; // O_NONBLOCK on the read end
    bool closeOutputs = false;     // start with standard output and error closed
    bool closeStdout = false;      // start with standard output alone closed
    std::string program = {};      // instead of $LOGCYCLE
    int user = -1;                 // run as this user and group id, without supplementary groups
};

struct Result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// A scratch directory; logs go below logs/, the clock lives beside it.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    const std::string &dir() const { return dir_; }
    // The same directory by a name short enough for a socket's address
    // (108 bytes) and plain enough for a shell word or a server's
    // configuration without quotes, whatever TMPDIR is: a link made at the
    // first call where the name itself is not.
    const std::string &shortDir() const;
    std::string logs() const { return dir_ + "/logs"; }
    void setClock(long long epoch) const;
    // Regular files below logs/, by path relative to it, with contents.
    Files files() const;
    long long totalSize() const;
    void put(const std::string &relative, std::string_view content) const;

private:
    std::string dir_;
    mutable std::string short_;
};

class Child {
public:
    Child(const Sandbox &box, const Options &options);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    int input() const { return in_; }
    // Writes all of data into the pipe (one write call when it fits).
    void send(std::string_view data);
    // Sends data, then waits until the child has read it and the files
    // have grown by its size (what was sent before must have landed).
    void sendAndLand(std::string_view data);
    // Sends data, then waits until the child has read it and waits for
    // input again, in a read of it or in a poll: for when files shrink as
    // the child works, and their sizes tell nothing.
    void sendAndSettle(std::string_view data);
    void closeInput();
    void waitLanded(long long total);
    void waitHandlerInstalled();
    void waitBlockedInRead();
    // Blocked in system call `call` (SYS_write, ...), on descriptor `fd` if given.
    void waitInCall(long call, long fd = -1);
    void waitStopped();
    // Targets of the child's open descriptors, by number.
    std::map<int, std::string> descriptors() const;
    // Whether the open pipe behind the child's standard input (shared with
    // the parent that started it) is non-blocking.
    bool inputNonBlocking() const;
    // What is still in the pipe, read without blocking.
    std::string drainInput();
    // What the child has written to standard error so far, read without
    // blocking; wait() returns it too.
    std::string errors();
    Result wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    const Sandbox &box_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1;     // write end of the child's standard input
    int inKeep_ = -1; // our copy of the read end: leftovers, and no SIGPIPE
    int out_ = -1;
    int err_ = -1;
    std::string errSoFar_;
    bool reaped_ = false;
};

// Runs the child with `input` as its whole standard input and waits.
Result run(const Sandbox &box, const Options &options, std::string_view input = {});

// A chunk sent at a moment of the fake clock, after a change to the sandbox
// if given.
struct Step {
    long long at;
    std::string data;
    std::function<void(const Sandbox &)> before = {};
};

// A run of the child as a table row describes it: the files it finds, the
// chunks it is sent, and how it ends. Rows that need more derive from it.
struct Scenario {
    const char *name;
    std::vector<std::string> args;
    std::vector<Step> steps = {};
    Files expected = {}; // every regular file below logs/ at the end
    std::vector<std::string> env = {};
    Files before = {}; // below logs/ at start, in directories made as needed
    Links links = {};  // symbolic links below logs/ at start
    int status = 3;    // another: the run ends at the last step, which is sent and not waited for
    std::string err = {};
    bool shim = false;       // preload the fault shim
    long fileSizeLimit = -1; // as in Options
    bool shrinks = false;    // files go as it runs: each step is settled, not landed
    int umask = 022;
};

// Puts the files, starts the child at the first step's moment, sends each
// step at its moment and waits until it is stored, closes the input, then
// compares the status, the messages and the files. The caller may prepare
// more in `box` before, and check more after.
void play(const Sandbox &box, const Scenario &scenario);

// Once for the process: its mounts become its own, and what it mounts
// later propagates nowhere. 0, or the errno of the refusal. Needs root and
// a single thread.
int privateMounts();

// A tmpfs at `dir` (made if missing), in a mount namespace of this
// process's own: made private at the first mount, so that no mount is seen
// outside this process and its children, nor outlives them. Needs root and
// a single thread. Detached when it goes.
class Tmpfs {
public:
    Tmpfs(std::string dir, const std::string &options);
    ~Tmpfs();
    Tmpfs(const Tmpfs &) = delete;
    Tmpfs &operator=(const Tmpfs &) = delete;

    // Why it was not mounted; empty once it is.
    const std::string &failure() const { return failure_; }

private:
    std::string dir_;
    std::string failure_;
};

// Polls `done` every millisecond until it holds; false after `limit`.
template <class F> bool waitUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(10));

bool pollFor(bool (*probe)(const void *), const void *arg, std::chrono::milliseconds limit);

template <class F> bool waitUntil(F done, std::chrono::milliseconds limit)
{
    return pollFor([](const void *f) { return (*static_cast<const F *>(f))(); }, &done, limit);
}

// A table row's name as a test name may hold it: letters, digits, underscores.
std::string rowName(std::string_view name);

// Prints a table row as its name; a test file brings it in with
// `using harness::PrintTo;` in the rows' namespace.
template <class Row>
requires requires(const Row &row)
{
    row.name;
}
void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

// Names each row of a table after its `name` field.
struct ByName {
    template <class Row> std::string operator()(const testing::TestParamInfo<Row> &info) const
    {
        return rowName(info.param.name);
    }
};

struct Shell {
    int status;
    std::string output; // standard output and error together
};

// Runs a command through /bin/sh in the test's own environment.
Shell shell(const std::string &command);
// `text` as one word of a command for /bin/sh: a path may hold blanks.
std::string shellWord(const std::string &text);

// The first line of an example file, other than its comments, that the man
// page as `man` renders it does not show whole, indented as an example is;
// empty when it shows every one.
std::string manPageLacks(const std::string &example);

// The usage text, byte for byte, as the program prints it when invoked as prog.
std::string usageText(const std::string &prog);

// The name --on-retire's journal has for a template, below the logs: a dot
// and the template's 64-bit FNV-1a hash.
std::string journalOf(const std::string &tmpl);

// A folder for LOCPATH that holds de_DE.utf8 (built with the tests).
std::string localeDir();

// A group and a user of this test process's own, "lcsec" and its pid, for
// an attacker beside a root logger: made when it is, removed when it goes.
class TestUser {
public:
    TestUser();
    ~TestUser();
    TestUser(const TestUser &) = delete;
    TestUser &operator=(const TestUser &) = delete;

    bool ready() const { return uid_ != static_cast<uid_t>(-1); }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    // Runs `steps` as the user, in a child: whether they all worked.
    bool run(const std::function<bool()> &steps) const;
    // The same, not waited for: what holds on until killed. Of the test's
    // descriptors it keeps only `keep`: a copy of a logger's input would
    // keep its end from coming.
    pid_t start(const std::function<void()> &steps, int keep) const;

private:
    bool made() const;
    std::string name_;
    uid_t uid_ = static_cast<uid_t>(-1);
    gid_t gid_ = static_cast<gid_t>(-1);
};

// A dependency the test needs is missing: a skip that names it where a build
// may lack it (the package's Build-Depends do not hold the web servers), a
// failure in the full test run, which sets LOGCYCLE_NO_SKIP.
bool skipsFail();
#define SKIP_OR_FAIL(reason)                                                                                           \
    do {                                                                                                               \
        if (::harness::skipsFail())                                                                                    \
            GTEST_FAIL() << (reason) << " (LOGCYCLE_NO_SKIP is set: every test must run)";                             \
        else                                                                                                           \
            GTEST_SKIP() << (reason);                                                                                  \
    } while (0)

} // namespace harness
