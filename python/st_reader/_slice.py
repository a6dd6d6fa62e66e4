"""get_slice: a tensor's shape and dtype at once, and [] reading only the
rows of dimension 0 that the key asks for.

Every key is checked against the shape before anything is allocated or read,
and every fault of a key raises st_reader.Error: an index or a slice bound
outside its dimension (refused, not clamped), a zero step, a bound that is
no integer, a list of indices, more indices than dimensions."""

import operator as _operator

import numpy as _np

from . import _native
from ._native import Error
from ._dtypes import array_dtype as _array_dtype, no_elements as _no_elements
from ._text import escape as _escape


def checked_span(entry):
    """entry's byte count once it is known to be what its dtype and shape
    need: arrays are made of the shape, so no read may start before the
    table's data_offsets were checked against it."""
    name, dtype, shape, nbytes, _ = entry
    # The table accepts any data range; arrays need the one the shape says.
    # The check and its words are the library's, as every path's are.
    problem = _native.span_problem(dtype, shape, nbytes)
    if problem is not None:
        raise Error(f"st_reader: tensor '{_escape(name)}': {problem}")
    return nbytes


def empty(entry, shape):
    """An uninitialised array of entry's raw type and the given shape."""
    raw, _ = _array_dtype(entry[1])
    try:
        return _np.empty(shape, dtype=raw)
    except (MemoryError, ValueError) as e:
        if 0 in shape:  # no element, but numpy counts the other dimensions' bytes
            _no_elements(entry[0], entry[1], shape, "np")
        raise Error(f"st_reader: tensor '{_escape(entry[0])}': cannot allocate "
                    f"{entry[3]} bytes: {e}") from None


def _numpy_shapes(shape, dtype):
    """Whether numpy has an array of the shape for a tensor of no byte (it
    counts the bytes of the dimensions other than the zeros)."""
    try:
        _np.empty(shape, dtype=_array_dtype(dtype)[0])
        return True
    except ValueError:
        return False


def _part_text(part):
    if isinstance(part, slice):
        text = ":".join("" if v is None else repr(v) for v in (part.start, part.stop))
        return text if part.step is None else f"{text}:{part.step!r}"
    return "..." if part is Ellipsis else repr(part)


# A fault of a key raises st_reader.Error, as the reference raises its
# SafetensorError for numpy arrays, and the built-in exception numpy and
# torch raise for the same key (the reference's for torch tensors), so that
# code catching either catches it.
class KeyIndexError(Error, IndexError):
    """An index outside its dimension, more indices than dimensions."""


class KeyTypeError(Error, TypeError):
    """A slice bound or step that is no integer."""


class KeyValueError(Error, ValueError):
    """A slice step of zero."""


class KeyNotAnIndex(Error, IndexError, TypeError):
    """A part of a key that is no integer, slice, ..., None or bool: numpy
    raises IndexError, torch TypeError for some (a str) and IndexError for
    others (a float)."""


class _BadKey(Exception):
    """A fault of a key, told with the key and the shape by the caller; kind
    is the error raised."""

    def __init__(self, message, kind=Error):
        super().__init__(message)
        self.kind = kind


class _OutOfRange(_BadKey):
    def __init__(self, what, value, dim, size):
        # A slice bound out of range is this package's refusal (numpy and
        # torch clamp it): st_reader.Error alone.
        super().__init__(f"{what} {value} is out of bounds for dimension {dim} of size {size}",
                         KeyIndexError if what == "index" else Error)
        self.value, self.dim, self.size = value, dim, size


def _integer(value, what):
    try:
        return _operator.index(value)
    except TypeError:
        raise _BadKey(f"{what} {value!r} is not an integer", KeyTypeError) from None


def _is_bool(part):
    return isinstance(part, (bool, _np.bool_))


def _consumes(part):
    """Whether part indexes a dimension (an integer or a slice), rather than
    adding one (None, True, False) or standing for the rest (...)."""
    return not (part is None or part is Ellipsis or _is_bool(part))


