// SPDX-License-Identifier: BSD-2-Clause
#include "journal.h"

#include "message.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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
    const char *p = owed_;
    while (i-- > 0)
        p += strlen(p) + 1;
    return p;
}

bool Journal::owes(const char *name) const
{
    const char *p = owed_;
    for (size_t i = 0; i < owedCount_; i++, p += strlen(p) + 1)
        if (strcmp(p, name) == 0)
            return true;
    return false;
}

void Journal::rereadOwed()
{
    if (!isOpen())
        return;
    int fd = ::open(text_->path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    readOwed(fd);
    if (fd >= 0)
        close(fd);
}

void Journal::open(const char *szLogRoot)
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
    lock_.setUp(szLogRoot, fixedDirLen(szLogRoot));
    if (begin()) {
        commit();
        return;
    }
    // Another process holds the lock: the journal is read and appended to
    // as it is, and begun afresh once it is full and the lock can be had.
    int fd = ::open(text_->path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    readOwed(fd);
    fd_ = fd;
    records_ = 0;
}

// What the journal at fd says is owed, every instance's records counted;
// returns how many of its bytes were read.
off_t Journal::readOwed(int fd)
{
    owedCount_ = 0;
    owedBytes_ = 0;
    text_->lastOpen[0] = '\0';
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > MostBytes)
        return 0;
    // NUL-terminated, so that no number is read past its end.
    auto *text = static_cast<char *>(malloc(static_cast<size_t>(st.st_size) + 1));
    ssize_t n = text ? read(fd, text, static_cast<size_t>(st.st_size)) : -1;
    if (n > 0) {
        text[n] = '\0';
        parse(text, static_cast<size_t>(n));
    }
    free(text);
    return n > 0 ? n : 0;
}

// Records are "K END LEN NAME\n": a name may hold any byte but NUL. A record
// cut short (a crash mid-write) ends what is read.
void Journal::parse(const char *text, size_t n)
{
    const char *p = text, *stop = text + n;
    while (p < stop) {
        // "K END LEN ": a kind, then two numbers.
        char kind = *p;
        char *q;
        if (stop - p < 6 || p[1] != ' ')
            return;
        long long until = strtoll(p + 2, &q, 10);
        if (q >= stop || *q != ' ')
            return;
        unsigned long long len = strtoull(q + 1, &q, 10);
        if (q >= stop || *q != ' ' || len >= sizeof text_->lastOpen || static_cast<size_t>(stop - q - 1) < len + 1 ||
            q[1 + len] != '\n')
            return;
        int used = static_cast<int>(q + 1 - p);
        char name[sizeof text_->lastOpen];
        memcpy(name, p + used, len);
        name[len] = '\0';
        p += used + len + 1;
        if (kind == 'O') {
            snprintf(text_->lastOpen, sizeof text_->lastOpen, "%s", name);
            lastOpenEnd_ = static_cast<time_t>(until);
            continue;
        }
        // Owed once retired, no longer once handed off; the last word counts.
        size_t kept = 0, at = 0;
        char *out = owed_;
        for (size_t i = 0; i < owedCount_; i++) {
            const char *o = owed_ + at;
            size_t l = strlen(o) + 1;
            if (strcmp(o, name) != 0) {
                memmove(out, o, l);
                out += l;
                kept++;
            }
            at += l;
        }
        owedCount_ = kept;
        owedBytes_ = static_cast<size_t>(out - owed_);
        if (kind == 'R') {
            auto *grown = static_cast<char *>(realloc(owed_, owedBytes_ + len + 1));
            if (!grown)
                return;
            owed_ = grown;
            memcpy(owed_ + owedBytes_, name, len + 1);
            owedBytes_ += len + 1;
            owedCount_++;
        }
        if (strcmp(name, text_->lastOpen) == 0)
            text_->lastOpen[0] = '\0'; // retired: no longer the open one
    }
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
    bool written = writeAllTo(fd_, line, static_cast<size_t>(n));
    // Another instance on the template began the journal afresh: the
    // record goes into the one that is there now.
    struct stat st;
    if (written && fstat(fd_, &st) == 0 && st.st_nlink == 0) {
        int fd = ::open(text_->path, O_WRONLY | O_APPEND | O_CLOEXEC);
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
    old_ = ::open(text_->path, O_RDONLY | O_CLOEXEC);
    oldRead_ = readOwed(old_);
    int fd = ::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        say("%s: %s; files retired are not taken up after a crash", temporary, strerror(errno));
        return true;
    }
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
    records_ = 0;
    for (size_t i = 0; i < owedCount_; i++)
        retired(owedName(i));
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
