// SPDX-License-Identifier: BSD-2-Clause
// Opening a log with the options that change how: --size numbering,
// --mkdir and --link.
#pragma once

#include "beneath.h"

#include <cstddef>
#include <ctime>

#include <sys/stat.h>

// Whether the template expands to nothing at all, which strftime's 0 does
// not tell from an expansion that did not fit.
bool expandsEmpty(const char *szTemplate, const struct tm *tm);

// The number the next file of `base` gets under --size=cap: the highest
// numbered file of that name that exists if it holds fewer than cap bytes,
// else the next one. Every directory entry that is a part of the name as
// the limits count parts (NAME, NAME.N, either compressed) counts, of any
// type, compressed forms (NAME.2.gz) as full.
unsigned sizeNumber(const Beneath &beneath, const char *base, long long cap);

// Makes the base name in name's first nBase bytes base, or base.N for
// N > 0; false if that does not fit in size.
bool numberedName(char *name, size_t nBase, size_t size, unsigned number);

// --mode and --group: what the files and directories logcycle creates get,
// past the umask; -1 where nothing is asked for.
struct NewFiles {
    int mode = -1;
    int gid = -1;
    bool any() const { return mode >= 0 || gid >= 0; }
};

// The group --group names, checked at start-up: a group that is unknown, or
// that this process may not give and the directory of firstName (if given)
// does not give by its setgid bit, is told once and left out.
NewFiles newFiles(long long mode, const char *group, const char *firstName);

// Opens name for appending, reached below `beneath` without following a
// link; with makeDirs, creates the missing directories first. A file or
// directory it creates gets what `own` asks for; a file that is there is
// appended to only if it is this user's own (openOwn), else `what` says
// what it is. On failure returns -1 with errno set, and failedDir holds the
// directory that could not be made, or nothing when the file itself failed.
// `st`, when given, gets what the opened file is.
int openAppend(const Beneath &beneath, const char *name, bool makeDirs, const NewFiles &own, char *failedDir,
               size_t size, Foreign &what, struct stat *st);

// Whether a log of this name could be created now, as this user: 0 if its
// directory exists and may be written, else errno's value for `dir`, the
// directory that stands in the way. With makeDirs, a missing directory
// stands in the way only if the nearest existing one above it does.
int directoryTrouble(const char *name, bool makeDirs, char *dir, size_t size);

// Points link at target, replacing it atomically, in link's directory as
// `beneath` reaches it: relative when both are in
// one directory, else absolute; left as it is when it already names target
// or a file of a higher --size number of target's first nBase bytes, which
// exists. False with errno set, EEXIST when link is something other than a
// symbolic link.
bool replaceLink(const Beneath &beneath, const char *link, const char *target, size_t nBase);

// Whether a --link name may be used: anything but an existing entry that is
// not a symbolic link.
bool linkNameUsable(const Beneath &beneath, const char *link);
