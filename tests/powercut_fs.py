#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause
"""A disk that can lose its power: a FUSE pass-through to a backing
directory. Names, modes and times reach the backing directory at once; a
file's data reaches it too, but the image the file had at its last fsync
or fdatasync is kept aside, and a cut puts every such image back and
refuses everything after it. The backing directory then holds what a
power cut would have left.

    powercut_fs.py [--names-unsynced] BACKING MOUNTPOINT CONTROL

With --names-unsynced, names are as volatile as data: what a directory
holds (files made, removed, renamed, linked) reaches the backing directory
at once as well, but the cut puts back each directory's entries as of its
last fsync.

CONTROL is a FIFO: a line "cut" cuts the power, after which CONTROL.done
is made; a line "stall SUFFIX" holds every later write to a file whose name
ends in SUFFIX until the cut, which it then fails, and makes CONTROL.stalled
once one is held: the cut then comes while such a file is being written;
a line "after OP PATTERN" cuts the power right after the next operation OP
(unlink, create or fsync) on a file whose name matches the regular
expression PATTERN, before the caller sees it return, and then makes
CONTROL.done. syncfs(2) does not reach a FUSE file system (the kernel sends
no request for it): only fsync and fdatasync make data durable here."""

import errno
import os
import re
import sys
import threading

from fusepy import FUSE, FuseOSError, Operations


