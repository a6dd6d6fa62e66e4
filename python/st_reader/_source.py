"""What safe_open reads when it is given a Python file object, or bytes,
rather than a path: the reader opens files by path, so each source becomes a
descriptor this package owns, opened through /proc/self/fd/N."""

import io as _io
import os as _os
import stat as _stat

from ._native import Error
from ._text import escape

# Bytes copied per read() from a file object that has no descriptor.
_COPY_CHUNK = 8 << 20


class Source:
    """A descriptor owned until close(), and the path that opens it. name is
    what messages call it in place of that path."""

    def __init__(self, fd, name):
        self.fd = fd
        self.path = f"/proc/self/fd/{fd}"
        self.name = name

    def close(self):
        if self.fd >= 0:
            _os.close(self.fd)
            self.fd = -1

    def __del__(self):
        self.close()

    def rename(self, message):
        """message with the /proc path at its start told as the source's name."""
        if message.startswith(self.path + ":"):
            return escape(self.name) + message[len(self.path):]
        return message


def is_file_object(obj):
    return not isinstance(obj, (str, bytes, _os.PathLike)) and callable(getattr(obj, "read", None))


def _name(obj):
    name = getattr(obj, "name", None)
    if isinstance(name, (str, bytes)):
        return _os.fsdecode(name)
    path = getattr(obj, "path", None)  # fsspec files name themselves so
    return str(path) if isinstance(path, str) else f"<{type(obj).__name__}>"


def _regular_fd(obj):
    """A descriptor of its own on obj's file when obj has one on a regular
    file, else None. A duplicate, so that closing obj leaves it valid and the
    number is never taken by another file while the model is open."""
    try:
        fd = obj.fileno()
    except (AttributeError, OSError, ValueError, _io.UnsupportedOperation):
        return None
    if not isinstance(fd, int) or not _stat.S_ISREG(_os.fstat(fd).st_mode):
        return None
    return _os.dup(fd)


def _memfd(name):
    return _os.memfd_create("st_reader:" + name[:200], _os.MFD_CLOEXEC)


def _write_all(fd, data):
    view = memoryview(data).cast("B")
    while view:
        n = _os.write(fd, view)
        view = view[n:]


def from_file_object(obj):
    """The source for a file object: its own file when it has a descriptor on
    a regular file (read from its start, as the format's offsets count from
    there), else a copy of its bytes in an anonymous memory file (from the
    start when it can seek, else from where it is to its end: a stream costs
    its whole size in memory, which the kernel may swap out)."""
    name = _name(obj)
    fd = _regular_fd(obj)
    if fd is not None:
        return Source(fd, name)
    fd = _memfd(name)
    try:
        if getattr(obj, "seekable", lambda: False)():
            obj.seek(0)
        readinto = getattr(obj, "readinto", None)
        if readinto is not None:
            buf = bytearray(_COPY_CHUNK)
            while True:
                n = readinto(buf)
                if not n:
                    break
                _write_all(fd, memoryview(buf)[:n])
        else:
            while True:
                chunk = obj.read(_COPY_CHUNK)
                if not chunk:
                    break
                if not isinstance(chunk, (bytes, bytearray, memoryview)):
                    raise Error(f"st_reader: {escape(name)} gives {type(chunk).__name__}, not bytes: "
                                    "open it in binary mode")
                _write_all(fd, chunk)
    except (OSError, ValueError) as e:
        # The file object's own failure (closed, unreadable): told as every
        # other failure to open is.
        _os.close(fd)
        raise Error(f"st_reader: {escape(name)}: cannot read the file object: "
                    f"{escape(str(e))}") from None
    except BaseException:
        _os.close(fd)
        raise
    return Source(fd, name)


def from_bytes(data):
    """The source for the bytes of one file, copied into an anonymous memory
    file."""
    fd = _memfd("bytes")
    try:
        _write_all(fd, data)
    except BaseException:
        _os.close(fd)
        raise
    return Source(fd, "<bytes>")
