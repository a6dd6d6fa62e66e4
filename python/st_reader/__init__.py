"""Hardened reader of safetensors models, with a parallel bulk loader.

    with st_reader.safe_open(path, framework="np") as f:
        for name in f.keys():
            array = f.get_tensor(name)
    tensors = st_reader.load_file(path, threads=0, direct=True)

path is a model directory (every *.safetensors shard in it) or one file.
Every failure raises st_reader.Error, whose text is the reader's one line.
"""

import operator

import numpy as np
import os as _os

from ._native import Error, Model as _Model, check as _check
from ._dtypes import array_dtype as _array_dtype, to_framework as _to_framework

Error.__module__ = "st_reader"  # as users name it

__all__ = ["Error", "safe_open", "load_file", "check"]

_FRAMEWORKS = {"np": "np", "numpy": "np", "pt": "pt", "torch": "pt"}


def _framework(framework):
    try:
        return _FRAMEWORKS[framework]
    except (KeyError, TypeError):
        raise Error(f"st_reader: framework {framework!r} is not supported: use 'np' or 'pt'") from None


def _path(path):
    try:
        return _os.fsdecode(_os.fspath(path))
    except TypeError:
        raise Error(f"st_reader: a path is a str or os.PathLike, not {type(path).__name__}") from None


def _device(device):
    if device != "cpu":
        raise Error(f"st_reader: device {device!r} is not supported: arrays are made on 'cpu'")


def _empty(entry):
    """An uninitialised array to read one tensor into, owning its memory."""
    name, dtype, shape, nbytes, span = entry
    if span != nbytes:
        # The table accepts any data range; arrays need the one the shape says.
        raise Error(f"st_reader: tensor '{name}': dtype {dtype} and shape {list(shape)} "
                    f"need {span} bytes, its data_offsets hold {nbytes}")
    raw, packed = _array_dtype(dtype)
    try:
        return np.empty((nbytes,) if packed else shape, dtype=raw)
    except (MemoryError, ValueError) as e:
        raise Error(f"st_reader: tensor '{name}': cannot allocate {nbytes} bytes: {e}") from None


class safe_open:
    """An opened model: keys(), metadata(), get_tensor(), get_slice().

    Reads may run from several threads at once; each releases the GIL while
    it reads.
    """

    def __init__(self, filename, framework, device="cpu", strict=False):
        self._framework = _framework(framework)
        _device(device)
        self._model = _Model(_path(filename), True, bool(strict))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        self._model.close()

    def keys(self):
        """Tensor names in table order (shard after shard, each in header order)."""
        return self._model.keys()

    def metadata(self):
        """The string members of every shard's __metadata__, merged (an earlier
        shard's key wins); None when no shard has __metadata__."""
        members = self._model.metadata()
        if members is None:
            return None
        out = {}
        for key, value in members:
            out.setdefault(key, value)
        return out

    def get_tensor(self, name):
        """The whole tensor, in an array of its own memory."""
        entry = self._model.info(name)
        return _to_framework(self._read(entry), entry[1], self._framework)

    def _read(self, entry):
        out = _empty(entry)
        self._model.read(entry[0], 0, out)
        return out

    def get_slice(self, name):
        """A view of the tensor whose [] reads only the rows of dimension 0
        it asks for."""
        return _Slice(self, self._model.info(name))


class _Slice:
    def __init__(self, owner, entry):
        self._owner = owner
        self._entry = entry

    def get_shape(self):
        return list(self._entry[2])

    def get_dtype(self):
        return self._entry[1]

    def __len__(self):
        shape = self._entry[2]
        if not shape:
            raise Error(f"st_reader: tensor '{self._entry[0]}' has no dimensions")
        return shape[0]

    def __getitem__(self, key):
        name, dtype, shape = self._entry[:3]
        key = key if isinstance(key, tuple) else (key,)
        fw = self._owner._framework
        if not shape or not key or key[0] is Ellipsis:
            # Nothing narrows dimension 0: the whole tensor, indexed as numpy does.
            whole = self._owner._read(self._entry)
            return _to_framework(_owned(_index(whole, key)), dtype, fw)
        raw, packed = _array_dtype(dtype)
        if packed:
            raise Error(f"st_reader: tensor '{name}': slices of {dtype} tensors are not supported "
                        "(their rows need not start on a byte): use get_tensor")
        first, rest = key[0], key[1:]
        n = shape[0]
        if isinstance(first, slice):
            rows = range(*first.indices(n))
            lo, hi = (min(rows), max(rows) + 1) if rows else (0, 0)
            block = np.empty((hi - lo,) + tuple(shape[1:]), dtype=raw)
        else:
            try:
                i = operator.index(first)
            except TypeError:
                raise Error(f"st_reader: tensor '{name}': index {first!r} is not an integer, "
                            "a slice or ...") from None
            if not -n <= i < n:
                raise Error(f"st_reader: tensor '{name}': index {i} is out of bounds for "
                            f"dimension 0 of size {n}")
            lo = i % n
            block = np.empty(tuple(shape[1:]), dtype=raw)
        row_bytes = block.itemsize
        for d in shape[1:]:
            row_bytes *= d
        self._owner._model.read(name, lo * row_bytes, block)
        if isinstance(first, slice):
            if rows and rows.step != 1:
                block = block[rows.start - lo::rows.step][:len(rows)]
            rest = (slice(None),) + rest
        return _to_framework(_owned(_index(block, rest)), dtype, fw)


def _owned(array):
    """array itself when it owns its memory, else a copy that does."""
    base = getattr(array, "base", None)
    return array.copy() if base is not None else array


def _index(array, rest):
    """numpy's indexing of what is left of a key, as an st_reader.Error when it
    does not apply."""
    if not rest:
        return array
    try:
        return array[rest]
    except (IndexError, TypeError, ValueError) as e:
        raise Error(f"st_reader: {e}") from None


def load_file(filename, framework="np", threads=0, direct=False, progress=None, device="cpu"):
    """Every tensor of the model, name -> array, read by the bulk loader.

    threads: 0 for one per core; direct: read through O_DIRECT (for a model
    that is not in the page cache); progress(done, total): called in this
    thread with the bytes in place so far.
    """
    fw = _framework(framework)
    _device(device)
    if progress is not None and not callable(progress):
        raise Error(f"st_reader: progress must be callable or None, not {type(progress).__name__}")
    model = _Model(_path(filename), True, False)
    try:
        # The arrays are made and filled natively, in one call, which also
        # refuses a threads value the loader cannot take.
        loaded = model.load_all(_array_dtype, threads, bool(direct), progress)
    finally:
        model.close()
    # What to_framework does depends on the dtype alone: where it gives the
    # array itself, the rest of that dtype need no call.
    as_is = set()
    out = {}
    for name, dtype, a in loaded:
        if dtype in as_is:
            out[name] = a
            continue
        out[name] = _to_framework(a, dtype, fw)
        if out[name] is a:
            as_is.add(dtype)
    return out


def check(path):
    """Every problem of a model directory or file, as dicts with the keys
    file, tensor (None for a problem of the file) and problem; [] when sound."""
    return [{"file": f, "tensor": t, "problem": p} for f, t, p in _check(_path(path))]
