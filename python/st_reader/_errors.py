"""The exceptions st_reader raises: Error (also named SafetensorError), whose
text is the reader's one line, and the classes that are an Error and the
builtin exception a caller of the format's reference package catches as
well (FileNotFoundError, PermissionError, ValueError, TypeError,
AttributeError).

Every class here is named from the package root ("st_reader.Error",
"st_reader._FileNotFound"): that is the name users see and the one pickle
looks an exception up by when it crosses processes.
"""

from typing import Optional

from ._native import Error

Error.__module__ = "st_reader"  # as users name it
SafetensorError = Error

class _SystemFailure(Error):
    """A failure of the system that Python callers catch by its OSError class
    (the class beside this one) and st_reader.Error, whose text is the
    reader's line."""

    _errno, _strerror = 0, ""

    def __init__(self, line, filename):
        super().__init__(line)
        self.errno = self._errno
        self.strerror = self._strerror
        self.filename = filename

    def __str__(self):
        return self.args[0]

    def __reduce__(self):  # so that it crosses processes (multiprocessing)
        return (type(self), (self.args[0], self.filename))


class _FileNotFound(_SystemFailure, FileNotFoundError):
    """A model path that names nothing: FileNotFoundError, as callers of the
    format's reference package catch it."""

    _errno, _strerror = 2, "No such file or directory"  # ENOENT


class _PermissionDenied(_SystemFailure, PermissionError):
    """A file the caller may not read or write: PermissionError, as open()
    raises it."""

    _errno, _strerror = 13, "Permission denied"  # EACCES


class _NulInPath(Error, ValueError):
    """A path holding a NUL byte, refused as Python's open refuses it
    (ValueError), and st_reader.Error: cut at the NUL it would name another
    file."""


class _ArgTypeError(Error, TypeError):
    """An argument of the wrong type (a path, a framework or a tensor name
    that is no str): TypeError, as the reference raises it, and
    st_reader.Error."""


class _NotAHandle(Error, AttributeError):
    """_safe_open_handle given no file object: AttributeError, as the
    reference raises it, and st_reader.Error."""


class _SerializeTypeError(Error, TypeError):
    """serialize's input of the wrong type: TypeError, as callers of the
    reference catch it, and st_reader.Error."""


for _cls in (_SystemFailure, _FileNotFound, _PermissionDenied, _NulInPath, _ArgTypeError,
             _NotAHandle, _SerializeTypeError):
    _cls.__module__ = "st_reader"


_NOT_FOUND = ": No such file or directory"
# The system's failures that Python callers catch by their OSError class,
# as the reader's and the writer's lines end in them.
_OS_FAILURES = ((_NOT_FOUND, _FileNotFound), (": Permission denied", _PermissionDenied))
_WRITER = "st_write: "


def os_failure(line: str) -> Optional[_SystemFailure]:
    """The exception for line when it tells a failure of the system that an
    OSError class names (the file is in it), else None."""
    for tail, cls in _OS_FAILURES:
        if line.endswith(tail):
            # The line names the file it missed: the model's path, a shard
            # that a directory's index names, or the file a save writes.
            name = line[:-len(tail)]
            return cls(line, name[len(_WRITER):] if name.startswith(_WRITER) else name)
    return None
