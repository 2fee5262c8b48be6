// SPDX-License-Identifier: BSD-2-Clause
#include "tally.h"

#include "beneath.h"
#include "message.h"
#include "stats.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The record as it lies in the file: one write of less than a page, so
// that a writer killed in the middle leaves the old one or the new.
struct Record {
    char magic[8];
    char boot[40];            // the machine's boot_id: a record from before a restart is begun afresh
    unsigned long long label; // the hash of the labels: another template's record is not added to
    unsigned long long began;
    Snapshot total;
    unsigned long long check; // of the bytes before it
};
static_assert(sizeof(Record) <= 4096);

constexpr char Magic[8] = {'l', 'c', 's', 't', 'a', 't', '1', '\n'};

unsigned long long fnv(const void *p, size_t n)
{
    unsigned long long h = 14695981039346656037ULL;
    for (size_t i = 0; i < n; i++)
        h = (h ^ static_cast<const unsigned char *>(p)[i]) * 1099511628211ULL;
    return h;
}

unsigned long long checkOf(const Record &r)
{
    return fnv(&r, offsetof(Record, check));
}

// A record read back is used only whole, of these labels and of this boot
// of the machine: anything else (another layout, another template, a torn
// page, or a record a power cut may have left behind what FILE had shown,
// which Prometheus would take for a reset to 0 and count again) is begun
// afresh.
bool readBack(int fd, unsigned long long label, const char *boot, Record &r)
{
    char buf[sizeof(Record) + 1];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    if (n != static_cast<ssize_t>(sizeof r))
        return false;
    memcpy(static_cast<void *>(&r), buf, sizeof r);
    return memcmp(r.magic, Magic, sizeof Magic) == 0 && memcmp(r.boot, boot, sizeof r.boot) == 0 && r.label == label &&
           r.check == checkOf(r);
}

// The kernel's name for this boot of the machine, or nothing.
void readBoot(char *boot, size_t size)
{
    memset(boot, 0, size);
    int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t n = read(fd, boot, size - 1);
    if (n < 0)
        memset(boot, 0, size);
    close(fd);
}

void raise(unsigned long long &total, unsigned long long now, unsigned long long added)
{
    total += now - added;
}

void peak(unsigned long long &total, unsigned long long now)
{
    if (now > total)
        total = now;
}

// What this logger counted since `added`, added to `total`: the counters
// grow by it; bytes held are the sum of what each logger holds now; the
// peak and the last write are the highest any logger saw.
void combine(Snapshot &total, const Snapshot &now, const Snapshot &added)
{
    raise(total.readBytes, now.readBytes, added.readBytes);
    raise(total.readChunks, now.readChunks, added.readChunks);
    raise(total.stored, now.stored, added.stored);
    raise(total.records, now.records, added.records);
    raise(total.opened, now.opened, added.opened);
    for (size_t i = 0; i < sizeof total.retired / sizeof *total.retired; i++)
        raise(total.retired[i], now.retired[i], added.retired[i]);
    for (size_t i = 0; i < sizeof total.failures / sizeof *total.failures; i++)
        raise(total.failures[i], now.failures[i], added.failures[i]);
    raise(total.dropped, now.dropped, added.dropped);
    raise(total.commands.run, now.commands.run, added.commands.run);
    raise(total.commands.failed, now.commands.failed, added.commands.failed);
    raise(total.commands.skipped, now.commands.skipped, added.commands.skipped);
    raise(total.commands.timedOut, now.commands.timedOut, added.commands.timedOut);
    raise(total.commands.housekeepingDelayed, now.commands.housekeepingDelayed, added.commands.housekeepingDelayed);
    raise(total.syslogDropped, now.syslogDropped, added.syslogDropped);
    // What others hold is in the total; never below it, should a record
    // begun afresh have lost what this one held.
    total.held = total.held + now.held >= added.held ? total.held + now.held - added.held : 0;
    peak(total.heldPeak, now.heldPeak);
    peak(total.lastWrite, now.lastWrite);
}

// The record's name beside `file`, allocated; `leaf` its last component.
char *recordPath(const char *file, const char *&leaf)
{
    const char *slash = strrchr(file, '/');
    size_t dirLen = slash ? static_cast<size_t>(slash - file) + 1 : 0;
    size_t size = strlen(file) + 32;
    char *path = static_cast<char *>(malloc(size));
    if (!path) {
        say("--stats: %s", strerror(errno));
        end(Usage);
    }
    snprintf(path, size, "%.*s.%s.logcycle-state", static_cast<int>(dirLen), file, file + dirLen);
    leaf = path + dirLen;
    return path;
}