def _index(part, dim, size):
    try:
        i = _operator.index(part)
    except TypeError:
        raise _BadKey(f"index {part!r} is not an integer, a slice or ...", KeyNotAnIndex) from None
    j = i + size if i < 0 else i
    if not 0 <= j < size:
        raise _OutOfRange("index", i, dim, size)
    return j


def _slice(part, dim, size):
    step = 1 if part.step is None else _integer(part.step, "slice step")
    if step == 0:
        raise _BadKey("slice step cannot be zero", KeyValueError)
    bounds = []
    for v in (part.start, part.stop):
        if v is not None:
            v = _integer(v, "slice bound")
            j = v + size if v < 0 else v
            if not 0 <= j <= size:
                raise _OutOfRange("slice bound", v, dim, size)
        bounds.append(v)
    return slice(bounds[0], bounds[1], step)


def _parts(key, shape):
    """The key as a tuple of checked parts: integers made non-negative, slices
    of integer bounds inside their dimensions, ... spelled out as full
    slices, None and booleans (new axes, as numpy has them) kept."""
    key = key if isinstance(key, tuple) else (key,)
    for part in key:
        if isinstance(part, list) and not part:
            continue  # no index of its dimension: an empty selection, as numpy has it
        if isinstance(part, (list, tuple)) or (isinstance(part, _np.ndarray) and part.ndim > 0):
            raise _BadKey("a list of indices is not supported: index with integers and slices")
    if sum(part is Ellipsis for part in key) > 1:
        raise _BadKey("an index can only have a single ellipsis ('...')")
    used = sum(_consumes(part) for part in key)
    if used > len(shape):
        raise _BadKey(f"too many indices: {used} for a tensor of {len(shape)} dimensions",
                      KeyIndexError)
    parts, dim = [], 0
    for part in key:
        if part is Ellipsis:
            parts += [slice(None)] * (len(shape) - used)
            dim += len(shape) - used
        elif part is None or _is_bool(part):
            parts.append(part)
        elif isinstance(part, list):
            parts.append(slice(0, 0))
            dim += 1
        elif isinstance(part, slice):
            parts.append(_slice(part, dim, shape[dim]))
            dim += 1
        else:
            parts.append(_index(part, dim, shape[dim]))
            dim += 1
    return tuple(parts)


def _whole(part, size):
    """Whether a checked part takes its whole dimension, in order."""
    return isinstance(part, slice) and part.indices(size) == (0, size, 1)


def _narrows(parts, shape):
    """Whether checked parts (no ..., which _parts spelled out) select less
    than the whole tensor, or reshape it."""
    # Fewer parts than dimensions leave the rest whole ([:] of a matrix is
    # all of it, and a view of the mapping in the reference as here).
    return len(parts) > len(shape) or not all(_whole(p, n) for p, n in zip(parts, shape))


