"""Shared memory between the ranks of a group that run on one host: each
rank makes one segment (a file in the host's tmpfs, mapped shared), every
other rank maps it too, and the ranks exchange parts of tensors through
those mappings instead of the network.

A segment's file is made under a new, unguessable name with O_EXCL (so no
file that was there before, nor a link planted in its place, is ever
opened) and mode 0600. A peer checks that what it opened is the very file
its owner made (device, inode, owner, size). Before anything is written
into it the owner reserves its pages (posix_fallocate), so a full tmpfs
fails there, as an error, rather than as SIGBUS on a write into the
mapping. The owner removes the name as soon as every peer has it mapped,
and on every failure; the memory goes with the last mapping.
"""

import mmap
import os
import secrets
import socket

# The tmpfs of the host's shared memory, and the start of every segment's
# name in it.
_DIR = "/dev/shm"
_PREFIX = "st_reader."


def host_identity():
    """What only ranks that can map one another's segments have in common:
    the machine's name, its boot (an id drawn anew at every boot), and the
    tmpfs the segments go in (a container with a /dev/shm of its own has
    another). None when there is no boot id to tell by: the ranks then
    exchange over the network."""
    try:
        with open("/proc/sys/kernel/random/boot_id", encoding="ascii") as f:
            boot = f.read().strip()
        st = os.stat(_DIR)
    except (OSError, UnicodeDecodeError):
        return None
    if not boot:
        return None
    return (socket.gethostname(), boot, st.st_dev, st.st_ino)


def _map(fd, nbytes, writable):
    prot = mmap.PROT_READ | (mmap.PROT_WRITE if writable else 0)
    return mmap.mmap(fd, nbytes, flags=mmap.MAP_SHARED, prot=prot)


class Segment:
    """One rank's segment as mapped here: this rank's own (create: read and
    write) or a peer's (attach: read only). key is what a peer attaches
    by: (path, device, inode, bytes)."""

    def __init__(self, key, mapping, fd, path):
        self.key = key
        self._map = mapping
        self._fd = fd  # own segment, until reserve
        self._path = path  # own segment, until unlink

    @classmethod
    def create(cls, nbytes):
        """A new segment of nbytes, its pages not yet reserved."""
        path = os.path.join(_DIR, f"{_PREFIX}{os.getpid()}.{secrets.token_hex(12)}")
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                     0o600)
        try:
            os.ftruncate(fd, nbytes)
            st = os.fstat(fd)
            mapping = _map(fd, nbytes, True)
        except BaseException:
            os.close(fd)
            os.unlink(path)
            raise
        return cls((path, st.st_dev, st.st_ino, nbytes), mapping, fd, path)

    @classmethod
    def attach(cls, key):
        """A peer's segment, mapped read only."""
        path, dev, ino, nbytes = key
        if os.path.dirname(path) != _DIR or not os.path.basename(path).startswith(_PREFIX):
            raise OSError(f"{path} is not a segment's name")
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            st = os.fstat(fd)
            if (st.st_dev, st.st_ino, st.st_uid, st.st_size) != (dev, ino, os.getuid(), nbytes):
                raise OSError(f"{path} is not the segment its rank made")
            mapping = _map(fd, nbytes, False)
        finally:
            os.close(fd)
        return cls(key, mapping, -1, None)

    def reserve(self):
        """The own segment's pages reserved, so that writes into the
        mapping cannot fault for want of them. Raises OSError (ENOSPC)."""
        fd, self._fd = self._fd, -1
        try:
            os.posix_fallocate(fd, 0, self.key[3])
        finally:
            os.close(fd)

    def array(self):
        """The segment's bytes as a numpy uint8 array (read only for a peer's)."""
        import numpy as np

        return np.frombuffer(self._map, dtype=np.uint8)

    def unlink(self):
        """The own segment's name removed (once)."""
        if self._path is not None:
            path, self._path = self._path, None
            os.unlink(path)

    def close(self):
        """Name and descriptor gone, the mapping released (by the last
        array made of it, when one is still alive)."""
        try:
            self.unlink()
        finally:
            if self._fd >= 0:
                fd, self._fd = self._fd, -1
                os.close(fd)
            try:
                self._map.close()
            except BufferError:
                pass  # an array still uses it: released with the last one


def attach_all(segments, keys):
    """Every peer's segment (keys: every rank's, own at its place already
    in segments) mapped into segments; False when one could not be."""
    try:
        for r, key in enumerate(keys):
            if segments[r] is None:
                segments[r] = Segment.attach(key)
        return True
    except OSError:
        return False


def close_all(segments):
    for r, s in enumerate(segments):
        if s is not None:
            segments[r] = None
            s.close()
