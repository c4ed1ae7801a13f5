#!/usr/bin/env python3
"""What a tree holds, for the comparison harness: one line per entry, in byte
order of the paths, with its kind, mode, owner and group, size, link text,
contents (an MD5 of a regular file's bytes), extended attributes, and, for
names that share a file, the group of names (the first of them in that
order); with --times, also its access and modification times to the
nanosecond for the entries at or below PATH (a command may change the times of
the directories it writes into, at moments of its own). Every status is taken before any file is read, so that reading
the contents changes no time listed.

    tree_listing.py [--times=PATH] DIR
"""
import hashlib
import os
import stat
import sys


def contents(name):
    """An MD5 of the bytes that are not zero, each 64 KiB piece that holds
    any with its offset, read only where the file holds data: a sparse file
    of a terabyte costs what it holds, and a copy whose holes lie elsewhere
    (a hole where the source wrote zeros) has the same sum."""
    digest = hashlib.md5()
    piece = 65536
    with open(name, "rb") as f:
        fd = f.fileno()
        size = os.fstat(fd).st_size
        offset = 0
        while offset < size:
            try:
                offset = os.lseek(fd, offset, os.SEEK_DATA)
            except OSError:
                break
            end = os.lseek(fd, offset, os.SEEK_HOLE)
            offset -= offset % piece
            os.lseek(fd, offset, os.SEEK_SET)
            while offset < end:
                data = f.read(piece)
                if not data:
                    break
                if data.strip(b"\0"):
                    digest.update(b"%d:" % offset + data)
                offset += len(data)
    return digest.hexdigest()


def main():
    args = sys.argv[1:]
    times = None
    if args and args[0].startswith("--times="):
        times = os.fsencode(args[0][len("--times="):])
        args = args[1:]
    root = os.fsencode(args[0])
    entries = []
    for parent, dirs, files in os.walk(root):
        names = dirs + files
        if parent == root:
            entries.append((b".", os.lstat(root)))
        for name in names:
            full = os.path.join(parent, name)
            entries.append((os.path.relpath(full, root), os.lstat(full)))
    entries.sort()
    groups = {}
    for rel, st in entries:
        if not stat.S_ISDIR(st.st_mode) and st.st_nlink > 1:
            groups.setdefault((st.st_dev, st.st_ino), rel)
    out = sys.stdout.buffer
    for rel, st in entries:
        full = os.path.join(root, rel)
        kind = stat.filemode(st.st_mode)[0]
        fields = [kind, "%o" % stat.S_IMODE(st.st_mode), "%d:%d" % (st.st_uid, st.st_gid),
                  str(st.st_size if not stat.S_ISDIR(st.st_mode) else 0), "n%d" % st.st_nlink]
        if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
            fields.append("dev=%d,%d" % (os.major(st.st_rdev), os.minor(st.st_rdev)))
        if stat.S_ISLNK(st.st_mode):
            fields.append("-> " + repr(os.readlink(full))[2:-1])
        if stat.S_ISREG(st.st_mode):
            try:
                fields.append("md5=" + contents(full))
            except OSError as e:
                fields.append("unread=" + e.strerror)
        try:
            attrs = sorted(os.listxattr(full, follow_symlinks=False))
        except OSError:
            attrs = []
        for a in attrs:
            try:
                value = os.getxattr(full, a, follow_symlinks=False)
            except OSError as e:
                value = e.strerror.encode()
            fields.append("xattr %s=%s" % (a, repr(value)[2:-1]))
        group = groups.get((st.st_dev, st.st_ino))
        if group is not None:
            fields.append("linked-with=" + repr(group)[2:-1])
        if times is not None and (rel == times or rel.startswith(times + b"/")):
            # A link's access time is the moment its text was last read.
            if not stat.S_ISLNK(st.st_mode):
                fields.append("atime=%d" % st.st_atime_ns)
            fields.append("mtime=%d" % st.st_mtime_ns)
        out.write(repr(rel)[2:-1].encode() + b"\t" + " ".join(fields).encode() + b"\n")


main()
