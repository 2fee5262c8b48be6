// SPDX-License-Identifier: BSD-2-Clause
#include "harness.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef FAULTSHIM32
#define FAULTSHIM32 "" // no 32-bit build is tested
#endif

namespace harness {

namespace {

// A test process started with 0, 1 or 2 closed would hand those numbers to
// its pipes and confuse the child's standard descriptors.
const bool standardDescriptorsOpen = [] {
    // open returns the lowest free number, and each lower one was checked on an earlier turn, so a
    // gap at fd is filled by exactly fd. With 1 closed, the open on that turn returns 1.
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0)
            open("/dev/null", O_RDWR);
    return true;
}();

// The callers pass the failing call itself as the condition, so errno is still that call's own
// when the message is built. Another call in between could replace it.
void check(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

// Appends what the non-blocking pipe holds; false once it is at its end.
bool drain(int fd, std::string &text)
{
    char chunk[65536];
    // Reads until the pipe gives no more. EAGAIN means empty with a writer still holding it, so
    // true; 0 or any other error gives false. The descriptor must already be O_NONBLOCK, or the
    // last read would wait.
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0)
            text.append(chunk, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return n < 0 && errno == EAGAIN;
    }
}

} // namespace

// A file that cannot be opened reads as "", which the /proc readers here take to mean that the
// process is gone. The stream is copied to its end rather than sized first, because /proc files
// report a size of 0.
std::string readFile(const std::string &path, long long from)
{
    std::ifstream file(path, std::ios::binary);
    file.seekg(from);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string linkTarget(const std::string &path)
{
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    // readlink writes no terminating zero, so the string is cut by the count it returns. A failure
    // gives "", which descriptors() uses to skip an entry that closed meanwhile.
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

std::string source(const std::string &relative)
{
    return readFile(std::string(SOURCE_DIR) + "/" + relative);
}

bool makeDirs(const std::string &path)
{
    // The search starts one past the last slash, so the leading slash of an absolute path makes no
    // empty name: "/a/b/c" makes "/a", then "/a/b", and the line after the loop makes the whole
    // path. The results of mkdir are ignored because a directory that exists already is normal;
    // the stat at the end decides the answer.
    for (size_t at = 0; (at = path.find('/', at + 1)) != std::string::npos;)
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// --on-retire's journal lies among the logs under a name of its own: it
// is the program's bookkeeping, not a log, and no test counts it as one.
bool isJournal(const char *name)
{
    return strncmp(name, ".logcycle-", 10) == 0;
}

// The root must end in a slash, since names are appended to it directly. The keys are paths
// relative to it, such as "sub/x". Because of lstat a symbolic link is neither followed nor
// listed, and a directory without regular files leaves no trace in the result.
void walk(const std::string &root, const std::string &relative, Files &files)
{
    DIR *dir = opendir((root + relative).c_str());
    if (!dir)
        return;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || isJournal(name.c_str()))
            continue;
        std::string path = relative.empty() ? name : relative + "/" + name;
        struct stat st;
        if (lstat((root + path).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            walk(root, path, files);
        else if (S_ISREG(st.st_mode))
            files[path] = readFile(root + path);
    }
    closedir(dir);
}

// Adds up the lengths of regular files, counting links as 0. The program may rename or delete
// files during the walk, so an entry that has vanished counts as 0 instead of failing; callers
// that wait simply measure again.
long long sizeBelow(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    if (S_ISREG(st.st_mode))
        return st.st_size;
    if (!S_ISDIR(st.st_mode))
        return 0;
    long long total = 0;
    if (DIR *dir = opendir(path.c_str())) {
        while (dirent *entry = readdir(dir))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0 && !isJournal(entry->d_name))
                total += sizeBelow(path + "/" + entry->d_name);
        closedir(dir);
    }
    return total;
}

int removeEntry(const char *path, const struct stat *, int, FTW *)
{
    // The result is ignored and 0 returned so that nftw goes on to the remaining entries. With
    // FTW_DEPTH a directory comes after its contents, so remove finds it empty.
    remove(path);
    return 0;
}

std::string procFile(pid_t pid, const char *name)
{
    return readFile("/proc/" + std::to_string(pid) + "/" + name);
}

// /proc/PID/syscall: the call's number and arguments while it blocks,
// "running" otherwise; numbers are the kernel's stable interface. False
// unless blocked; `seen` keeps the line for a failure's message.
bool blockedIn(pid_t pid, long &call, long &firstArgument, std::string &seen)
{
    seen = procFile(pid, "syscall");
    seen = seen.substr(0, seen.find('\n'));
    // A line that starts with a digit names a system call. This turns away "running", and also the
    // -1 the kernel writes for a process blocked outside a call.
    if (seen.empty() || !isdigit(static_cast<unsigned char>(seen[0])))
        return false;
    char *rest = nullptr;
    // The number is decimal and the arguments are hexadecimal: "0 0x3 0x7f00 ..." gives call 0 and
    // first argument 3. The second strtol starts where the first stopped and skips the blank and
    // the 0x itself.
    call = strtol(seen.c_str(), &rest, 10);
    firstArgument = strtol(rest, nullptr, 16);
    return true;
}

// Blocked where it waits for input: in a read of descriptor 0, or in a poll
// that watches it; not in the poll that gathers more after a short read,
// which watches nothing and ends by itself in a few milliseconds.
bool waitsForInput(pid_t pid, std::string &seen)
{
    long call = -1, first = -1;
    if (!blockedIn(pid, call, first, seen))
        return false;
    if (call == SYS_read)
        return first == 0;
    if (call != SYS_poll && call != SYS_ppoll)
        return false;
    // The descriptors it polls, read from its memory as it waits.
    unsigned long long at = 0, count = 0;
    pollfd fds[8];
    // The first two arguments of poll and ppoll are the array's address and its length. An empty
    // array watches nothing, and one longer than fds would not fit the buffer, so both count as
    // not waiting.
    if (sscanf(seen.c_str(), "%*d 0x%llx 0x%llx", &at, &count) != 2 || count == 0 || count > std::size(fds))
        return false;
    int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0)
        return false;
    ssize_t n = pread(mem, fds, count * sizeof *fds, static_cast<off_t>(at));
    close(mem);
    // The entries are looked at only if the whole array was read; after a short or failed pread
    // the loop does not run and the answer is false. Descriptor 0 must be there with POLLIN, since
    // a poll on other descriptors is no wait for input.
    for (size_t i = 0; n == static_cast<ssize_t>(count * sizeof *fds) && i < count; i++)
        if (fds[i].fd == 0 && (fds[i].events & POLLIN) != 0)
            return true;
    return false;
}

} // namespace

