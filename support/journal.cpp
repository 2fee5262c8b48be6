// SPDX-License-Identifier: BSD-2-Clause
#include "journal.h"

#include "beneath.h"
#include "message.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// More files owed than this and the journal is damaged.
constexpr size_t MostOwed = 4096;
// Past this many records the journal is begun afresh with what is owed.
constexpr unsigned long MostRecords = 4096;
// A journal larger than this is damaged: what is owed never takes that much.
constexpr off_t MostBytes = 4 << 20;

unsigned long long fnv1a(const char *s)
{
    unsigned long long h = 14695981039346656037ULL;
    for (; *s; s++)
        h = (h ^ static_cast<unsigned char>(*s)) * 1099511628211ULL;
    return h;
}

bool writeAllTo(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

const char *Journal::owedName(size_t i) const
{
    return owed_ + owedAt_[i];
}

bool Journal::owes(const char *name) const
{
    const char *p = owed_;
    for (size_t i = 0; i < owedCount_; i++, p += strlen(p) + 1)
        if (strcmp(p, name) == 0)
            return true;
    return false;
}

bool Journal::rereadOwed()
{
    if (!isOpen())
        return true;
    int fd = openReading();
    readOwed(fd);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// The journal as it stands, for reading only, if it may be trusted; one
// that may not is left for begin() to set aside.
int Journal::openReading()
{
    const char *leaf;
    char failed[8];
    int dir = dir_.parent(text_->path, leaf, nullptr, failed, sizeof failed);
    int fd = dir >= 0 ? openTrusted(dir, leaf, false) : -1;
    Beneath::done(dir);
    return fd;
}

bool Journal::catchUp()
{
    if (!isOpen())
        return false;
    int fd = openReading();
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    if (st.st_dev != seenDev_ || st.st_ino != seenIno_ || st.st_size < seenAt_) {
        // Begun afresh meanwhile: what the new one says is all there is.
        readOwed(fd);
        close(fd);
        return true;
    }
    off_t more = st.st_size - seenAt_;
    auto *text = more > 0 && more <= MostBytes ? static_cast<char *>(malloc(static_cast<size_t>(more) + 1)) : nullptr;
    ssize_t n = text ? pread(fd, text, static_cast<size_t>(more), seenAt_) : -1;
    close(fd);
    if (n > 0) {
        text[n] = '\0';
        seenAt_ += static_cast<off_t>(takeRecords(text, static_cast<size_t>(n)));
    }
    free(text);
    return n >= 0 || more == 0;
}

void Journal::open(const char *szLogRoot, bool later)
{
    // The template's first directory: the fixed part before any conversion.
    const char *first = strchr(szLogRoot, '%');
    const char *slash = nullptr;
    for (const char *p = szLogRoot; *p && (!first || p < first); p++)
        if (*p == '/')
            slash = p;
    int dirLen = slash ? static_cast<int>(slash - szLogRoot) + 1 : 0;
    if (!text_)
        text_ = static_cast<Text *>(malloc(sizeof *text_));
    if (!text_) {
        say("journal: %s; files retired are not taken up after a crash", strerror(errno));
        return;
    }
    snprintf(text_->path, sizeof text_->path, "%.*s.logcycle-%016llx", dirLen, szLogRoot, fnv1a(szLogRoot));
    text_->lastOpen[0] = '\0';
    text_->ownOpen[0] = '\0';
    lock_.setUp(szLogRoot, fixedDirLen(szLogRoot));
    dir_.setUpTemplate(szLogRoot);
    const char *why;
    compiled_ = names_.compile(szLogRoot, true, why);
    // Where the names cannot be read back, at least the fixed part before
    // the first conversion must be theirs.
    snprintf(text_->prefix, sizeof text_->prefix, "%.*s", first ? static_cast<int>(first - szLogRoot) : 1039,
             szLogRoot);
    if (later) {
        const char *leaf;
        char failed[8];
        int dir = dir_.parent(text_->path, leaf, nullptr, failed, sizeof failed);
        later_ = dir < 0 && errno == ENOENT;
        Beneath::done(dir);
        if (later_)
            return;
    }
    start();
}

// Under --mkdir: the first file's open has made the directory.
void Journal::openLater()
{
    if (!later_)
        return;
    later_ = false;
    start();
}

void Journal::start()
{
    if (begin()) {
        commit();
        dropStaleKept();
        return;
    }
    // Another process holds the lock: the journal is read and appended to
    // as it is, if it may be trusted, and begun afresh once it is full and
    // the lock can be had.
    const char *leaf;
    char failed[8];
    int dir = dir_.parent(text_->path, leaf, nullptr, failed, sizeof failed);
    int fd = dir >= 0 ? openTrusted(dir, leaf) : -1;
    readOwed(fd);
    if (fd >= 0)
        close(fd);
    fd_ = dir >= 0 ? openat(dir, leaf, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644) : -1;
    Beneath::done(dir);
    records_ = 0;
    dropStaleKept();
}

// The journal as it stands, if it may be trusted: a regular file of this
// user's, with one name, that no one else may write; never through a link,
// never waiting on a FIFO. One that may not is set aside and told, and the
// journal begun anew.
int Journal::openTrusted(int dir, const char *leaf, bool setAside)
{
    int fd = openat(dir, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 && errno != ELOOP)
        return -1;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
        (st.st_mode & 022) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    if (!setAside)
        return -1;
    char aside[1100];
    snprintf(aside, sizeof aside, "%s.untrusted", leaf);
    bool moved = renameat(dir, leaf, dir, aside) == 0;
    say("%s is not a journal of logcycle's own (another user's, a link, writable by others or no file): %s; files "
        "retired before are not taken up",
        text_->path, moved ? "set aside with .untrusted added to its name" : "left as it is");
    return -1;
}

// What the journal at fd says is owed, every instance's records counted;
// returns how many of its bytes the whole records take.
off_t Journal::readOwed(int fd)
{
    owedCount_ = 0;
    owedBytes_ = 0;
    text_->lastOpen[0] = '\0';
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return 0;
    seenDev_ = st.st_dev;
    seenIno_ = st.st_ino;
    seenAt_ = 0;
    if (st.st_size <= 0)
        return 0;
    if (st.st_size > MostBytes) {
        say("%s: %lld bytes, more than a journal takes: damaged, so not trusted; files retired before are not taken up",
            text_->path, static_cast<long long>(st.st_size));
        return 0;
    }
    // NUL-terminated, so that no number is read past its end.
    auto *text = static_cast<char *>(malloc(static_cast<size_t>(st.st_size) + 1));
    ssize_t n = text ? read(fd, text, static_cast<size_t>(st.st_size)) : -1;
    if (n > 0) {
        text[n] = '\0';
        seenAt_ = static_cast<off_t>(parse(text, static_cast<size_t>(n)));
    }
    free(text);
    return seenAt_;
}

namespace {

struct Record {
    const char *name;
    size_t len;
    char kind;
    long long until;
};

unsigned long long hashOf(const char *p, size_t n)
{
    unsigned long long h = 14695981039346656037ULL;
    for (size_t i = 0; i < n; i++)
        h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ULL;
    return h;
}

// The names retired or handed off after the record looked at, walking from
// the end: open addressing over the records' numbers (plus one; 0 is a free
// slot), twice as many slots as records.
class Seen {
public:
    explicit Seen(const Record *records, size_t count) : records_(records)
    {
        while (size_ < 2 * count + 2)
            size_ *= 2;
        slot_ = static_cast<size_t *>(calloc(size_, sizeof(size_t)));
    }
    ~Seen() { free(slot_); }
    Seen(const Seen &) = delete;
    Seen &operator=(const Seen &) = delete;
    bool ready() const { return slot_ != nullptr; }
    // Whether record i's name was seen; it is from now on.
    bool add(size_t i) { return find(i, true); }
    bool has(size_t i) { return find(i, false); }

private:
    bool find(size_t i, bool add)
    {
        const Record &r = records_[i];
        for (size_t at = hashOf(r.name, r.len) & (size_ - 1);; at = (at + 1) & (size_ - 1)) {
            if (slot_[at] == 0) {
                if (add)
                    slot_[at] = i + 1;
                return false;
            }
            const Record &o = records_[slot_[at] - 1];
            if (o.len == r.len && memcmp(o.name, r.name, r.len) == 0)
                return true;
        }
    }
    const Record *records_;
    size_t *slot_ = nullptr;
    size_t size_ = 16;
};

// Records are "K END LEN NAME\n": a name may hold any byte but NUL. A
// record cut short (a crash mid-write, or one another instance is writing)
// ends what is read; `used` is then how many bytes the whole ones take.
size_t splitRecords(const char *text, size_t n, Record *out, size_t room, size_t &used)
{
    const char *p = text, *stop = text + n;
    size_t count = 0;
    while (p < stop && count < room) {
        char *q;
        if (stop - p < 6 || p[1] != ' ')
            break;
        long long until = strtoll(p + 2, &q, 10);
        if (q >= stop || *q != ' ')
            break;
        unsigned long long len = strtoull(q + 1, &q, 10);
        if (q >= stop || *q != ' ' || len >= 1040 || static_cast<size_t>(stop - q - 1) < len + 1 ||
            q[1 + len] != '\n' || memchr(q + 1, '\0', len))
            break;
        out[count++] = {q + 1, static_cast<size_t>(len), *p, until};
        p = q + 1 + len + 1;
    }
    used = static_cast<size_t>(p - text);
    return count;
}

} // namespace

// What is owed is read from the end: the last word on a name counts, so a
// name is owed if its last record of R or D is R; in one pass, in the
// order of those last R records. The file open at the end is the last O's,
// unless a later record retired it.
size_t Journal::parse(const char *text, size_t n)
{
    size_t room = n / 6 + 1, used = 0;
    auto *records = static_cast<Record *>(malloc(room * sizeof(Record)));
    if (!records)
        return 0;
    size_t count = splitRecords(text, n, records, room, used);
    Seen seen(records, count);
    auto *lastRetired = static_cast<size_t *>(malloc((count + 1) * sizeof(size_t)));
    size_t owedCount = 0, openAt = count;
    bool openTold = false;
    for (size_t i = count; seen.ready() && lastRetired && i-- > 0;) {
        const Record &r = records[i];
        if (r.kind == 'O') {
            if (!openTold && !seen.has(i))
                openAt = i;
            openTold = true;
        } else if ((r.kind == 'R' || r.kind == 'D') && !seen.add(i) && r.kind == 'R') {
            lastRetired[owedCount++] = i;
        }
    }
    if (owedCount > MostOwed) {
        say("%s: owes %zu files, more than %zu: damaged, so not trusted; files retired before are not taken up",
            text_->path, owedCount, MostOwed);
        owedCount = 0;
        openAt = count;
    }
    // Only what is owed is looked at: the names the template makes are
    // taken, and any other left out, and told.
    bool refused = false;
    if (openAt < count && accepts(records[openAt].name, records[openAt].len)) {
        snprintf(text_->lastOpen, sizeof text_->lastOpen, "%.*s", static_cast<int>(records[openAt].len),
                 records[openAt].name);
        lastOpenEnd_ = static_cast<time_t>(records[openAt].until);
    } else {
        refused = openAt < count;
    }
    owedBytes_ = 0;
    owedCount_ = 0;
    for (size_t k = owedCount; k-- > 0;) {
        const Record &r = records[lastRetired[k]];
        if (!accepts(r.name, r.len))
            refused = true;
        else
            keepOwed(r.name, r.len, static_cast<time_t>(r.until));
    }
    if (refused)
        say("%s: names that the template does not make are left out", text_->path);
    free(lastRetired);
    free(records);
    return used;
}

// The records another instance appended since the last look, each the last
// word on its name so far: returns how many bytes the whole ones take.
size_t Journal::takeRecords(const char *text, size_t n)
{
    size_t room = n / 6 + 1, used = 0;
    auto *records = static_cast<Record *>(malloc(room * sizeof(Record)));
    size_t count = records ? splitRecords(text, n, records, room, used) : 0;
    for (size_t i = 0; i < count; i++)
        take(records[i].kind, records[i].name, records[i].len, records[i].until);
    free(records);
    return used;
}

// One record's word on a name, as parse() reads them: owed once retired,
// no longer once handed off; the file open at the end is the last opened,
// unless retired since.
void Journal::take(char kind, const char *name, size_t len, long long until)
{
    bool accepted = accepts(name, len);
    if (kind == 'O') {
        if (accepted) {
            snprintf(text_->lastOpen, sizeof text_->lastOpen, "%.*s", static_cast<int>(len), name);
            lastOpenEnd_ = static_cast<time_t>(until);
        }
        return;
    }
    size_t kept = 0, bytes = 0;
    for (size_t i = 0; i < owedCount_; i++) {
        const char *o = owed_ + owedAt_[i];
        size_t l = strlen(o) + 1;
        if (l - 1 == len && memcmp(o, name, len) == 0)
            continue;
        memmove(owed_ + bytes, o, l);
        owedAt_[kept] = bytes;
        owedFrom_[kept++] = owedFrom_[i];
        bytes += l;
    }
    owedCount_ = kept;
    owedBytes_ = bytes;
    if (strlen(text_->lastOpen) == len && memcmp(text_->lastOpen, name, len) == 0)
        text_->lastOpen[0] = '\0'; // retired: no longer the open one
    if (kind == 'R' && accepted && owedCount_ < MostOwed)
        keepOwed(name, len, static_cast<time_t>(until));
}

void Journal::keepOwed(const char *name, size_t len, time_t from)
{
    auto *grown = static_cast<char *>(realloc(owed_, owedBytes_ + len + 1));
    if (!grown)
        return;
    owed_ = grown;
    if (owedCount_ >= owedRoom_) {
        size_t room = owedRoom_ ? owedRoom_ * 2 : 16;
        auto *at = static_cast<size_t *>(realloc(owedAt_, room * sizeof *owedAt_));
        if (at)
            owedAt_ = at;
        auto *from_ = at ? static_cast<time_t *>(realloc(owedFrom_, room * sizeof *owedFrom_)) : nullptr;
        if (!from_)
            return;
        owedFrom_ = from_;
        owedRoom_ = room;
    }
    memcpy(owed_ + owedBytes_, name, len);
    owed_[owedBytes_ + len] = '\0';
    owedAt_[owedCount_] = owedBytes_;
    owedFrom_[owedCount_++] = from;
    owedBytes_ += len + 1;
}

// A name the journal may speak of: one the template makes, below its
// directory; as the template spells it, so that no link or ".." leads out.
bool Journal::accepts(const char *name, size_t len) const
{
    char copy[1040];
    if (len >= sizeof copy)
        return false;
    memcpy(copy, name, len);
    copy[len] = '\0';
    NameInfo info;
    if (compiled_ ? !names_.match(copy, info) : strncmp(copy, text_->prefix, strlen(text_->prefix)) != 0)
        return false;
    for (const char *p = copy; (p = strstr(p, "..")) != nullptr; p += 2)
        if ((p == copy || p[-1] == '/') && (p[2] == '/' || p[2] == '\0'))
            return false;
    return true;
}

// Called only while the journal is open (opened(), retired(), handed()).
void Journal::record(char kind, const char *name, time_t until)
{
    // One write a record, so that a crash cuts at most the last one.
    char line[64 + 1040 + 1];
    size_t len = strlen(name);
    int n = len < 1040 ? snprintf(line, sizeof line, "%c %lld %zu %s\n", kind, static_cast<long long>(until), len, name)
                       : -1;
    if (n < 0 || static_cast<size_t>(n) >= sizeof line)
        return;
    if (kind == 'O') {
        snprintf(text_->ownOpen, sizeof text_->ownOpen, "%s", name);
        ownOpenEnd_ = until;
    }
    bool written = writeAllTo(fd_, line, static_cast<size_t>(n));
    // Another instance on the template began the journal afresh: the
    // record goes into the one that is there now.
    struct stat st;
    if (written && fstat(fd_, &st) == 0 && st.st_nlink == 0) {
        const char *leaf;
        char failed[8];
        int dir = dir_.parent(text_->path, leaf, nullptr, failed, sizeof failed);
        Foreign what;
        int fd = dir >= 0 ? openOwn(dir, leaf, O_WRONLY | O_APPEND | O_CLOEXEC, 0, what) : -1;
        Beneath::done(dir);
        if (fd >= 0) {
            close(fd_);
            fd_ = fd;
            written = writeAllTo(fd_, line, static_cast<size_t>(n));
        }
    }
    if (!written) {
        say("%s: %s; files retired from now on are not taken up after a crash", text_->path, strerror(errno));
        close(fd_);
        fd_ = -1;
        return;
    }
    records_++;
}

void Journal::left(const char *name)
{
    if (isOpen() && strcmp(name, text_->ownOpen) == 0)
        record('R', name, ownOpenEnd_);
}

bool Journal::full() const
{
    return fd_ >= 0 && records_ > MostRecords;
}

// Begins the journal afresh: a temporary name, renamed over it by commit(),
// under the directory's lock, as instances on the template share the name.
// What the journal owes now goes on in it, other instances' files too.
// False, with nothing done, while another process holds the lock.
bool Journal::begin()
{
    char temporary[PATH_MAX + 8];
    snprintf(temporary, sizeof temporary, "%s.new", text_->path);
    if (lock_.take() == DirLock::Busy)
        return false;
    const char *leaf;
    char failed[8];
    int dir = dir_.parent(text_->path, leaf, nullptr, failed, sizeof failed);
    old_ = dir >= 0 ? openTrusted(dir, leaf) : -1;
    oldRead_ = readOwed(old_);
    const char *slash = strrchr(temporary, '/');
    int fd = dir >= 0 ? createTemporary(dir, slash ? slash + 1 : temporary, 0644) : -1;
    Beneath::done(dir);
    if (fd < 0) {
        say("%s: %s; files retired are not taken up after a crash", temporary, strerror(errno));
        return true;
    }
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
    records_ = 0;
    for (size_t i = 0; i < owedCount_; i++)
        record('R', owedName(i), owedFrom_[i]);
    if (text_->lastOpen[0])
        opened(text_->lastOpen, lastOpenEnd_);
    return true;
}

void Journal::commit()
{
    char temporary[PATH_MAX + 8];
    snprintf(temporary, sizeof temporary, "%s.new", text_->path);
    if (fd_ >= 0 && rename(temporary, text_->path) != 0) {
        say("%s: %s; files retired are not taken up after a crash", text_->path, strerror(errno));
        close(fd_);
        fd_ = -1;
    } else if (fd_ >= 0 && old_ >= 0) {
        // What another instance wrote to the old journal since it was read;
        // from now on it finds the journal replaced (record()).
        char buf[4096];
        ssize_t n;
        while ((n = pread(old_, buf, sizeof buf, oldRead_)) > 0 && writeAllTo(fd_, buf, static_cast<size_t>(n)))
            oldRead_ += n;
    }
    if (old_ >= 0)
        close(old_);
    old_ = -1;
    lock_.release();
}

int Journal::keptAt(const char *name, char *leaf, size_t size) const
{
    if (!isOpen())
        return -1;
    const char *own;
    char failed[8];
    int dir = dir_.parent(text_->path, own, nullptr, failed, sizeof failed);
    int n = dir >= 0 ? snprintf(leaf, size, "%s.kept-%016llx", own, fnv1a(name)) : -1;
    if (n > 0 && static_cast<size_t>(n) < size)
        return dir;
    Beneath::done(dir);
    return -1;
}

bool Journal::keptHeld(const char *name) const
{
    char leaf[NAME_MAX + 1];
    int dir = keptAt(name, leaf, sizeof leaf);
    int fd = dir >= 0 ? openat(dir, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    Beneath::done(dir);
    if (fd < 0)
        return false;
    int r;
    while ((r = flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
    }
    bool held = r != 0 && (errno == EWOULDBLOCK || errno == EAGAIN);
    close(fd);
    return held;
}

void Journal::handedHere(const char *name)
{
    if (!isOpen())
        return;
    const char *leaf;
    char failed[8];
    int dir = dir_.parent(text_->path, leaf, nullptr, failed, sizeof failed);
    Foreign what;
    fd_ = dir >= 0 ? openOwn(dir, leaf, O_WRONLY | O_APPEND | O_CLOEXEC, 0, what) : -1;
    Beneath::done(dir);
    if (fd_ >= 0)
        handed(name);
}

void Journal::dropStaleKept()
{
    if (!isOpen())
        return;
    const char *own;
    char failed[8], prefix[NAME_MAX + 1], kept[NAME_MAX + 1];
    int dir = dir_.parent(text_->path, own, nullptr, failed, sizeof failed);
    int n = snprintf(prefix, sizeof prefix, "%s.kept-", own);
    int fd = dir >= 0 ? openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    DIR *entries = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!entries && fd >= 0)
        close(fd);
    while (entries && n > 0 && static_cast<size_t>(n) < sizeof prefix) {
        const dirent *e = readdir(entries);
        if (!e)
            break;
        if (strncmp(e->d_name, prefix, static_cast<size_t>(n)) != 0)
            continue;
        bool wanted = false;
        for (size_t i = 0; !wanted && i < owedCount_; i++)
            wanted = snprintf(kept, sizeof kept, "%s.kept-%016llx", own, fnv1a(owedName(i))) > 0 &&
                     strcmp(kept, e->d_name) == 0;
        if (!wanted)
            unlinkat(dirfd(entries), e->d_name, 0);
    }
    if (entries)
        closedir(entries);
    Beneath::done(dir);
}
