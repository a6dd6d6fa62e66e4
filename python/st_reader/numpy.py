"""Save and load dicts of numpy arrays, with the names and signatures of the
format's reference package (`safetensors.numpy`):

    from st_reader.numpy import save_file, load_file
    save_file({"w": np.zeros((2, 3), np.float32)}, "model.safetensors")
    tensors = load_file("model.safetensors")

Saving goes through the library's writer (the GIL is released while it
writes); loading through the hardened reader and its bulk loader.
"""

import sys as _sys
from typing import Dict, Optional

import numpy as _np

from ._dtypes import _TABLE
from ._frameworks import (PathLike as _PathLike, Progress as _Progress, check_dict as _check_dict,
                          load_bytes as _load_bytes, to_bytes as _to_bytes, to_file as _to_file)
from ._open import load_file as _load_model, safe_open
from ._serialize import deserialize, serialize, serialize_file
from ._tensor_spec import TensorSpec

__all__ = ["save", "save_file", "load", "load_file", "safe_open", "serialize", "serialize_file",
           "deserialize", "TensorSpec"]


def _numpy_texts():
    """numpy dtype -> the format's dtype text, for the types an array can
    have: numpy's own (BF16 and the F8 types, held as raw bits, have none),
    and ml_dtypes' where that package imports."""
    texts = {_np.dtype(raw): text for text, (raw, packed, ml, _) in _TABLE.items()
             if not packed and ml is None}
    try:
        import ml_dtypes
    except ImportError:
        return texts
    for text, (_, _, ml, _) in _TABLE.items():
        typed = getattr(ml_dtypes, ml, None) if ml is not None else None
        if typed is not None:
            texts[_np.dtype(typed)] = text
    return texts


_TEXTS = _numpy_texts()


def _getdtype(dtype_str: str) -> type:
    """The numpy type of numpy's own of a dtype text; KeyError for the types
    numpy lacks (given as raw bits) and unknown texts. Under the reference's
    name, for code that imports it."""
    for dtype, text in _TEXTS.items():
        if text == dtype_str and dtype.kind in "biufc":
            return dtype.type
    raise KeyError(dtype_str)


def _entry(name, array):
    """One tensor as the writer takes it: (name, dtype text, shape, C-contiguous
    little-endian buffer)."""
    if array.dtype.byteorder == ">" or (array.dtype.byteorder == "=" and _sys.byteorder == "big"):
        array = array.astype(array.dtype.newbyteorder("<"))
    text = _TEXTS.get(array.dtype.newbyteorder("="))
    if text is None:
        raise ValueError(f"Key `{name}`: dtype {array.dtype} has no safetensors dtype")
    if not array.flags.c_contiguous:
        # A copy, not ascontiguousarray, which makes a 0-d array 1-d.
        array = array.copy(order="C")
    return (name, text, tuple(array.shape), array)


def _entries(tensors):
    _check_dict(tensors, _np.ndarray, "np.ndarray")
    return [_entry(name, value) for name, value in tensors.items()]


def save(tensor_dict: Dict[str, _np.ndarray], metadata: Optional[Dict[str, str]] = None) -> bytes:
    """The bytes of a safetensors file.

    tensor_dict: name -> numpy array, each saved as its values (C order,
    little-endian). metadata: None or str -> str, the header's
    __metadata__."""
    return _to_bytes(_entries(tensor_dict), metadata)


def save_file(tensor_dict: Dict[str, _np.ndarray], filename: _PathLike,
              metadata: Optional[Dict[str, str]] = None, *, threads: int = 0,
              direct: Optional[bool] = None) -> None:
    """Writes a safetensors file, crash-safe: filename holds its old file or
    the whole new one.

    tensor_dict, metadata: as save takes them. filename: the file's path.
    threads: writers (0: chosen by the mode). direct: write through O_DIRECT
    (None: where there is enough data for it to be the faster way)."""
    _to_file(_entries(tensor_dict), metadata, filename, threads, direct)


def load(data: bytes) -> Dict[str, _np.ndarray]:
    """name -> numpy array of every tensor of a file.

    data: the file's bytes (bytes, bytearray or any buffer), checked as a
    file is."""
    return _load_bytes(data, "np")


def load_file(filename: _PathLike, *, backend: Optional[str] = None, threads: int = 0,
              direct: bool = False, progress: _Progress = None) -> Dict[str, _np.ndarray]:
    """name -> numpy array of every tensor, read by the bulk loader.

    filename: a file or a model directory. backend: None or "pread" (reads),
    "mmap" (views of a private mapping). threads: readers (0: one per core, two with direct).
    direct: read through O_DIRECT. progress(done, total): told the bytes in
    place, in this thread."""
    return _load_model(filename, "np", threads=threads, direct=direct, progress=progress,
                       backend=backend)
