// SPDX-License-Identifier: BSD-2-Clause
#include "retire.h"

#include "beneath.h"

#include "input.h"
#include "message.h"
#include "names.h"
#include "plain.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A failed command is tried again this many seconds after each failure,
// then given up.
constexpr int RetryAfter[] = {2, 10, 60, 300, 1800};
constexpr int Tries = sizeof RetryAfter / sizeof RetryAfter[0];
// After SIGTERM, a command that outlasted --retire-timeout gets this long
// before SIGKILL.
constexpr double KillAfter = 5;
// --max-age applies at least this often while no file is retired.
constexpr time_t IdleLimits = 3600;
// The limits' child ends with these when it could not finish: another
// process holds the directory's lock (tried again this often, in s), or a
// file it drops (tried again after 1, 2, 4, 8 and 16 s).
constexpr int LimitsBusyStatus = 10;
constexpr int LimitsLeftStatus = 11;
// Added to a status: the pass told that only strangers hold the lock.
constexpr int LimitsToldStrangers = 64;
constexpr double LimitsBusyRetry = 0.25;
constexpr int LimitsLeftTries = 5;

// The one set up, for the names an exit owes.
Retirement *inUse = nullptr;

double monotonic()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void dropAtExit()
{
    if (inUse)
        inUse->drop();
}