class Slice:
    """What safe_open.get_slice returns: get_shape(), get_dtype(), len() and
    []. read(name, byte_offset, array) fills array from the tensor's bytes;
    convert(array, dtype text, shape) makes the result of what was read (the
    framework's type, on its device). mapped(), for an open with backend
    "mmap", gives the whole tensor as a view of its file's mapping, which
    [] takes its bytes from instead of reading them."""

    def __init__(self, entry, read, convert, mapped=None, no_elements=None):
        self._entry = entry
        self._read = read
        self._convert = convert
        self._mapped = mapped
        # no_elements(): the whole tensor, when it holds no byte, as the
        # framework makes it without a read (numpy may have no array of its
        # shape, [2**62, 0]).
        self._no_elements = no_elements

    def get_shape(self):
        return list(self._entry.shape)

    def get_dtype(self):
        return self._entry.dtype

    def __len__(self):
        shape = self._entry[2]
        if not shape:
            raise Error(f"st_reader: tensor '{_escape(self._entry[0])}' has no dimensions")
        return shape[0]

    def __getitem__(self, key):
        name, dtype, shape = self._entry[:3]
        checked_span(self._entry)
        try:
            parts = _parts(key, shape)
        except _BadKey as e:
            text = ", ".join(_part_text(p) for p in (key if isinstance(key, tuple) else (key,)))
            where = ""
            if isinstance(e, _OutOfRange):
                where = (f" (Error during slicing [{text}] with shape {list(shape)}: SliceOutOfRange "
                         f"{{ dim_index: {e.dim}, asked: {e.value}, dim_size: {e.size} }})")
            raise e.kind(f"st_reader: tensor '{_escape(name)}': {_escape(str(e))}{where}") from None
        _, packed = _array_dtype(dtype)
        if packed:
            if parts and _narrows(parts, shape):
                raise Error(f"st_reader: tensor '{_escape(name)}': slices of {dtype} tensors are not "
                            "supported (their rows need not start on a byte): use get_tensor")
            # The key takes everything: the whole tensor, as get_tensor gives it.
            if self._mapped is not None:
                return self._convert(self._mapped(), dtype, shape)
            whole = empty(self._entry, (self._entry[3],))
            self._read(name, 0, whole)
            return self._convert(whole, dtype, shape)
        if self._mapped is not None:
            view = self._mapped()
            if not parts or not _narrows(parts, shape):
                # The whole tensor: the view itself, as get_tensor gives it.
                return self._convert(view, dtype, shape)
            # A part: copied out of the mapping into memory of its own.
            return self._result(view[parts])
        if self._entry[3] == 0 and not packed and self._no_elements is not None and \
                not _numpy_shapes(shape, dtype):
            whole = self._no_elements()
            try:
                return whole[parts] if parts else whole
            except (IndexError, ValueError, RuntimeError) as e:  # torch's own refusal
                raise Error(f"st_reader: tensor '{_escape(name)}': "
                            f"{_escape((str(e).splitlines() or [''])[0])}") from None
        first = next((i for i, p in enumerate(parts) if _consumes(p)), None)
        if first is None:
            # Nothing narrows dimension 0: the whole tensor, indexed as numpy does.
            whole = empty(self._entry, shape)
            self._read(name, 0, whole)
            return self._result(whole[parts] if parts else whole)
        block = self._rows(parts[first])
        rest = parts[:first] + ((slice(None),) if isinstance(parts[first], slice) else ()) + \
            parts[first + 1:]
        return self._result(block[rest] if rest else block)

    def _rows(self, part):
        """The rows of dimension 0 that part (a checked index or slice) asks
        for, read in one range and in part's order."""
        shape = self._entry[2]
        raw, _ = _array_dtype(self._entry[1])
        row_bytes = _np.dtype(raw).itemsize
        for d in shape[1:]:
            row_bytes *= d
        if not isinstance(part, slice):
            block = empty(self._entry, tuple(shape[1:]))
            self._read(self._entry[0], part * row_bytes, block)
            return block
        rows = range(*part.indices(shape[0]))
        # The ends by arithmetic: min() and max() walk the range, which a
        # dimension of 2**62 rows (of no bytes) makes endless.
        if not rows:
            lo, hi = 0, -1
        else:
            lo, hi = (rows[0], rows[-1]) if rows.step > 0 else (rows[-1], rows[0])
        block = empty(self._entry, (len(rows) and hi + 1 - lo,) + tuple(shape[1:]))
        if rows:
            self._read(self._entry[0], lo * row_bytes, block)
            if rows.step != 1:
                # The block holds rows lo .. max(rows); the range walks it from
                # its start (its last row when the step is negative).
                block = block[rows.start - lo::rows.step]
        return block

    def _result(self, array):
        """array in its own memory (a view of a larger read would keep the
        whole read alive), as the framework wants it."""
        array = _np.asarray(array)
        if array.base is not None:
            array = array.copy()
        return self._convert(array, self._entry[1], array.shape)
