// SPDX-License-Identifier: BSD-2-Clause
// Names below a directory the command line gives (a template's fixed
// directories), reached through descriptors: below it no symbolic link is
// followed and no ".." leads out, so that whoever may write there cannot
// send a write, a change or a deletion elsewhere. What stands at a name is
// written only if it is this user's own. The directory itself is the
// operator's: looked up by name at each use.
#pragma once

#include <cstddef>

#include <sys/stat.h>

// What stands at a name that this user may not take as its own.
enum class Foreign { None, Link, Fifo, Device, OtherUser, HardLinked, NotFile };

// The kind in words, for the message that tells it.
const char *foreignName(Foreign what);

// Whether users other than this one may change what a directory holds.
bool othersMayWrite(const struct stat &dir);

// Opens `leaf` in `dir` with `flags` (O_NOFOLLOW and, until it is known to
// be no FIFO, O_NONBLOCK added): a regular file of this user's with no
// other name, or a FIFO or device of this user's. Anything else is left
// as it is and closed: -1, with `what` saying what it is (and errno
// EPERM); a failure of the open itself leaves `what` None. `st`, when
// given, gets what the file is.
int openOwn(int dir, const char *leaf, int flags, mode_t mode, Foreign &what, struct stat *st = nullptr);

// A new file at `leaf` in `dir`, for appending: never through a link and
// never an existing file; something left at that name (a crash's temporary,
// a link) is removed first, as only a temporary of ours is named so.
int createTemporary(int dir, const char *leaf, mode_t mode);

// The split of a path into its directory (".": none) and last component.
void splitPath(const char *path, char *dir, size_t dirSize, const char *&leaf);

// The fast way, one call for the whole path: openat2 refusing every link,
// then as openOwn (-1 with `what` set for what is not this user's own).
// -1 with `what` None and errno ELOOP, ENXIO or ENOSYS when it cannot tell
// (a link on the way, perhaps the operator's above the directory; a file of
// ours with a second name; a FIFO without its reader; no openat2): the
// caller then takes the way below a Beneath.
int openOwnPath(const char *path, int flags, mode_t mode, Foreign &what, struct stat *st);

class Beneath {
public:
    // The directory is path's first len bytes ("." for none); path is kept,
    // not copied. It is looked up by name at each use, as the operator may
    // move, remove or make it again; below it, nothing is followed.
    void setUp(const char *path, size_t len)
    {
        root_ = path;
        len_ = len;
    }
    // The template's fixed directories, told when first needed.
    void setUpTemplate(const char *szTemplate)
    {
        root_ = szTemplate;
        len_ = Unknown;
    }
    // The part of `path` below the directory; nullptr, errno EXDEV, when
    // path does not begin with it.
    const char *below(const char *path) const;

    // The directory that holds `path` (which begins with the directory's
    // own), an O_PATH descriptor to close with done(). `leaf` is then
    // path's last component ("." for none). With `make`, the missing
    // directories are made, each reached through the descriptor of the one
    // above, its group and mode given on its own descriptor; a symbolic
    // link in the way is moved aside. -1 with errno set; `failed` then
    // names the directory that could not be made.
    struct Make {
        int mode = -1; // --mode, or -1
        int gid = -1;  // --group, or -1
    };
    int parent(const char *path, const char *&leaf, const Make *make, char *failed, size_t size) const;
    static void done(int dir);

    // A descriptor of the directory `path`, reached as parent() reaches
    // one, that may be read (readdir) or synced; -1 when it cannot be had.
    // For a walk of the template's directories by descriptor.
    int openReadable(const char *path) const;

private:
    static constexpr size_t Unknown = ~static_cast<size_t>(0);
    size_t rootLen() const;
    int openRoot() const;
    int walk(int root, const char *rel, size_t n, const Make *make, const char *path, char *failed, size_t size) const;

    const char *root_ = nullptr;
    mutable size_t len_ = 0;
};

// As root, a template's fixed directory that others may write is told
// once: what logcycle then does and does not trust there.
void warnIfShared(const char *szTemplate);

// How much of `path` a Beneath starts from: the template's fixed directory
// when path lies below it, so that what others may write there is never
// followed, else path's own fixed directories.
size_t beneathLen(const char *path, const char *szTemplate);
