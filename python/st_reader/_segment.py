"""Shared memory between the ranks of a group that run on one host: each
rank makes one segment (a file in the host's tmpfs, mapped shared), every
other rank maps it too, and the ranks exchange parts of tensors through
those mappings instead of the network.

A segment's file is made under a new, unguessable name with O_EXCL (so no
file that was there before, nor a link planted in its place, is ever
opened) and mode 0600. A peer opens it without following a link and
without blocking (a FIFO planted at the name would block an open for
reading until a writer came), and takes it only when it is a regular file,
owned by this user, and the very file its owner made (device, inode,
size). Before anything is written into it the owner reserves its pages
(posix_fallocate), so a full tmpfs fails there, as an error, rather than
as SIGBUS on a write into the mapping. The owner removes the name as soon
as every peer has it mapped, and on every failure; the memory goes with
the last mapping.

A process killed before it removed its segment's name cannot remove it:
the name says whose it was (NAME below), and every later segment made
by this user first reaps those whose owner is gone.
"""

import mmap
import os
import re
import secrets
import socket
import stat

# The tmpfs of the host's shared memory, and the start of every segment's
# name in it.
_DIR = "/dev/shm"
_PREFIX = "st_reader."

# NAME: PREFIX + "PID.START.NS.HEX": the owner's process id, its start time
# (clock ticks since boot, field 22 of /proc/PID/stat: a pid used again by
# a later process starts later), its pid namespace's inode (a pid means
# that process only within its namespace, and containers that share one
# tmpfs may have namespaces of their own) and 24 random hex digits.
_NAME = re.compile(r"(\d+)\.(\d+)\.(\d+)\.[0-9a-f]{24}")


def _start_time(pid):
    """The start time of process pid, or None when there is no such process
    (or it cannot be told)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            text = f.read()
    except OSError:
        return None
    # The command name (field 2) is in parentheses and may hold any byte:
    # the fields after it, from the third, follow its last ')'.
    fields = text[text.rfind(b")") + 2:].split()
    try:
        return int(fields[19])
    except (IndexError, ValueError):
        return None


def _pid_namespace():
    """The inode of this process's pid namespace, or None."""
    try:
        return os.stat("/proc/self/ns/pid").st_ino
    except OSError:
        return None


def _own_name():
    """This process's name part PID.START.NS, or None when it cannot be
    told (no /proc): then segments are not made, and the ranks exchange
    over the network, since a killed owner's segment could never be
    reaped."""
    pid, ns = os.getpid(), _pid_namespace()
    start = _start_time(pid)
    if start is None or ns is None:
        return None
    return f"{pid}.{start}.{ns}"


def reap(directory=None, prefix=None):
    """Removes the segments of owners that are gone: names of this form,
    made in this pid namespace, whose process is not running or is another
    process of the same pid (started at another time), that are regular
    files owned by this user. Another user's, a live owner's, anything that
    is not a regular file, or a name of another form is left alone.
    Returns the names removed."""
    directory = _DIR if directory is None else directory
    prefix = _PREFIX if prefix is None else prefix
    ns, uid = _pid_namespace(), os.geteuid()
    if ns is None:
        return []
    try:
        names = os.listdir(directory)
    except OSError:
        return []
    removed = []
    for name in names:
        if not name.startswith(prefix):
            continue
        m = _NAME.fullmatch(name[len(prefix):])
        if m is None or int(m.group(3)) != ns:
            continue
        if _start_time(int(m.group(1))) == int(m.group(2)):
            continue  # its owner is running
        path = os.path.join(directory, name)
        try:
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode) and st.st_uid == uid:
                os.unlink(path)
                removed.append(name)
        except OSError:
            pass  # gone already, or not ours to remove
    return removed


def host_identity(directory=None):
    """What only ranks that can map one another's segments have in common:
    the machine's name, its boot (an id drawn anew at every boot), and the
    tmpfs the segments go in (a container with a /dev/shm of its own has
    another). None when there is no boot id to tell by: the ranks then
    exchange over the network."""
    try:
        with open("/proc/sys/kernel/random/boot_id", encoding="ascii") as f:
            boot = f.read().strip()
        st = os.stat(_DIR if directory is None else directory)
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
    def create(cls, nbytes, directory=None, prefix=None):
        """A new segment of nbytes, its pages not yet reserved, in directory
        (the host's tmpfs unless given), named with prefix (this package's
        unless given); the segments of owners that are gone reaped first.
        Raises OSError, the name removed, when it cannot be made or mapped."""
        directory = _DIR if directory is None else directory
        prefix = _PREFIX if prefix is None else prefix
        owner = _own_name()
        if owner is None:
            raise OSError("no process identity to name a segment by")
        reap(directory, prefix)
        path = os.path.join(directory, f"{prefix}{owner}.{secrets.token_hex(12)}")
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
    def attach(cls, key, directory=None, prefix=None):
        """A peer's segment, mapped read only."""
        directory = _DIR if directory is None else directory
        prefix = _PREFIX if prefix is None else prefix
        path, dev, ino, nbytes = key
        if os.path.dirname(path) != directory or not os.path.basename(path).startswith(prefix):
            raise OSError(f"{path} is not a segment's name")
        # Without blocking: whatever was put at the name in the meantime is
        # looked at before it is used, and a FIFO must not hold the open.
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode) or \
                    (st.st_dev, st.st_ino, st.st_uid, st.st_size) != (dev, ino, os.geteuid(), nbytes):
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


def attach_all(segments, keys, directory=None, prefix=None):
    """Every peer's segment (keys: every rank's, own at its place already
    in segments) mapped into segments; False when one could not be."""
    try:
        for r, key in enumerate(keys):
            if segments[r] is None:
                segments[r] = Segment.attach(key, directory, prefix)
        return True
    except OSError:
        return False


def close_all(segments):
    for r, s in enumerate(segments):
        if s is not None:
            segments[r] = None
            s.close()
