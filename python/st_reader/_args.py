"""The checks of the arguments safe_open, load_file and the writers share:
framework, path, device and backend, each refused with one line before
anything is opened."""

import os as _os

from . import _device as _devices
from ._errors import Error, _ArgTypeError, _NulInPath
from ._text import escape as _escape

_FRAMEWORKS = {"np": "np", "numpy": "np", "pt": "pt", "torch": "pt", "pytorch": "pt"}

# None and "pread": arrays of their own memory filled by positional reads;
# "mmap": views of a private mapping of each shard (_mapped.py).
_BACKENDS = (None, "mmap", "pread")

# What torch raises for a device it cannot make or does not have.
_TORCH_DEVICE_ERRORS = (AssertionError, RuntimeError, TypeError, ValueError)


def framework(value):
    """The framework's one spelling ("np" or "pt") of any name it goes by."""
    try:
        return _FRAMEWORKS[value]
    except (KeyError, TypeError):
        kind = Error if isinstance(value, str) else _ArgTypeError
        raise kind(f"st_reader: framework {value!r} is not supported: use 'np' or 'pt'") from None


def path(value):
    """A path argument as the str the reader opens."""
    try:
        out = _os.fsdecode(_os.fspath(value))
    except TypeError:
        raise _ArgTypeError(f"st_reader: a path is a str or os.PathLike, "
                            f"not {type(value).__name__}") from None
    if "\0" in out:
        raise _NulInPath("embedded null byte")
    return out


def device(value, framework):
    """Where the framework's tensors go once read: None for the CPU, where
    they are read, else the torch.device they are moved to (framework "pt"
    only; numpy arrays live on the CPU)."""
    if framework == "pt":
        try:
            import torch
        except ImportError:
            torch = None  # told at the first read, as for "cpu"
        if torch is not None:
            try:
                target = _devices.torch_device(torch, value)
            except _TORCH_DEVICE_ERRORS as e:
                reason = (str(e).splitlines() or [type(e).__name__])[0]
                raise Error(f"st_reader: device {value!r} is not supported: {_escape(reason)}") from None
            return None if target.type == "cpu" else target
    if not _devices.is_cpu(value):
        raise Error(f"st_reader: device {value!r} is not supported: arrays are made on 'cpu'")
    return None


def backend(value):
    if value not in _BACKENDS:
        raise Error(f"st_reader: backend {value!r} is not supported: use 'mmap' or 'pread'")