// The directory a name lies in, as an open descriptor.
int openDirOf(const char *name)
{
    char dir[1040];
    const char *slash = strrchr(name, '/');
    if (!slash)
        return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    snprintf(dir, sizeof dir, "%.*s", slash == name ? 1 : static_cast<int>(slash - name), name);
    return open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void syncPath(const char *path)
{
    // Not waiting for a writer, should the log be a FIFO.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// A retired file and its directory entry on disk; with `all`, its whole
// file system first.
void syncWithDir(const char *name, bool all)
{
    syncPath(name);
    int dir = openDirOf(name);
    if (dir < 0)
        return;
    if (all)
        syncfs(dir);
    fsync(dir);
    close(dir);
}

// In a forked child: every disposition back to the default (SIGPIPE,
// which we ignore, among them; also the C library's internal signals, which
// its own sigaction refuses and its posix_spawn leaves ignored), no signal
// blocked, /dev/null as input, our standard error as output, nothing else
// open but the file's lock, which the command holds until it ends.
void resetChild(int lockFd)
{
    // Not a logger: the name tells it from one, in ps and to a supervisor.
    prctl(PR_SET_NAME, "logcycle-sync");
    // A zeroed kernel sigaction is SIG_DFL with no flags on every layout.
    unsigned long zero[8] = {};
    for (int sig = 1; sig < _NSIG; sig++)
        syscall(SYS_rt_sigaction, sig, zero, nullptr, (_NSIG - 1) / 8);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Room first: under a low limit of descriptors the parent may have used
    // them all.
    int first = 3;
    if (lockFd >= 0 && (lockFd == 3 || dup2(lockFd, 3) == 3))
        first = 4;
    if (close_range(static_cast<unsigned>(first), ~0U, 0) != 0)
        for (int fd = first; fd < 1024; fd++)
            close(fd);
    int nNull = open("/dev/null", O_RDONLY);
    if (nNull < 0 || (nNull != 0 && dup2(nNull, 0) != 0) || dup2(2, 1) != 1)
        _exit(127);
    if (nNull != 0)
        close(nNull);
}

bool olderThan(const timespec &a, const timespec &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// A command that a crash, a power cut or a failure cut short may have left
// its product beside the file (FILE.gz, empty or half written, with FILE
// still there), and a compressor refuses to overwrite it: that goes before
// it runs again. Only a product no older than the file, so made from it, of
// this user's, found in the file's directory as `below` reaches it, never
// through a link.
void removeCutShort(const Beneath &below, const char *name)
{
    const char *leaf;
    char failed[8];
    int dir = below.parent(name, leaf, nullptr, failed, sizeof failed);
    struct stat file;
    if (dir < 0 || fstatat(dir, leaf, &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode)) {
        Beneath::done(dir);
        return;
    }
    for (const char *const *sfx = compressionSuffixes; *sfx; sfx++) {
        char product[1048];
        struct stat st;
        snprintf(product, sizeof product, "%s%s", leaf, *sfx);
        if (fstatat(dir, product, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            !olderThan(st.st_mtim, file.st_mtim))
            unlinkat(dir, product, 0);
    }
    Beneath::done(dir);
}

// What the command made, on disk before it counts as done.
// syncfs does not reach every file system (FUSE gets no request for it), so
// the file's own products (FILE.gz, FILE.zst: its name, a dot, not just a
// part's number) are synced one by one too, and the directory after them.
void syncMade(const char *name)
{
    int dir = openDirOf(name);
    if (dir < 0)
        return;
    syncfs(dir);
    const char *slash = strrchr(name, '/');
    const char *base = slash ? slash + 1 : name;
    size_t len = strlen(base);
    if (DIR *entries = fdopendir(dup(dir))) {
        while (const dirent *e = readdir(entries)) {
            const char *rest = e->d_name + len;
            if (strncmp(e->d_name, base, len) != 0 || rest[0] != '.' || rest[strspn(rest + 1, "0123456789") + 1] == 0)
                continue;
            int fd = openat(dir, e->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                fsync(fd);
                close(fd);
            }
        }
        closedir(entries);
    }
    fsync(dir);
    close(dir);
}

// A copy of the file held on descriptor 3 under its kept name, whole on
// disk with its directory entry: a compressor removes the original before
// its output is on disk, and refuses a file with a second link. Made with
// the original's times, mode and owner, so that it can take its place; held
// exclusively until this process ends, so that no other puts it back while
// the command may still run. False when no whole copy could be made.
bool keepCopy(int dir, const char *leaf)
{
    struct stat file;
    if (fstat(3, &file) != 0 || !S_ISREG(file.st_mode))
        return false;
    unlinkat(dir, leaf, 0);
    int fd = openat(dir, leaf, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    flock(fd, LOCK_EX | LOCK_NB);
    bool whole = true;
    for (off_t at = 0; whole && at < file.st_size;) {
        off_t was = at;
        ssize_t n = copy_file_range(3, &at, fd, nullptr, static_cast<size_t>(file.st_size - at), 0);
        if (n < 0 && (errno == EXDEV || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)) {
            char buf[65536];
            n = pread(3, buf, sizeof buf, was);
            if (n > 0 && write(fd, buf, static_cast<size_t>(n)) != n)
                n = -1;
            if (n > 0)
                at = was + n;
        }
        whole = n > 0 || (n < 0 && errno == EINTR);
    }
    timespec times[2] = {file.st_atim, file.st_mtim};
    // The group --group gave, where this user may give it; the data matters more.
    if (fchown(fd, file.st_uid, file.st_gid) != 0)
        errno = 0;
    if (!whole || fchmod(fd, file.st_mode & 07777) != 0 || futimens(fd, times) != 0 || fsync(fd) != 0) {
        unlinkat(dir, leaf, 0);
        close(fd);
        return false;
    }
    int synced = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (synced >= 0) {
        fsync(synced);
        close(synced);
    }
    return true; // fd stays open, and locked, until this process ends
}

// In the child: a copy of the retired file kept (when `kept` is given),
// the file, its directory entry and the journal on disk, then the command,
// if any, as /bin/sh -c CMD logcycle FILE in a process of its own; what it
// made on disk, and only then the copy removed. This child outlives a
// logger that is killed, so that a command that ran to its end is never
// run again. It ends as the command did.
[[noreturn]] void handOff(const char *command, const char *name, const char *journal, int lockFd, bool ownGroup,
                          bool again, const Beneath &below, Journal *kept)
{
    resetChild(lockFd);
    if (ownGroup)
        setpgid(0, 0);
    if (command && again)
        removeCutShort(below, name);
    char keptLeaf[NAME_MAX + 1];
    int keptDir = command && kept && lockFd >= 0 ? kept->keptAt(name, keptLeaf, sizeof keptLeaf) : -1;
    if (keptDir >= 0 && !keepCopy(keptDir, keptLeaf)) {
        Beneath::done(keptDir);
        keptDir = -1;
    }
    syncWithDir(name, false);
    if (journal)
        syncPath(journal);
    if (!command)
        _exit(0);
    pid_t pid = fork();
    if (pid == 0) {
        const char *argv[] = {"/bin/sh", "-c", command, "logcycle", name, nullptr};
        execv("/bin/sh", const_cast<char *const *>(argv));
        _exit(127);
    }
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pid < 0)
        _exit(127);
    if (WIFSIGNALED(status)) {
        // Ended as the command was; a signal that does not end a process
        // by default leaves the status the shell would give.
        signal(WTERMSIG(status), SIG_DFL);
        kill(getpid(), WTERMSIG(status));
        _exit(128 + WTERMSIG(status));
    }
    if (WEXITSTATUS(status) == 0) {
        syncMade(name);
        // Said while the copy is held: another instance that finds a file
        // of this name (put there since) knows it handed off.
        if (keptDir >= 0)
            kept->handedHere(name);
        if (keptDir >= 0 && unlinkat(keptDir, keptLeaf, 0) == 0) {
            int synced = openat(keptDir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (synced >= 0) {
                fsync(synced);
                close(synced);
            }
        }
    }
    _exit(WEXITSTATUS(status));
}

// In the child: retired files, their directories, on disk; with `all`, the
// whole file system of the first (more were retired than the list holds);
// then the journal, if any, that says they are owed.
void syncEach(const char (*names)[1040], size_t stride, size_t count, bool all)
{
    for (size_t i = 0; names && i < count; i++) {
        const char *name = *reinterpret_cast<const char(*)[1040]>(reinterpret_cast<const char *>(names) + i * stride);
        syncWithDir(name, all && i == 0);
    }
}

[[noreturn]] void syncRetired(const char (*names)[1040], size_t stride, size_t count, bool all, const char *journal)
{
    resetChild(-1);
    syncEach(names, stride, count, all);
    if (journal)
        syncPath(journal);
    _exit(0);
}

} // namespace

bool namesItsFile(const char *command)
{
    return strstr(command, "$1") || strstr(command, "$@") || strstr(command, "${1");
}

PLAIN_ROAD void Retirement::setUp(const Options &opt, const char *szLogRoot)
{
    onRetire_ = opt.onRetire;
    timeoutSeconds_ = opt.retireTimeout;
    lazy_ = !(Limits::given(opt) && limits_.setUp(opt, szLogRoot)) && !onRetire_;
    // An ignored SIGCHLD (or SA_NOCLDWAIT) left by the parent would have
    // the kernel reap the children before their status could be read.
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);
    if (onRetire_)
        setUpHandOff(opt, szLogRoot);
}

void Retirement::setUpHandOff(const Options &opt, const char *szLogRoot)
{
    // The file is the command's $1: one that never names it runs on nothing
    // (a compressor then reads its standard input, /dev/null).
    if (!namesItsFile(onRetire_))
        say("warning: --on-retire: the command never names its file ($1, $@ or ${1}): %s", onRetire_);
    inUse = this;
    atexit(dropAtExit);
    below_.setUpTemplate(szLogRoot);
    journal_.open(szLogRoot, opt.mkdir);
    const char *why;
    sweep_ = names_.compile(szLogRoot, opt.size > 0, why);
    time_t now = time(nullptr);
    for (size_t i = 0; i < journal_.owed(); i++)
        if (journal_.owedFrom(i) <= now)
            enqueue(journal_.owedName(i), true);
    // The file the run before left open is handed off once its period is over.
    if (journal_.lastOpen() && journal_.lastOpenEnd() <= now)
        takeLeft(journal_.lastOpen());
}

PLAIN_ROAD void Retirement::enqueue(const char *name, bool recorded, FileId *id)
{
    if (!queue_) {
        queue_ = static_cast<Entry *>(malloc(RetireQueueBound * sizeof(Entry)));
        if (!queue_) {
            sayFatal("cannot hand off %s: %s", name, strerror(errno));
            return;
        }
    }
    if (id && id->theirs)
        return; // another instance let go of it last, and hands it off
    if (queued_ >= RetireQueueBound) {
        if (onRetire_)
            skipped(name, id);
        if (counts_ && onRetire_)
            counts_->skipped++;
        overflow_ = true;
        return;
    }
    Entry &e = queue_[queued_++];
    snprintf(e.name, sizeof e.name, "%s", name);
    e.due = 0;
    e.tries = 0;
    e.journal = recorded;
    e.again = recorded; // owed by an earlier run
    e.other = false;
    e.lock = -1;
    e.id = id ? *id : FileId{};
    struct stat st;
    if (!e.id.known && lstat(name, &st) == 0 && S_ISREG(st.st_mode))
        e.id = {st.st_dev, st.st_ino, true};
    if (onRetire_ && !recorded)
        recordRetired(e, id);
}

// Owed in the journal, and only then let go of: until then no other
// instance takes it up and hands it off.
void Retirement::recordRetired(Entry &e, FileId *id)
{
    journal_.retired(e.name);
    e.journal = true;
    if (id)
        letGo(*id);
}

void Retirement::skipped(const char *name, FileId *id) const
{
    say("--on-retire: %zu files already wait, skipped the command for %s", queued_, name);
    if (id)
        letGo(*id);
}

void Retirement::letGo(FileId &id)
{
    if (id.lock < 0)
        return;
    flock(id.lock, LOCK_UN);
    close(id.lock);
    id.lock = -1;
}

// Never touched by the limits: the files a command has yet to see, the
// file the run before left open among them until the first open takes it up.
bool Retirement::held(const char *path) const
{
    if (handing() && strcmp(path, running_.name) == 0)
        return true;
    const char *left = firstOpened_ ? nullptr : journal_.lastOpen();
    if (left && strcmp(path, left) == 0)
        return true;
    if (journal_.owes(path))
        return true;
    for (size_t i = 0; i < queued_; i++)
        if (strcmp(path, queue_[i].name) == 0)
            return true;
    return false;
}

// In the limits' child: the journal read again first, for what another
// instance has retired since the last look; unread, it may owe any file.
bool Retirement::heldBy(const char *path, void *by)
{
    auto *r = static_cast<Retirement *>(by);
    if (r->held(path))
        return true;
    return r->journal_.isOpen() && (!r->journal_.catchUp() || r->held(path));
}

// Whether this instance has `path` in hand: its command runs or it waits.
bool Retirement::inHand(const char *path) const
{
    if (handing() && strcmp(path, running_.name) == 0)
        return true;
    for (size_t i = 0; i < queued_; i++)
        if (strcmp(path, queue_[i].name) == 0)
            return true;
    return false;
}

// The journal says whether `name` is still owed a hand-off; without one
// every file is.
bool Retirement::stillOwed(const char *name)
{
    return !journal_.catchUp() || journal_.owes(name);
}

// What the journal says is owed and due, by any instance on the template,
// that this one does not have in hand: an instance that ended, or was
// killed, leaves it to whoever runs on. Whoever claims a file first hands
// it off, and the journal tells the others it is done. With a file opened
// and none retired, the journal goes to disk too.
void Retirement::takeUp(const char *current, bool syncJournal)
{
    if (syncJournal)
        syncDetached(nullptr);
    if (!journal_.catchUp())
        return;
    time_t now = time(nullptr);
    for (size_t i = 0; i < journal_.owed() && queued_ < RetireQueueBound; i++) {
        const char *name = journal_.owedName(i);
        if (journal_.owedFrom(i) <= now && (!current || strcmp(name, current) != 0) && !inHand(name))
            enqueue(name, true);
    }
}

// The file open when the run before ended, taken up while it is claimed,
// if the journal still says so: held, it is a live instance's, which
// retires it; taken up by another meanwhile, it is not owed.
void Retirement::takeLeft(const char *left)
{
    char name[1040];
    snprintf(name, sizeof name, "%s", left);
    Claim how;
    int lock = claim(name, how);
    if (how == Claim::Taken || how == Claim::Stranger) {
        bool read = journal_.catchUp();
        const char *open = journal_.lastOpen();
        if (journal_.owes(name))
            enqueue(name, true);
        else if (!read || (open && strcmp(open, name) == 0))
            enqueue(name, false);
    }
    if (lock >= 0)
        close(lock);
}

// The run's first open under --on-retire: the journal begun if --mkdir
// has only now made its directory, the file the run before left open
// taken up, and the empty files a power cut left removed.
void Retirement::firstOpenHandOff(const char *current)
{
    journal_.openLater();
    const char *left = journal_.lastOpen();
    if (left && strcmp(left, current) != 0 && !inHand(left))
        takeLeft(left);
    sweepEmpty(current);
}

// An empty file the template made, which no instance holds nor the
// journal owes, is one a crash or a power cut left before a line of it was
// on disk (its opening not yet in the journal): removed, not left. Only a
// regular file of this user's, reached below the template's directory.
void Retirement::sweepEmpty(const char *current)
{
    if (!sweep_)
        return;
    sweep_ = false; // once a run
    journal_.catchUp();
    struct stat open;
    bool haveOpen = current && stat(current, &open) == 0;
    TemplateNames::Files files = names_.scan();
    for (size_t i = 0; i < files.count; i++) {
        const TemplateNames::File &f = files.at[i];
        const char *left = journal_.lastOpen();
        if (f.st.st_size != 0 || f.info.compressed || journal_.owes(f.path) || inHand(f.path) ||
            (left && strcmp(left, f.path) == 0) ||
            (haveOpen && f.st.st_dev == open.st_dev && f.st.st_ino == open.st_ino))
            continue;
        const char *leaf;
        char failed[8];
        int dir = below_.parent(f.path, leaf, nullptr, failed, sizeof failed);
        Claim how;
        int lock = dir >= 0 ? claimAt(dir, leaf, how) : -1;
        struct stat st;
        if (lock >= 0 && how == Claim::Taken && fstat(lock, &st) == 0 && st.st_size == 0 && st.st_ino == f.st.st_ino &&
            st.st_dev == f.st.st_dev)
            unlinkat(dir, leaf, 0);
        if (lock >= 0)
            close(lock);
        Beneath::done(dir);
    }
    TemplateNames::release(files);
}

// A pass is owed; it runs in a child of its own once no other runs.
PLAIN_ROAD void Retirement::applyLimits(const char *current)
{
    if (!limits_.any())
        return;
    limitsOwed_ = true;
    limitsDue_ = 0;
    limitsLeftTries_ = 0;
    startLimits(current);
}

void Retirement::startLimits(const char *current)
{
    // No command: what was retired since the last pass began is synced by
    // the next, which is then owed at once.
    if (!onRetire_ && queued_ > 0) {
        limitsOwed_ = true;
        limitsDue_ = 0;
        limitsLeftTries_ = 0;
    }
    if (!limitsOwed_ || pid_ >= 0 || monotonic() < limitsDue_)
        return;
    // What this process writes or retires while the child scans is newer
    // than anything it had when the child began: left alone.
    struct stat open;
    bool haveOpen = current && stat(current, &open) == 0;
    timespec since = haveOpen ? open.st_mtim : timespec{0, 0};
    bool haveSince = haveOpen;
    for (size_t i = 0; i < queued_; i++) {
        struct stat st;
        if (stat(queue_[i].name, &st) == 0 && (!haveSince || olderThan(since, st.st_mtim))) {
            since = st.st_mtim;
            haveSince = true;
        }
    }
    limitsOwed_ = false;
    limitsAt_ = time(nullptr);
    pid_t pid = fork();
    if (pid <= 0) {
        // A child that cannot be had leaves the pass to the loop, as it is.
        if (pid == 0) {
            resetChild(-1);
            prctl(PR_SET_NAME, "logcycle-limits");
            // With no command, what was retired meanwhile goes to disk here,
            // before the pass: one child for both, not two for each file.
            // Synced, it is the pass's to count like any other.
            if (!onRetire_ && queued_ > 0) {
                syncEach(&queue_[0].name, sizeof(Entry), queued_, overflow_);
                queued_ = 0;
            }
        }
        // What every instance owes now, from the journal they share: a
        // file another has retired and not yet handed off is not deleted.
        // Unread, it may owe any file: the pass is left for later.
        Limits::Outcome outcome = journal_.rereadOwed() ? limits_.apply(haveOpen ? &open : nullptr,
                                                                        haveSince ? &since : nullptr, heldBy, this)
                                                        : Limits::Left;
        int code = outcome == Limits::Busy ? LimitsBusyStatus : outcome == Limits::Left ? LimitsLeftStatus : 0;
        if (pid == 0 && limits_.lockToldStrangers())
            code |= LimitsToldStrangers;
        if (pid == 0)
            _exit(code);
        limitsEnded(code);
        return;
    }
    if (!onRetire_) {
        queued_ = 0;
        overflow_ = false;
    }
    pid_ = pid;
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    phase_ = Phase::Limits;
    started_ = monotonic();
    terminated_ = 0;
}

// The limits' child ended: a pass that could not finish is owed again.
void Retirement::limitsEnded(int code)
{
    if (code >= 0 && (code & LimitsToldStrangers)) {
        limits_.markLockToldStrangers();
        code &= ~LimitsToldStrangers;
    }
    if (code == LimitsBusyStatus) {
        if (counts_ && !limitsWait_.waiting())
            counts_->housekeepingDelayed++;
        if (limitsWait_.busy())
            say("%s: another process holds the lock on %s; the limits wait for it", limits_.name(),
                limits_.lockedDir());
        limitsOwed_ = true;
        limitsDue_ = monotonic() + LimitsBusyRetry;
        return;
    }
    if (limitsWait_.ended())
        say("%s: the lock on %s was let go; the limits apply", limits_.name(), limits_.lockedDir());
    if (code == LimitsLeftStatus && !limitsOwed_ && limitsLeftTries_ < LimitsLeftTries) {
        limitsOwed_ = true;
        limitsDue_ = monotonic() + (1 << limitsLeftTries_++);
    } else if (code != 0 && code != LimitsLeftStatus) {
        say("%s: the pass over the files ended with status %d", limits_.name(), code);
    }
}

// Forks the child for the entry: the sync and the command. False when it
// cannot run now (its file is held by a command an earlier run left, or is
// gone); the entry is then dealt with here.
bool Retirement::start(const Entry &e)
{
    running_ = e;
    // The command holds the file's lock while it runs, and this process
    // until the journal says it was handed off. One held elsewhere (another
    // instance writes it or hands it off, a command a killed run left runs
    // on) is looked at again shortly. Held since a try whose command
    // removed it: gone, unless put back.
    struct stat locked;
    if (running_.lock >= 0 && fstat(running_.lock, &locked) == 0 && locked.st_nlink == 0) {
        close(running_.lock);
        running_.lock = -1;
    }
    if (running_.lock < 0) {
        Claim how;
        running_.lock = claim(e.name, how);
        // Gone, with its copy kept: its command was cut short after it
        // removed the file, and before what it made was on disk.
        if (how == Claim::Gone && onRetire_)
            running_.lock = putBack(how, true);
        if (how == Claim::Gone) {
            handled(true, nullptr); // handed off elsewhere, all but the record
            return false;
        }
        if (how == Claim::Foreign) {
            say("%s is not a file of logcycle's own (replaced since it was retired): not handed off", e.name);
            handled(true, nullptr);
            return false;
        }
        // A hand-off of the name runs on elsewhere, on a file that has
        // since left it.
        if (how == Claim::Taken && onRetire_ && journal_.keptHeld(e.name))
            how = Claim::Held;
        if (how == Claim::Held) {
            if (running_.lock >= 0) {
                close(running_.lock);
                running_.lock = -1;
            }
            if (queued_ < RetireQueueBound) {
                queue_[queued_] = e;
                queue_[queued_].due = monotonic() + RetireHeldRetry;
                queue_[queued_++].other = true;
            }
            return false;
        }
    }
    // Claimed: no other instance hands it off now, and the journal says
    // whether one did before.
    if (onRetire_ && running_.lock >= 0 && !stillOwed(e.name)) {
        running_.journal = false;
        handled(true, nullptr); // by another instance, or a run before
        return false;
    }
    struct stat st;
    if (running_.lock >= 0 && running_.id.known && fstat(running_.lock, &st) == 0 &&
        (st.st_dev != running_.id.dev || st.st_ino != running_.id.ino)) {
        // Another file has taken the name since: not ours to hand off.
        close(running_.lock);
        running_.lock = -1;
        say("--on-retire: %s is no longer the file that was retired; its command is not run", e.name);
        if (counts_)
            counts_->skipped++;
        handled(true, nullptr);
        return false;
    }
    running_.other = false;
    // A command that never names its file leaves it be: no copy is kept.
    Journal *keeps = onRetire_ && namesItsFile(onRetire_) ? &journal_ : nullptr;
    pid_t pid = fork();
    if (pid == 0)
        handOff(onRetire_, e.name, journal_.path(), running_.lock, timeoutSeconds_ > 0, running_.again, below_, keeps);
    if (pid < 0) {
        say("--on-retire: cannot run the command for %s: %s", e.name, strerror(errno));
        if (counts_)
            counts_->failed++;
        handled(false, nullptr);
        return false;
    }
    pid_ = pid;
    if (counts_ && onRetire_)
        counts_->run++;
    // Not yet reaped, so the pid cannot have been reused: the pidfd is its.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    phase_ = Phase::Handing;
    started_ = monotonic();
    terminated_ = 0;
    return true;
}

// The running entry is done with: handed off, or failed (`why` says how,
// or null when it was said already). A failure is tried again on the
// schedule, then given up.
void Retirement::handled(bool ok, const char *why)
{
    if (ok || !onRetire_) {
        if (running_.journal)
            journal_.handed(running_.name);
        release(running_);
        return;
    }
    Entry e = running_;
    // Said once, at the first failure.
    if (e.tries == 0 && why)
        say("--on-retire: the command for %s %s; it is tried again 2 s, 10 s, 1 min, 5 min and 30 min after", e.name,
            why);
    if (e.tries >= Tries) {
        say("--on-retire: gave up on %s after %d tries", e.name, Tries + 1);
        givenUp();
        if (e.journal)
            journal_.handed(e.name);
        release(e); // no other instance tries it again either
        return;
    }
    e.due = monotonic() + RetryAfter[e.tries];
    e.tries++;
    e.again = true;
    if (queued_ < RetireQueueBound && queue_)
        queue_[queued_++] = e;
    else
        release(e);
}

// Lets go of the entry's file, once the journal says what became of it.
void Retirement::release(Entry &e)
{
    if (e.lock < 0)
        return;
    close(e.lock);
    e.lock = -1;
}

// The running entry's file, gone, put back from the copy kept while its
// command ran, unless something else has its name now: held exclusively,
// or -1 with `how` Gone, or Held while the process of a command that runs
// on still holds the copy.
int Retirement::putBack(Claim &how, bool runAgain)
{
    char kept[NAME_MAX + 1];
    int keptDir = journal_.keptAt(running_.name, kept, sizeof kept);
    Foreign what;
    struct stat st;
    int copy = keptDir >= 0 ? openOwn(keptDir, kept, O_RDWR | O_CLOEXEC, 0, what, &st) : -1;
    if (copy >= 0 && !S_ISREG(st.st_mode)) {
        close(copy);
        copy = -1;
    }
    if (copy >= 0 && flock(copy, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            how = Claim::Held;
        close(copy);
        copy = -1;
    }
    const char *leaf;
    char failed[8];
    int dir = copy >= 0 ? below_.parent(running_.name, leaf, nullptr, failed, sizeof failed) : -1;
    bool back = dir >= 0 && renameat2(keptDir, kept, dir, leaf, RENAME_NOREPLACE) == 0;
    if (dir >= 0 && !back && errno == EINVAL) {
        // A file system without the flag (FUSE) takes a link, which as
        // surely refuses a name taken; the copy is let go before its own
        // name goes (FUSE keeps a file removed while open under another),
        // and the file claimed again.
        back = linkat(keptDir, kept, dir, leaf, 0) == 0;
        close(copy);
        copy = -1;
        if (back) {
            unlinkat(keptDir, kept, 0);
            copy = claimAt(dir, leaf, how);
        }
    }
    if (!back && copy >= 0) {
        close(copy);
        copy = -1;
    }
    Beneath::done(keptDir);
    if (copy < 0) {
        Beneath::done(dir);
        return -1;
    }
    // What the command had begun to make is from this file: it goes.
    for (const char *const *sfx = compressionSuffixes; *sfx; sfx++) {
        char product[NAME_MAX + 16];
        snprintf(product, sizeof product, "%s%s", leaf, *sfx);
        if (fstatat(dir, product, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid())
            unlinkat(dir, product, 0);
    }
    Beneath::done(dir);
    if (fstat(copy, &st) == 0)
        running_.id = {st.st_dev, st.st_ino, true};
    running_.again = true;
    how = Claim::Taken;
    if (runAgain)
        say("--on-retire: %s was put back from its copy: its command is run again", running_.name);
    else
        say("--on-retire: %s was put back from its copy, as its command had removed it", running_.name);
    return copy;
}

// The running entry given up on: a file its command removed is put back
// first, so that nothing of it is lost; the copy goes.
void Retirement::givenUp()
{
    char kept[NAME_MAX + 1];
    int keptDir = onRetire_ ? journal_.keptAt(running_.name, kept, sizeof kept) : -1;
    if (keptDir < 0)
        return;
    Claim how = Claim::Gone;
    struct stat st;
    int back = lstat(running_.name, &st) != 0 && errno == ENOENT ? putBack(how, false) : -1;
    if (back >= 0)
        close(back);
    else
        unlinkat(keptDir, kept, 0);
    Beneath::done(keptDir);
}

// Whether the running child has ended; then what it meant.
PLAIN_ROAD bool Retirement::reaped()
{
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == 0 || (got < 0 && errno == EINTR))
        return false;
    if (pidfd_ >= 0)
        close(pidfd_);
    pid_ = -1;
    pidfd_ = -1;
    if (lazy_)
        return true;
    if (phase_ == Phase::Limits) {
        limitsEnded(got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return true;
    }
    char why[160];
    bool ok = got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (counts_ && onRetire_ && !ok)
        (terminated_ > 0 ? counts_->timedOut : counts_->failed)++;
    if (got < 0)
        snprintf(why, sizeof why, "was lost: %s", strerror(errno));
    else if (terminated_ > 0)
        snprintf(why, sizeof why, "ran longer than --retire-timeout=%lld and was ended", timeoutSeconds_);
    else if (WIFSIGNALED(status))
        snprintf(why, sizeof why, "was killed by signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
    else
        snprintf(why, sizeof why, "ended with status %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    handled(ok, ok ? nullptr : why);
    return true;
}

// No command and no limit: every file retired meanwhile is synced by one
// child, which nothing waits for.
PLAIN_ROAD void Retirement::startSync()
{
    if (queued_ == 0)
        return;
    pid_t pid = fork();
    if (pid == 0)
        syncRetired(&queue_[0].name, sizeof(Entry), queued_, overflow_, nullptr);
    if (pid < 0)
        return; // tried again at the next retirement
    pid_ = pid;
    queued_ = 0;
    overflow_ = false;
}

void Retirement::startNext(const char *current)
{
    double now = monotonic();
    for (size_t i = 0; pid_ < 0 && i < queued_;) {
        if (queue_[i].due > now) {
            i++;
            continue;
        }
        Entry e = queue_[i];
        memmove(&queue_[i], &queue_[i + 1], (--queued_ - i) * sizeof(Entry));
        if (!start(e))
            applyLimits(current); // a file whose command could not start counts as it is
    }
}

PLAIN_ROAD void Retirement::unqueue(const char *name)
{
    size_t kept = 0;
    for (size_t i = 0; i < queued_; i++) {
        if (strcmp(queue_[i].name, name) != 0)
            queue_[kept++] = queue_[i];
        else
            release(queue_[i]);
    }
    queued_ = kept;
}

// --retire-timeout: SIGTERM to the command's group, then SIGKILL.
PLAIN_ROAD void Retirement::timeOut()
{
    if (pid_ < 0 || phase_ != Phase::Handing || !onRetire_ || timeoutSeconds_ <= 0)
        return;
    double now = monotonic();
    if (terminated_ == 0 && now - started_ >= static_cast<double>(timeoutSeconds_)) {
        kill(-pid_, SIGTERM);
        kill(pid_, SIGTERM);
        terminated_ = now;
    } else if (terminated_ > 0 && now - terminated_ >= KillAfter) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
    }
}

PLAIN_ROAD void Retirement::tend(const char *current)
{
    timeOut();
    while (pid_ >= 0) {
        Phase was = phase_;
        if (!reaped())
            break;
        if (pid_ < 0 && was != Phase::Limits)
            applyLimits(current);
    }
    // The plain copy's retired files are only synced: the rest of the
    // hand-off's code stays unmapped.
    if (!lazy_) {
        startLimits(current);
        startNext(current);
    } else if (pid_ < 0)
        startSync();
    if (pid_ < 0 && limits_.byAge() && time(nullptr) - limitsAt_ >= IdleLimits)
        applyLimits(current);
}

PLAIN_ROAD void Retirement::opened(const char *current, time_t end, const char *retired, FileId &id)
{
    // A name that comes back is no longer retired: it waits for its next
    // retirement. One whose command runs may lose what is appended now.
    unqueue(current);
    if (onRetire_ && handing() && strcmp(running_.name, current) == 0)
        say("--on-retire: %s is open again while its command runs", current);
    if (!retired && retiredOnTime_) {
        // The file before was retired as its period ended: this one now counts.
        retiredOnTime_ = false;
        applyLimits(current);
    }
    if (!retired && !firstOpened_)
        takeUpLeftOpen(current);
    // The file retired is owed before the next one is recorded open: a
    // run killed between the two records would otherwise leave the journal
    // naming neither, and that file never handed off. The same name again
    // is written on: this instance's hold on it goes.
    if (retired)
        enqueue(retired, false, &id);
    else if (id.lock >= 0)
        letGo(id);
    if (journal_.full())
        beginJournalAfresh(current, end);
    else
        journal_.opened(current, end);
    // No hand-off starts now to have the journal on disk with the file's
    // opening: a sync of its own does, or a power cut before the next
    // retirement leaves a file that no run hands off.
    if (onRetire_)
        takeUp(current, !retired);
    tend(current);
    if (retired)
        syncWaiting(retired);
}

// The run's first open: what the run before left open is retired now,
// unless this run goes on appending to it. Whatever ran before (a limits
// pass after an owed file was found held or gone) leaves this to do.
PLAIN_ROAD void Retirement::takeUpLeftOpen(const char *current)
{
    firstOpened_ = true;
    if (onRetire_)
        firstOpenHandOff(current);
    applyLimits(current);
}

// The journal past its bound: begun afresh with what is owed now.
void Retirement::beginJournalAfresh(const char *current, time_t end)
{
    if (!journal_.begin()) {
        journal_.opened(current, end); // begun afresh at a later open
        return;
    }
    for (size_t i = 0; i < queued_; i++)
        journal_.retired(queue_[i].name);
    if (handing())
        journal_.retired(running_.name);
    journal_.opened(current, end);
    journal_.commit();
}

void Retirement::retiredNow(const char *name, FileId &id)
{
    retiredOnTime_ = true;
    enqueue(name, false, &id);
    if (onRetire_)
        takeUp(nullptr, false);
    tend(nullptr);
    syncWaiting(name);
}

// A file left waiting behind a running command goes to disk now, not when
// its turn comes (a command may take minutes). Its hand-off syncs it again.
PLAIN_ROAD void Retirement::syncWaiting(const char *name)
{
    if (!onRetire_ || !handing() || strcmp(running_.name, name) == 0)
        return;
    for (size_t i = 0; i < queued_; i++) {
        if (strcmp(queue_[i].name, name) == 0) {
            syncDetached(&queue_[i]);
            return;
        }
    }
}

// The entry's file, if any, and then the journal that says it is owed, on
// disk, by a grandchild that nothing waits for: its parent ends at once.
void Retirement::syncDetached(const Entry *entry)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (fork() == 0)
            syncRetired(entry ? &entry->name : nullptr, sizeof(Entry), entry ? 1 : 0, false, journal_.path());
        _exit(0);
    }
    while (pid > 0 && waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

int Retirement::fd(int &timeout) const
{
    double wait = -1;
    double now = monotonic();
    auto sooner = [&wait](double s) {
        if (s < 0)
            s = 0;
        if (wait < 0 || s < wait)
            wait = s;
    };
    if (pid_ >= 0 && pidfd_ < 0)
        sooner(1);
    if (pid_ >= 0 && phase_ == Phase::Handing && onRetire_ && timeoutSeconds_ > 0)
        sooner((terminated_ > 0 ? terminated_ + KillAfter : started_ + static_cast<double>(timeoutSeconds_)) - now);
    for (size_t i = 0; pid_ < 0 && i < queued_; i++)
        sooner(queue_[i].due - now);
    if (pid_ < 0 && limitsOwed_)
        sooner(limitsDue_ - now);
    if (limits_.byAge())
        sooner(static_cast<double>(limitsAt_ + IdleLimits - time(nullptr)));
    // Looked at again within a day at most: no wait overflows an int of ms.
    if (wait > 86400)
        wait = 86400;
    timeout = wait < 0 ? -1 : static_cast<int>(wait * 1000) + 1;
    return pidfd_;
}

PLAIN_ROAD void Retirement::finish(const char *current)
{
    if (lazy_) {
        // Not waited for: the syncs finish on their own.
        tend(current);
        pid_ = -1;
        startSync();
        return;
    }
    // Left for whoever runs on the template once its period is over: an
    // instance still running, or the next run, which may append to it first.
    if (onRetire_ && current)
        journal_.left(current);
    time_t t0 = time(nullptr);
    double m0 = monotonic();
    tend(current);
    for (;;) {
        // What waits for a later try is left to the next run; what another
        // instance holds, past a moment, to that instance.
        bool settling = monotonic() - m0 < RetireHeldSettle;
        bool due = false;
        for (size_t i = 0; i < queued_; i++)
            due = due || (queue_[i].tries == 0 && (!queue_[i].other || settling));
        // A pass still owed, unless it waits for files another holds.
        due = due || (limitsOwed_ && limitsLeftTries_ == 0);
        if (pid_ < 0 && !due)
            break;
        // Either clock may end the wait: the wall clock is the one the rest
        // of the program follows, the monotonic one cannot be set back.
        double waited = static_cast<double>(time(nullptr) - t0);
        if (monotonic() - m0 > waited)
            waited = monotonic() - m0;
        if (waited >= RetireFinishWait) {
            if (handing())
                say("--on-retire: end of input, stopped waiting after %d s: still running for %s", RetireFinishWait,
                    running_.name);
            for (size_t i = 0; i < queued_; i++)
                say("--on-retire: end of input, stopped waiting: not run for %s", queue_[i].name);
            if (counts_)
                counts_->skipped += queued_;
            queued_ = 0;
            pid_ = -1; // left to finish on its own
            return;
        }
        awaitInput(false, pidfd_, 250);
        tend(current);
    }
    for (size_t i = 0; i < queued_; i++)
        if (!queue_[i].other)
            say("--on-retire: end of input: %s is left for the next run to try again", queue_[i].name);
    queued_ = 0;
}

void Retirement::drop()
{
    const char *why = stopped() ? "SIGUSR1" : "ending";
    if (handing() && onRetire_ && stopped())
        say("--on-retire: SIGUSR1: the command for %s is left to finish", running_.name);
    for (size_t i = 0; i < queued_; i++)
        say("--on-retire: %s: not run for %s", why, queue_[i].name);
    if (counts_ && onRetire_)
        counts_->skipped += queued_;
    queued_ = 0;
}
