"""The steps st_reader.numpy and st_reader.torch share to save and load a
dict of arrays with the reference package's signatures: the checks of the
dict and its metadata, the writer's two outputs, and the load of bytes."""

import os as _os
from typing import Callable, Optional, Union

from . import _source
from ._errors import Error, _NulInPath
from ._native import serialize as _serialize, serialize_file as _serialize_file
from ._open import load_file as _load_model
from ._serialize import write_file as _write_file

PathLike = Union[str, bytes, _os.PathLike]
Progress = Optional[Callable[[int, int], object]]


def check_dict(tensors, kind, kind_name):
    """tensors is a dict of str -> kind, as the reference checks it."""
    if not isinstance(tensors, dict):
        raise ValueError(f"Expected a dict of [str, {kind_name}] but received {type(tensors)}")
    for name, value in tensors.items():
        if not isinstance(name, str):
            raise TypeError(f"tensor names are str, not {type(name).__name__}: {name!r}")
        if not isinstance(value, kind):
            raise ValueError(f"Key `{name}` is invalid, expected {kind_name} but received {type(value)}")


def check_metadata(metadata):
    """metadata is None or str -> str, as the header stores it."""
    if metadata is None:
        return None
    if not isinstance(metadata, dict):
        raise TypeError(f"metadata is a dict of str to str or None, not {type(metadata).__name__}")
    for key, value in metadata.items():
        if not isinstance(key, str) or not isinstance(value, str):
            raise TypeError(f"metadata is a dict of str to str: {key!r}: {value!r} is not")
    return metadata


def to_bytes(entries, metadata):
    return _serialize(entries, check_metadata(metadata))


def to_file(entries, metadata, filename, threads, direct):
    """The writer's crash-safe file: filename holds the old file or the whole
    new one. threads: writers (0: one per core); direct: O_DIRECT (None: when
    there is enough data for it to be the faster way)."""
    path = _os.fspath(filename)
    if ("\0" if isinstance(path, str) else b"\0") in path:
        raise _NulInPath("embedded null byte")
    _write_file(_serialize_file, entries, check_metadata(metadata), path, threads,
                None if direct is None else bool(direct))


def load_bytes(data, framework):
    """Every tensor of a safetensors file given as bytes, read by the reader
    from an anonymous in-memory file, so that bytes and files are checked
    alike."""
    source = _source.from_bytes(data)
    try:
        return _load_model(source.path, framework)
    except Error as e:
        raise Error(source.rename(str(e))) from None
    finally:
        source.close()
