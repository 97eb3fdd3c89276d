#!/usr/bin/env python3
"""A card whose FUSE daemon fails a file only when it is closed, as daemons that finish a file
on its last close do: it mirrors the folder root= and reads, at every flush and fsync, the
control file control= (outside the card), whose words say what fails:

    flush SIZE   the flush (the close) of a descriptor that wrote a file of SIZE bytes fails
                 with EIO; the file stays as written
    fsync        once a flush failed, every later fsync of a file fails with EIO too: the card
                 broke

Usage: closing_card_fs.py MOUNTPOINT -f -o root=FOLDER,control=FILE"""

import errno
import os
import sys
import threading

import fuse
from fuse import Fuse

fuse.fuse_python_api = (0, 2)
fuse.feature_assert("stateful_files", "has_init")


class State:
    """What the control file says, and whether a flush failed yet."""

    def __init__(self):
        self.control = None
        self.failed = False
        self.lock = threading.Lock()

    def words(self):
        try:
            with open(self.control, encoding="ascii") as control:
                return control.read().split()
        except OSError:
            return []

    def flush_fails(self, size):
        words = self.words()
        for i, word in enumerate(words[:-1]):
            if word == "flush" and words[i + 1] == str(size):
                with self.lock:
                    self.failed = True
                return True
        return False

    def fsync_fails(self):
        with self.lock:
            return self.failed and "fsync" in self.words()


STATE = State()


def real(path):
    return "." + path


class ClosingCard(Fuse):
    def __init__(self, *args, **kw):
        Fuse.__init__(self, *args, **kw)
        self.root = "/"
        self.control = ""

    def getattr(self, path):
        return os.lstat(real(path))

    def readdir(self, path, offset):
        for name in os.listdir(real(path)):
            yield fuse.Direntry(name)

    def unlink(self, path):
        os.unlink(real(path))

    def rmdir(self, path):
        os.rmdir(real(path))

    def rename(self, path, to):
        os.rename(real(path), real(to))

    def chmod(self, path, mode):
        os.chmod(real(path), mode)

    def chown(self, path, user, group):
        os.chown(real(path), user, group)

    def truncate(self, path, length):
        os.truncate(real(path), length)

    def mkdir(self, path, mode):
        os.mkdir(real(path), mode)

    def utimens(self, path, accessed, modified):
        os.utime(real(path), ns=(accessed.tv_sec * 10**9 + accessed.tv_nsec,
                                 modified.tv_sec * 10**9 + modified.tv_nsec))

    def access(self, path, mode):
        if not os.access(real(path), mode):
            return -errno.EACCES
        return 0

    def statfs(self):
        return os.statvfs(".")

    def fsinit(self):
        os.chdir(self.root)
        STATE.control = self.control

    class File:
        def __init__(self, path, flags, *mode):
            self.fd = os.open(real(path), flags, *mode)
            self.wrote = False

        def read(self, length, offset):
            return os.pread(self.fd, length, offset)

        def write(self, data, offset):
            self.wrote = True
            return os.pwrite(self.fd, data, offset)

        def flush(self):
            if self.wrote and STATE.flush_fails(os.fstat(self.fd).st_size):
                return -errno.EIO
            return 0

        def fsync(self, datasync):
            if STATE.fsync_fails():
                return -errno.EIO
            os.fsync(self.fd)
            return 0

        def release(self, flags):
            os.close(self.fd)
            return 0

        def fgetattr(self):
            return os.fstat(self.fd)

        def ftruncate(self, length):
            os.ftruncate(self.fd, length)

    def main(self, *args, **kw):
        self.file_class = self.File
        return Fuse.main(self, *args, **kw)


def main():
    server = ClosingCard(version="%prog", usage=__doc__, dash_s_do="setsingle")
    server.multithreaded = False
    server.parser.add_option(mountopt="root", metavar="PATH", default="/",
                             help="the folder the card mirrors")
    server.parser.add_option(mountopt="control", metavar="FILE", default="",
                             help="the file that says what fails")
    server.parse(values=server, errex=1)
    try:
        if server.fuse_args.mount_expected():
            os.chdir(server.root)
    except OSError:
        print("cannot enter the card's folder", file=sys.stderr)
        sys.exit(1)
    server.main()


if __name__ == "__main__":
    main()