bool ended(pid_t pid)
{
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The second field is the program's name in parentheses and may itself hold blanks or a ')',
    // so the last one is searched for. In "42 (a) b) Z 1" the state is then two places on, Z. A
    // zombie counts as ended, and so does a process with no stat file.
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

// Lists the children that the process's main thread started, each followed by its own descendants.
// It is a snapshot: processes that start or end during the walk may be missed or already be gone.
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

std::string fromEnv(const char *name)
{
    const char *value = getenv(name);
    if (!value || !*value)
        throw std::runtime_error(std::string(name) + " is not set: run the tests through ctest");
    return value;
}

std::string rowName(std::string_view name)
{
    std::string id;
    // Distinct names can become the same id, as "a-b" and "a.b" both give "a_b", so names used
    // together must differ in more than their punctuation. The cast is needed because isalnum is
    // undefined for negative values.
    for (char c : name)
        id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return id;
}

std::string shellWord(const std::string &text)
{
    std::string word = "'";
    // Inside single quotes the shell treats only the quote itself specially, so each one closes
    // the word, adds an escaped quote and opens the word again: it's becomes 'it'\''s'.
    for (char c : text)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

Shell shell(const std::string &command)
{
    Shell result{-1, {}};
    // The redirection is appended to the text, so in a pipeline or list it applies to the last
    // command only; earlier ones need their own. A status of -1 means that popen failed or the
    // shell did not exit normally.
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        result.output.append(chunk, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string manPageLacks(const std::string &example)
{
    // Static, so the page is formatted once per test process. The wide MANWIDTH keeps long example
    // lines from being wrapped, and col removes overstrikes and turns tabs into blanks, so that
    // lines can be compared as plain text.
    static const Shell man =
        shell("MANWIDTH=200 man -l " + shellWord(std::string(SOURCE_DIR) + "/doc/logcycle.1") + " | col -bx");
    if (man.status != 0)
        return "(man failed: " + man.output + ")";
    for (size_t at = 0; at < example.size();) {
        size_t end = example.find('\n', at);
        std::string line = example.substr(at, end - at);
        // A line counts as present only if it is indented by at least two blanks and runs to the
        // end of its line, so a longer command that merely begins the same way does not match.
        // Empty lines and those starting with # are passed over.
        if (!line.empty() && line[0] != '#' && man.output.find("  " + line + "\n") == std::string::npos)
            return line;
        // After a last line without a newline, at becomes npos, the largest size_t, which ends the
        // loop.
        at = end == std::string::npos ? end : end + 1;
    }
    return "";
}

std::string usageText(const std::string &prog)
{
    return prog +
           " <logfile template> <rotation time in seconds> [locale]\n\n"
           "Add this:\n\nTransferLog \"|" +
           prog +
           " /some/where.%Y%m%d 86400\"\n\n"
           "to corvex.conf. The generated name will be /some/where.nnnn where nnnn is the\n"
           "system time at which the log nominally starts (N.B. this time will always be a\n"
           "multiple of the rotation time, so you can synchronize cron scripts with it).\n"
           "At the end of each rotation time a new log is started.\n"
           "The time is converted according to the format specification for strftime\n"
           "given in the logfile template using the optional LC_TIME locale.\n"
           "It can also be used for ErrorLog";
}

std::string journalOf(const std::string &tmpl)
{
    // This is 64-bit FNV-1a: each byte is xored in first, then multiplied, wrapping at 64 bits.
    // The order and the unsigned cast matter, since a byte above 127 would otherwise be
    // sign-extended and give another name. The prefix is the one isJournal looks for.
    unsigned long long h = 14695981039346656037ULL;
    for (char c : tmpl)
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    char name[40];
    snprintf(name, sizeof name, ".logcycle-%016llx", h);
    return name;
}

std::string localeDir()
{
    return TEST_LOCPATH;
}

bool skipsFail()
{
    const char *value = getenv("LOGCYCLE_NO_SKIP");
    // Unset, empty and exactly "0" mean no; any other value means yes, even "00".
    return value && *value && strcmp(value, "0") != 0;
}

bool pollFor(bool (*probe)(const void *), const void *arg, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The probe comes before the deadline check, so it runs at least once even with a limit of 0.
    // The steady clock keeps the limit right if the system time is changed meanwhile.
    while (!probe(arg)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

Sandbox::Sandbox()
{
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/logcycle-test.XXXXXX";
    // mkdtemp replaces the X's in the string's own buffer, so afterwards the pattern is the
    // directory's real name.
    check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    dir_ = pattern;
    check(mkdir(logs().c_str(), 0755) == 0, "mkdir logs");
    // The clock file has to exist before the first child starts, because the child's faked time is
    // read from it.
    setClock(T0);
}

Sandbox::~Sandbox()
{
    // shortDir may have answered with the directory itself, and then there is no link to remove.
    // FTW_PHYS below keeps nftw from following links a test made, so their targets outside the
    // sandbox survive.
    if (!short_.empty() && short_ != dir_)
        unlink(short_.c_str());
    nftw(dir_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

const std::string &Sandbox::shortDir() const
{
    if (!short_.empty())
        return short_;
    // The directory itself serves if it is under 64 characters and holds only characters from this
    // list. "/tmp/logcycle-test.Ab12Cd" has 25 and is returned as it is; a TMPDIR with a blank in
    // it leads to the link below. The answer is kept, so later calls give the same name.
    if (dir_.size() < 64 &&
        dir_.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-") ==
            std::string::npos) {
        short_ = dir_;
        return short_;
    }
    std::string name = "/tmp/lc.XXXXXX";
    check(mkdtemp(name.data()) != nullptr, "mkdtemp");
    // symlink fails on a name that exists, so the empty directory that mkdtemp made to find a free
    // name must go first.
    check(rmdir(name.c_str()) == 0 && symlink(dir_.c_str(), name.c_str()) == 0, "short link");
    short_ = name;
    return short_;
}

void Sandbox::setClock(long long epoch) const
{
    // Renamed into place so the child never reads a half-written time.
    std::string next = dir_ + "/clock.next";
    {
        // The inner scope closes the file, and so writes out its buffer, before the rename;
        // without it the new name could show an empty file.
        std::ofstream file(next, std::ios::trunc);
        file << epoch << "\n";
    }
    check(rename(next.c_str(), (dir_ + "/clock").c_str()) == 0, "rename clock");
}

Files Sandbox::files() const
{
    Files files;
    walk(logs() + "/", "", files);
    return files;
}

long long Sandbox::totalSize() const
{
    return sizeBelow(logs());
}

// Replaces the whole content of an existing file. A directory in the relative path must exist
// beforehand; play makes it with makeDirs.
void Sandbox::put(const std::string &relative, std::string_view content) const
{
    std::ofstream file(logs() + "/" + relative, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

namespace {

bool is32Bit(const std::string &program)
{
    // The ELF identification: byte 4 is the class, 1 for 32-bit.
    char ident[5] = {};
    std::ifstream(program, std::ios::binary).read(ident, sizeof ident);
    // The literal is split because a hex escape takes in every hex digit that follows, and the E
    // of ELF is one. A script or an unreadable file fails this comparison and so counts as not
    // 32-bit.
    return memcmp(ident,
                  "\x7f"
                  "ELF",
                  4) == 0 &&
           ident[4] == 1;
}

// The clock a whole run of the suite was moved to (FAKETIME, as
// tests/run-all sets it), for a child without a clock of its own: so that
// such a row, too, shows what it does on another date. Not where a standard
// descriptor starts closed: libfaketime would take its number. Nor under a
// wrapper: one that changes user (setpriv) hands on libfaketime's semaphore,
// which the other user may not open.
const char *movedClock(const Options &options)
{
    const char *moved = getenv("FAKETIME");
    bool closed = options.closeOutputs || options.closeStdout || options.input == Input::Closed;
    bool plain = options.wrapper.empty() && options.user < 0;
    return moved && *moved && !options.fakeClock && !closed && plain ? moved : nullptr;
}

} // namespace

Child::Child(const Sandbox &box, const Options &options) : box_(box)
{
    std::string program = options.program.empty() ? fromEnv("LOGCYCLE") : options.program;

    // The environment is built from nothing rather than inherited, so the tester's own settings do
    // not reach the program. The sanitizer options are handed on by name, and the test's own
    // entries come last and so override everything set before them.
    std::map<std::string, std::string> env = {{"TZ", "UTC0"}};
    // A 32-bit program cannot load libfaketime or the 64-bit shim: the shim
    // built for it takes their place and reads the sandbox's clock itself.
    std::string shim = is32Bit(program) ? FAULTSHIM32 : "";
    if (!shim.empty()) {
        if (options.fakeClock)
            env["FAULT_TIME_FILE"] = box.dir() + "/clock";
        if (options.fakeClock || !options.preload.empty())
            env["LD_PRELOAD"] = shim;
    } else if (options.fakeClock) {
        std::string preload = std::string(LIBFAKETIME);
        // The dynamic linker searches preloaded libraries in order, so the test's own library
        // comes before libfaketime and its functions are found first.
        if (!options.preload.empty())
            preload = options.preload + ":" + preload;
        env["LD_PRELOAD"] = preload;
        env["FAKETIME_TIMESTAMP_FILE"] = box.dir() + "/clock";
        env["FAKETIME_FMT"] = "%s";
        // Without this libfaketime would keep an old time for a while, and a setClock during the
        // run would not show at the next time call. The monotonic clock stays real, so waits
        // measured by it still pass at their normal rate.
        env["FAKETIME_NO_CACHE"] = "1";
        env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
    } else if (const char *moved = movedClock(options)) {
        env["LD_PRELOAD"] = options.preload.empty() ? LIBFAKETIME : options.preload + ":" + LIBFAKETIME;
        env["FAKETIME"] = moved;
        env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
    } else if (!options.preload.empty()) {
        env["LD_PRELOAD"] = options.preload;
    }
    for (const char *pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *value = getenv(pass))
            env[pass] = value;
    for (const std::string &entry : options.env) {
        // Splits at the first '=', so "A=b=c" sets A to "b=c". Every entry must contain one.
        size_t eq = entry.find('=');
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }

    // Everything the child needs is built before fork: the test may run
    // threads, and allocating in a forked child of a threaded process can hang.
    std::vector<std::string> envText;
    for (const auto &[name, value] : env)
        envText.push_back(name + "=" + value);
    // These pointers lead into the strings of envText, so that vector must not change from here
    // until execve: growing it would move the strings. The same holds for argText and argv.
    std::vector<char *> envp;
    for (std::string &entry : envText)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText = options.wrapper;
    argText.push_back(program);
    argText.insert(argText.end(), options.args.begin(), options.args.end());
    std::vector<char *> argv;
    // With noArgv the program starts with an empty argument list; execve still gets its path from
    // argText. With a wrapper, that path is the wrapper's and the program is its first argument.
    if (!options.noArgv)
        for (std::string &arg : argText)
            argv.push_back(arg.data());
    argv.push_back(nullptr);

    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec removes the original descriptors in the program, while the copies dup2 makes
    // on 0 to 2 lack the flag and stay. If the program kept the write end of its own input, it
    // would never see the end of it.
    check(pipe2(inPipe, O_CLOEXEC) == 0, "pipe");
    check(pipe2(outPipe, O_CLOEXEC) == 0, "pipe");
    check(pipe2(errPipe, O_CLOEXEC) == 0, "pipe");
    int directory = -1;
    if (options.input == Input::Directory)
        check((directory = open(box.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0, "open dir");

    pid_ = fork();
    check(pid_ >= 0, "fork");
    if (pid_ == 0) {
        if (options.input == Input::Pipe)
            dup2(inPipe[0], 0);
        else if (options.input == Input::Directory)
            dup2(directory, 0);
        else
            close(0);
        // The flag belongs to the open pipe end, not to the descriptor number, so it lasts through
        // execve and also shows on the copy the parent keeps as inKeep_.
        if (options.nonBlockingInput)
            fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
        if (options.closeOutputs) {
            close(1);
            close(2);
        } else {
            dup2(outPipe[1], 1);
            dup2(errPipe[1], 2);
            if (options.closeStdout)
                close(1);
        }
        umask(static_cast<mode_t>(options.umask));
        // A setup failure ends with 126 and a failed execve with 127, as in a shell. _exit is used
        // so that the copied buffers and exit handlers of the test process do not run a second
        // time.
        if (chdir(box.dir().c_str()) != 0)
            _exit(126);
        sigset_t mask;
        sigemptyset(&mask);
        if (options.usr1 == Usr1::Blocked)
            sigaddset(&mask, SIGUSR1);
        // The mask and ignored signals pass through execve, so both are set outright; whatever the
        // test runner blocks or ignores would otherwise change how the program behaves.
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        signal(SIGUSR1, options.usr1 == Usr1::Ignored ? SIG_IGN : SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        if (options.fileSizeLimit >= 0) {
            // With the signal ignored, a write beyond the limit fails with EFBIG and the program
            // can handle it; by default the signal would kill it.
            signal(SIGXFSZ, SIG_IGN);
            rlim_t limit = static_cast<rlim_t>(options.fileSizeLimit);
            struct rlimit rl = {limit, limit};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        // Dropped here rather than by a wrapper, so that libfaketime's shared
        // memory is made by the user the program runs as.
        if (options.user >= 0) {
            auto id = static_cast<uid_t>(options.user);
            // The order is fixed: once setuid has given up root, the process may no longer change
            // its groups.
            if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0)
                _exit(126);
        }
        execve(argText.front().c_str(), argv.data(), envp.data());
        _exit(127);
    }

    // The descriptor becomes readable when the process ends, so wait() can poll for the end
    // together with the output pipes.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    check(pidfd_ >= 0, "pidfd_open");
    in_ = inPipe[1];
    // While the parent holds the read end too, a write after the child's death raises no SIGPIPE
    // in the test, and drainInput can still fetch what the child left unread.
    inKeep_ = inPipe[0];
    out_ = outPipe[0];
    err_ = errPipe[0];
    // Read while waiting, and after the end without waiting for a descendant
    // that may still hold the pipes.
    for (int fd : {out_, err_})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The parent's write ends must go, or drain would never find the end of the output pipes.
    close(outPipe[1]);
    close(errPipe[1]);
    if (directory >= 0)
        close(directory);
    if (options.input != Input::Pipe)
        closeInput();
}

Child::~Child()
{
    // Once wait() has collected the child, its number may belong to another process, so it must
    // not be signalled again.
    if (!reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {pidfd_, in_, inKeep_, out_, err_})
        if (fd >= 0)
            close(fd);
    // libfaketime leaves these behind when its process is killed.
    std::string id = std::to_string(pid_);
    unlink(("/dev/shm/faketime_shm_" + id).c_str());
    unlink(("/dev/shm/sem.faketime_sem_" + id).c_str());
}

// A write may take only part of the data, so the rest is sent again. The write end is blocking:
// data larger than the pipe holds waits here until the child reads. It throws if called with data
// after closeInput.
void Child::send(std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = write(in_, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        check(n > 0, "write to child");
        data.remove_prefix(static_cast<size_t>(n));
    }
}

void Child::sendAndLand(std::string_view data)
{
    // The goal is worked out before sending, since the child may write at once: 100 bytes present
    // and 20 sent give 120. This fits only where every byte sent adds one byte to the files;
    // sendAndSettle serves the other cases.
    long long total = box_.totalSize() + static_cast<long long>(data.size());
    send(data);
    waitLanded(total);
}

void Child::sendAndSettle(std::string_view data)
{
    send(data);
    std::string seen;
    bool settled = waitUntil([&] {
        int queued = 0;
        // Both parts are needed. A child still shown in its read while bytes are queued is about
        // to wake, and an empty pipe alone may mean that it is still working on what it took.
        return ioctl(in_, FIONREAD, &queued) == 0 && queued == 0 && waitsForInput(pid_, seen);
    });
    if (!settled)
        ADD_FAILURE() << "child never waited for input again (last seen in /proc/PID/syscall: "
                      << (seen.empty() ? "no process" : seen) << ")";
}

void Child::closeInput()
{
    if (in_ >= 0)
        close(in_);
    in_ = -1;
}

void Child::waitLanded(long long total)
{
    bool landed = waitUntil([&] {
        // With the input closed there is no queue to ask about, and the size alone decides. The
        // total must match exactly, so a file that is too long fails the wait as well.
        int queued = 0;
        if (in_ >= 0 && ioctl(in_, FIONREAD, &queued) != 0)
            return false;
        return queued == 0 && box_.totalSize() == total;
    });
    if (!landed)
        ADD_FAILURE() << "files never reached " << total << " bytes (have " << box_.totalSize() << ")";
}

void Child::waitHandlerInstalled()
{
    std::string seen;
    bool installed = waitUntil([&] {
        std::string status = procFile(pid_, "status");
        size_t at = status.find("SigCgt:");
        if (at == std::string::npos)
            return false;
        seen = status.substr(at, status.find('\n', at) - at);
        // SigCgt is a hexadecimal mask in which signal n has bit n - 1; where SIGUSR1 is 10 that
        // is bit 9, 0x200. A SIGUSR1 sent before the bit appears would meet the default action and
        // kill the program.
        return (std::stoull(status.substr(at + 7), nullptr, 16) & (1ULL << (SIGUSR1 - 1))) != 0;
    });
    if (!installed)
        ADD_FAILURE() << "SIGUSR1 handler never installed (last seen: " << (seen.empty() ? "no process" : seen) << ")";
}

// In the read of standard input, or in the wait before it that options
// which watch the clock or a child make.
void Child::waitBlockedInRead()
{
    std::string seen;
    bool blocked = waitUntil([&] { return waitsForInput(pid_, seen); });
    if (!blocked)
        ADD_FAILURE() << "child never waited for input (last seen in /proc/PID/syscall: "
                      << (seen.empty() ? "no process" : seen) << ")";
}

void Child::waitInCall(long call, long fd)
{
    std::string seen;
    bool blocked = waitUntil([&] {
        long in = -1, first = -1;
        // A negative fd accepts the call on any descriptor; otherwise the call's first argument
        // must equal it.
        return blockedIn(pid_, in, first, seen) && in == call && (fd < 0 || first == fd);
    });
    if (!blocked)
        ADD_FAILURE() << "child never blocked in system call " << call << (fd < 0 ? "" : " on descriptor ")
                      << (fd < 0 ? "" : std::to_string(fd))
                      << " (last seen in /proc/PID/syscall: " << (seen.empty() ? "no process" : seen) << ")";
}

std::map<int, std::string> Child::descriptors() const
{
    std::map<int, std::string> fds;
    std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *entry = readdir(d)) {
            if (entry->d_name[0] == '.')
                continue;
            std::string target = linkTarget(dir + "/" + entry->d_name);
            if (!target.empty())
                fds[atoi(entry->d_name)] = target;
        }
        closedir(d);
    }
    return fds;
}

void Child::waitStopped()
{
    char state = '?';
    bool stopped = waitUntil([&] {
        std::string stat = procFile(pid_, "stat");
        size_t paren = stat.rfind(')');
        state = paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
        return state == 'T';
    });
    if (!stopped)
        ADD_FAILURE() << "child never stopped (last state seen: " << state << ")";
}

bool Child::inputNonBlocking() const
{
    // Asks through the parent's own descriptor, which shares its status flags with the child's
    // standard input.
    return (fcntl(inKeep_, F_GETFL) & O_NONBLOCK) != 0;
}

std::string Child::drainInput()
{
    // Those flags are shared with the child, so from here on inputNonBlocking answers true
    // whatever the program did. Ask it first.
    fcntl(inKeep_, F_SETFL, fcntl(inKeep_, F_GETFL) | O_NONBLOCK);
    std::string text;
    drain(inKeep_, text);
    return text;
}

// Returns everything since the start, not just what is new. wait() begins its result with the same
// text, so output read here is not lost there.
std::string Child::errors()
{
    drain(err_, errSoFar_);
    return errSoFar_;
}

Result Child::wait(std::chrono::milliseconds limit)
{
    Result result;
    result.err = errSoFar_;
    // Output is read as it comes: a child that writes more than a pipe holds
    // (valgrind, a sanitizer's report) would otherwise block until the limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false, outOpen = true, errOpen = true;
    while (!ended) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        // poll skips a negative descriptor. A pipe at its end has to be taken out this way, since
        // its hang-up would make every poll return at once and the loop would spin.
        pollfd pfds[3] = {{pidfd_, POLLIN, 0}, {outOpen ? out_ : -1, POLLIN, 0}, {errOpen ? err_ : -1, POLLIN, 0}};
        if (poll(pfds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        if (pfds[1].revents)
            outOpen = drain(out_, result.out);
        if (pfds[2].revents)
            errOpen = drain(err_, result.err);
        ended = pfds[0].revents != 0;
    }
    if (!ended) {
        std::string stat = procFile(pid_, "stat");
        size_t paren = stat.rfind(')');
        // The message is put together before the kill, while /proc still shows where the child
        // hangs.
        ADD_FAILURE() << "child did not end within " << limit.count() << " ms (state "
                      << (paren + 2 < stat.size() ? stat.substr(paren + 2, 1) : "?") << ", in "
                      << procFile(pid_, "syscall").substr(0, 40) << "); its standard error so far: " << result.err;
        kill(pid_, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    // A death by signal is reported the way a shell does it: SIGKILL, 9, becomes 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Fetches what the child wrote between the last poll and its end.
    drain(out_, result.out);
    drain(err_, result.err);
    return result;
}

void play(const Sandbox &box, const Scenario &s)
{
    for (const auto &[path, content] : s.before) {
        if (size_t slash = path.rfind('/'); slash != std::string::npos) {
            // A failed ASSERT returns from play only, so the calling test goes on after it.
            ASSERT_TRUE(makeDirs(box.logs() + "/" + path.substr(0, slash))) << path;
        }
        box.put(path, content);
    }
    for (const auto &[name, target] : s.links)
        ASSERT_EQ(symlink(target.c_str(), (box.logs() + "/" + name).c_str()), 0) << name;
    // The clock is set before the child starts, so that the program already sees the first step's
    // time while it sets itself up.
    if (!s.steps.empty())
        box.setClock(s.steps.front().at);
    Options options{.args = s.args, .env = s.env, .fileSizeLimit = s.fileSizeLimit, .umask = s.umask};
    if (s.shim)
        options.preload = FAULTSHIM;
    Child child(box, options);
    for (size_t i = 0; i < s.steps.size(); i++) {
        const Step &step = s.steps[i];
        if (step.before)
            step.before(box);
        box.setClock(step.at);
        // The last step needs no wait of its own: closing the input and waiting for the exit below
        // cover it. With an expected status of 3 it is waited for like the others.
        if (s.status != 3 && i + 1 == s.steps.size())
            child.send(step.data);
        else if (s.shrinks)
            child.sendAndSettle(step.data);
        else
            child.sendAndLand(step.data);
    }
    child.closeInput();
    Result r = child.wait();
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.err, s.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(box.files(), s.expected);
}

int privateMounts()
{
    // Done once per process, with the errno kept for later callers. Making every mount private,
    // recursively, keeps the mounts of the tests from spreading to the rest of the system.
    static const int refused = [] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return errno;
        return 0;
    }();
    return refused;
}

Tmpfs::Tmpfs(std::string dir, const std::string &options) : dir_(std::move(dir))
{
    // A failure is stored in failure_ rather than thrown. The destructor unmounts only if it is
    // empty, so it never detaches something this object did not mount.
    if (int refused = privateMounts()) {
        failure_ = std::string("no private mount namespace: ") + strerror(refused);
        return;
    }
    mkdir(dir_.c_str(), 0755);
    if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0)
        failure_ = "mount tmpfs at " + dir_ + ": " + strerror(errno);
}

Tmpfs::~Tmpfs()
{
    if (failure_.empty())
        umount2(dir_.c_str(), MNT_DETACH);
}

Result run(const Sandbox &box, const Options &options, std::string_view input)
{
    Child child(box, options);
    if (options.input == Input::Pipe) {
        child.send(input);
        child.closeInput();
    }
    return child.wait();
}

TestUser::TestUser()
{
    // The process number keeps test processes that run side by side from sharing, and deleting,
    // one another's user.
    name_ = "lcsec" + std::to_string(getpid());
    // Others' useradd may hold the lock on /etc/passwd for a moment.
    for (int tries = 0; tries < 50 && !made(); tries++) {
        // With -f groupadd succeeds if the group is there already, so a retry after only useradd
        // failed can still work. The 50 tries sleep for about a second in all.
        shell("groupadd -f " + name_ + " 2>/dev/null; useradd -M -N -g " + name_ + " -s /usr/sbin/nologin " + name_ +
              " 2>/dev/null");
        if (!made())
            usleep(20000);
    }
    if (const struct passwd *pw = getpwnam(name_.c_str())) {
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
    }
}

TestUser::~TestUser()
{
    for (int tries = 0; tries < 50; tries++) {
        shell("userdel " + name_ + " 2>/dev/null; groupdel " + name_ + " 2>/dev/null");
        // Both lookups must fail before the loop stops, since the group can outlast the user if
        // its removal met a lock.
        if (!getpwnam(name_.c_str()) && !getgrnam(name_.c_str()))
            break;
        usleep(20000);
    }
}

bool TestUser::made() const
{
    return getpwnam(name_.c_str()) != nullptr;
}

// Runs the steps in a forked copy, so what they change in memory is lost; only their yes or no
// comes back, as the exit status. A failed change of user or a death by signal also gives false.
bool TestUser::run(const std::function<bool()> &steps) const
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(1, &gid_) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0)
            _exit(126);
        _exit(steps() ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

pid_t TestUser::start(const std::function<void()> &steps, int keep) const
{
    pid_t pid = fork();
    if (pid == 0) {
        // Inherited descriptors are closed, because a pipe end held by this longer-lived process
        // would keep its reader from seeing the end. Only keep, if it is 3 or above, and the
        // standard three stay open.
        for (int fd = 3; fd < 1024; fd++)
            if (fd != keep)
                close(fd);
        if (setgroups(1, &gid_) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0)
            _exit(126);
        steps();
        _exit(0);
    }
    // Returns without waiting, so the caller has to end and collect the process.
    return pid;
}

} // namespace harness