class PowerCut(Operations):
    def __init__(self, root, control, names_unsynced=False):
        self.root = root
        self.control = control
        self.mutex = threading.RLock()
        # With names unsynced: backing directory -> its entries as of its
        # last sync, name -> ("file", a hard link kept aside) or ("link",
        # target), for directories changed since. Subdirectories are left.
        self.names_unsynced = names_unsynced
        self.listings = {}
        self.aside = root + ".names"
        self.kept = 0
        self.links_aside = {}  # inode -> links kept aside, hidden from st_nlink
        # Backing inode -> the file's bytes as of its last sync, for files
        # written to since.
        self.synced = {}
        self.off = False
        self.stall = None
        self.after = None  # (operation, pattern): the cut comes right after it
        self.powerless = threading.Event()

    def _path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def _alive(self):
        if self.off:
            raise FuseOSError(errno.EIO)

    def _keep(self, fd):
        ino = os.fstat(fd).st_ino
        if ino not in self.synced:
            size = os.fstat(fd).st_size
            self.synced[ino] = os.pread(fd, size, 0) if size else b""

    def _listing(self, directory):
        """Before a name in `directory` changes: its entries as they were
        at its last sync, kept aside unless they already are."""
        if not self.names_unsynced or directory in self.listings:
            return
        os.makedirs(self.aside, exist_ok=True)
        listing = {}
        for name in os.listdir(directory):
            path = os.path.join(directory, name)
            if os.path.islink(path):
                listing[name] = ("link", os.readlink(path))
            elif os.path.isfile(path):
                self.kept += 1
                aside = os.path.join(self.aside, str(self.kept))
                os.link(path, aside)
                ino = os.stat(aside).st_ino
                self.links_aside[ino] = self.links_aside.get(ino, 0) + 1
                listing[name] = ("file", aside)
        self.listings[directory] = listing

    def _forget(self, listing):
        for kind, what in listing.values():
            if kind == "file":
                ino = os.stat(what).st_ino
                self.links_aside[ino] -= 1
                if not self.links_aside[ino]:
                    del self.links_aside[ino]
                os.unlink(what)

    def _changing(self, *paths):
        with self.mutex:
            for path in paths:
                self._listing(os.path.dirname(self._path(path).rstrip("/")))

    def _names_back(self):
        for directory, listing in self.listings.items():
            for name in os.listdir(directory):
                path = os.path.join(directory, name)
                if (os.path.islink(path) or os.path.isfile(path)) and name not in listing:
                    os.unlink(path)
            for name, (kind, what) in listing.items():
                path = os.path.join(directory, name)
                if kind == "file" and os.path.isfile(path) and not os.path.islink(path) and \
                        os.stat(path).st_ino == os.stat(what).st_ino:
                    continue
                if os.path.lexists(path) and not os.path.isdir(path):
                    os.unlink(path)
                if kind == "file":
                    os.link(what, path)
                else:
                    os.symlink(what, path)
            self._forget(listing)
        self.listings.clear()

    def cut(self):
        with self.mutex:
            self.off = True
            self._names_back()
            for top, dirs, files in os.walk(self.root):
                for name in files:
                    path = os.path.join(top, name)
                    st = os.lstat(path)
                    image = self.synced.get(st.st_ino)
                    if image is None or not os.path.isfile(path) or os.path.islink(path):
                        continue
                    fd = os.open(path, os.O_WRONLY)
                    os.ftruncate(fd, 0)
                    os.pwrite(fd, image, 0)
                    os.fsync(fd)
                    os.close(fd)
                    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
            self.synced.clear()
        self.powerless.set()

    def _then(self, operation, path):
        armed = self.after
        if armed and armed[0] == operation and re.fullmatch(armed[1], os.path.basename(path)):
            self.after = None
            self.cut()
            with open(self.control + ".done", "w"):
                pass

    # Metadata: straight through.
    def getattr(self, path, fh=None):
        st = os.lstat(self._path(path))
        attrs = {k: getattr(st, k) for k in ("st_atime", "st_ctime", "st_gid", "st_mode", "st_mtime", "st_nlink",
                                             "st_size", "st_uid", "st_ino")}
        if not os.path.islink(self._path(path)):
            attrs["st_nlink"] -= self.links_aside.get(st.st_ino, 0)
        return attrs

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._path(path))

    def readlink(self, path):
        return os.readlink(self._path(path))

    def access(self, path, mode):
        if not os.access(self._path(path), mode):
            raise FuseOSError(errno.EACCES)

    def statfs(self, path):
        st = os.statvfs(self._path(path))
        return {k: getattr(st, k) for k in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree",
                                            "f_files", "f_flag", "f_frsize", "f_namemax")}

    def mkdir(self, path, mode):
        self._alive()
        os.mkdir(self._path(path), mode)

    def rmdir(self, path):
        self._alive()
        os.rmdir(self._path(path))

    def unlink(self, path):
        self._alive()
        self._changing(path)
        os.unlink(self._path(path))
        self._then("unlink", path)

    def symlink(self, target, source):
        self._alive()
        self._changing(target)
        os.symlink(source, self._path(target))

    def link(self, target, source):
        self._alive()
        self._changing(target)
        os.link(self._path(source), self._path(target))

    def rename(self, old, new):
        self._alive()
        self._changing(old, new)
        os.rename(self._path(old), self._path(new))
        # FUSE hides a file removed while open under such a name.
        if os.path.basename(new).startswith(".fuse_hidden"):
            self._then("unlink", old)

    def chmod(self, path, mode):
        self._alive()
        os.chmod(self._path(path), mode)

    def chown(self, path, uid, gid):
        self._alive()
        os.chown(self._path(path), uid, gid)

    def utimens(self, path, times=None):
        self._alive()
        os.utime(self._path(path), times)

    # Data: through as well, with the last synced image kept aside.
    def _flags(self, flags):
        # The kernel passes each write's offset, appends included; reads of
        # the whole file need it readable.
        flags &= ~(os.O_APPEND | os.O_WRONLY | os.O_RDWR)
        return flags | os.O_RDWR

    def open(self, path, flags):
        if flags & (os.O_WRONLY | os.O_RDWR | os.O_TRUNC):
            self._alive()
        with self.mutex:
            # Truncated after its image is kept.
            fd = os.open(self._path(path), self._flags(flags & ~os.O_TRUNC))
            if flags & os.O_TRUNC:
                self._keep(fd)
                os.ftruncate(fd, 0)
        return fd

    def create(self, path, mode, fi=None):
        self._alive()
        with self.mutex:
            self._changing(path)
            fd = os.open(self._path(path), os.O_CREAT | os.O_RDWR, mode)
            self._keep(fd)
            os.ftruncate(fd, 0)
        self._then("create", path)
        return fd

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        if self.stall and path.endswith(self.stall):
            with open(self.control + ".stalled", "w"):
                pass
            self.powerless.wait()
            raise FuseOSError(errno.EIO)
        with self.mutex:
            self._alive()
            self._keep(fh)
            return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        with self.mutex:
            self._alive()
            fd = os.open(self._path(path), os.O_RDWR) if fh is None else fh
            try:
                self._keep(fd)
                os.ftruncate(fd, length)
            finally:
                if fh is None:
                    os.close(fd)

    def fsync(self, path, datasync, fh):
        with self.mutex:
            self._alive()
            self.synced.pop(os.fstat(fh).st_ino, None)
        self._then("fsync", path)

    def fsyncdir(self, path, datasync, fh):
        with self.mutex:
            self._alive()
            self._forget(self.listings.pop(self._path(path).rstrip("/"), {}))

    def flush(self, path, fh):
        pass

    def release(self, path, fh):
        os.close(fh)


def main():
    args = sys.argv[1:]
    names_unsynced = args[:1] == ["--names-unsynced"]
    backing, mountpoint, control = args[names_unsynced:names_unsynced + 3]
    fs = PowerCut(os.path.abspath(backing), control, names_unsynced)

    def listen():
        while True:
            with open(control) as f:
                for line in f:
                    if line.strip() == "cut":
                        fs.cut()
                        with open(control + ".done", "w"):
                            pass
                    elif line.startswith("stall "):
                        fs.stall = line.split(None, 1)[1].strip()
                    elif line.startswith("after "):
                        operation, pattern = line.split(None, 2)[1:]
                        fs.after = (operation, pattern.strip())

    threading.Thread(target=listen, daemon=True).start()
    # Attributes and entries are never cached: after the cut, the test reads
    # the backing directory, and nothing the kernel kept hides what changed.
    FUSE(fs, mountpoint, foreground=True, nothreads=False, attr_timeout=0, entry_timeout=0, negative_timeout=0,
         default_permissions=True, allow_other=True)


if __name__ == "__main__":
    main()