// Only a plain file of this user's with no other name is the record.
bool isRecord(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

} // namespace

void Tally::tell(const char *path, const char *file, int error)
{
    if (error == EPERM)
        say("--stats: %s is not logcycle's own: %s counts this logger alone", path, file);
    else
        say("--stats: cannot keep the counts of every logger of %s in %s: %s; it counts this logger alone", file, path,
            strerror(error));
}

bool Tally::usable(const char *file, const char *szLogRoot)
{
    const char *leaf;
    char *record = recordPath(file, leaf);
    Beneath beneath;
    beneath.setUp(record, beneathLen(record, szLogRoot));
    char notMade[8];
    int dir = beneath.parent(record, leaf, nullptr, notMade, sizeof notMade);
    // A directory that cannot be reached is told of FILE; a record not yet
    // made is made by the first write.
    int error = 0;
    if (dir >= 0) {
        Foreign what = Foreign::None;
        struct stat st;
        int fd = openOwn(dir, leaf, O_RDWR | O_CLOEXEC, 0, what, &st);
        if (fd < 0)
            error = what != Foreign::None ? EPERM : errno == ENOENT ? 0 : errno;
        else if (!isRecord(st))
            error = EPERM;
        if (fd >= 0)
            close(fd);
    }
    Beneath::done(dir);
    if (error != 0)
        tell(record, file, error);
    free(record);
    return error == 0;
}

void Tally::setUp(const char *file, const char *label, long long started)
{
    path_ = recordPath(file, leaf_);
    // Shared with the writers, which are forked from this process.
    void *page = mmap(nullptr, sizeof(Snapshot), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        say("--stats: %s", strerror(errno));
        end(Usage);
    }
    label_ = fnv(label, strlen(label));
    started_ = started;
    added_ = static_cast<Snapshot *>(page);
    *added_ = {};
    readBoot(boot_, sizeof boot_);
}

// The record, open and locked in fd_: 0, or errno's value.
int Tally::lock(int dir)
{
    for (int tries = 0; tries < 3; tries++) {
        Foreign what;
        struct stat st;
        // 0600 and this user's: no other user opens it to hold its lock.
        int fd = openOwn(dir, leaf_, O_RDWR | O_CREAT | O_CLOEXEC, 0600, what, &st);
        if (fd < 0)
            return errno;
        // Nothing but the record: not the operator's file by another name either.
        if (!isRecord(st)) {
            close(fd);
            return EPERM;
        }
        int locked;
        while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (locked != 0) {
            int error = errno;
            close(fd);
            return error;
        }
        // Still at its name: one removed meanwhile is not the loggers' record.
        struct stat named;
        if (fstatat(dir, leaf_, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
            named.st_ino == st.st_ino) {
            fd_ = fd;
            return 0;
        }
        close(fd);
    }
    return ESTALE;
}

int Tally::add(int dir, const Snapshot &s, Snapshot &shown, long long &began)
{
    shown = s;
    began = started_;
    int error = lock(dir);
    if (error != 0)
        return error;
    Snapshot now = s;
    if (now.last)
        now.held = 0; // an instance that has ended holds nothing
    now.last = false;
    Record r;
    memset(static_cast<void *>(&r), 0, sizeof r); // its padding too, which the sum covers
    if (!readBack(fd_, label_, boot_, r)) {
        // Begun afresh: all of this logger's counts, not only what is new.
        memset(static_cast<void *>(&r), 0, sizeof r);
        memcpy(r.magic, Magic, sizeof Magic);
        memcpy(r.boot, boot_, sizeof r.boot);
        r.label = label_;
        r.began = static_cast<unsigned long long>(started_);
        *added_ = {};
    }
    combine(r.total, now, *added_);
    r.check = checkOf(r);
    ssize_t n = pwrite(fd_, &r, sizeof r, 0);
    if (n != static_cast<ssize_t>(sizeof r)) {
        error = n < 0 ? errno : ENOSPC;
        done();
        return error;
    }
    *added_ = now;
    shown = r.total;
    began = static_cast<long long>(r.began);
    return 0;
}

void Tally::done()
{
    if (fd_ >= 0)
        close(fd_); // the lock goes with it
    fd_ = -1;
}
