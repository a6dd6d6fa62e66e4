"""Opening a model and reading it: safe_open (and _safe_open_handle, for a
file object), load_file, the bulk load of a whole model, and check, every
problem of one."""

import os as _os
from typing import Any, BinaryIO, Callable, Dict, List, Optional, Union

from . import _args, _device as _devices, _source
from ._dtypes import (array_dtype as _array_dtype, no_elements as _no_elements,
                      to_framework as _to_framework)
from ._errors import Error, _ArgTypeError, _FileNotFound, _NotAHandle, os_failure as _os_failure
from ._mapped import Maps as _Maps
from ._native import Model as _Model, check as _check, populate as _populate
from ._slice import Slice as _Slice, checked_span as _checked_span, empty as _alloc

_PathArg = Union[str, bytes, _os.PathLike]
_Progress = Optional[Callable[[int, int], object]]


def _empty(entry):
    """An uninitialised array to read one tensor into, owning its memory."""
    nbytes = _checked_span(entry)
    _, packed = _array_dtype(entry[1])
    return _alloc(entry, (nbytes,) if packed else entry[2])


def _mapped(maps, entry):
    """The array of one tensor viewing its shard's mapping (backend "mmap"),
    shaped as _empty shapes it."""
    nbytes = _checked_span(entry)
    raw, packed = _array_dtype(entry[1])
    return maps.view(entry, raw, (nbytes,) if packed else entry[2])


def opened(path, strict, source=None):
    """The native model of path; source, when given, is what path opens, and
    messages name it instead.

    strict None (the default of every open) is the format's reference
    reader's judgement: the reader's open, each shard also judged on its own
    from the header that open reads, so that no shard the reference refuses
    (a header that is not strict JSON, a span that disagrees with its shape,
    data ranges that overlap or leave gaps, ...) is taken. The lenient
    open's own refusals come first, with their lines. True is a strict open
    of the whole model (its index and the names across shards too); False
    the lenient open alone.
    """
    return _native_open(path, strict, source)


def _native_open(path, strict, source):
    try:
        return _Model(path, all_dtypes=True, strict=bool(strict), each_shard=strict is None)
    except Error as e:
        line = source.rename(str(e)) if source is not None else str(e)
        failure = _os_failure(line)
        if isinstance(failure, _FileNotFound):
            # Worded as the reference package words it, the path last.
            raise _FileNotFound(f"No such file or directory: {failure.filename}",
                                failure.filename) from None
        if failure is not None:
            raise failure from None
        if source is not None:
            raise Error(line) from None
        raise


class safe_open:
    """An opened model: keys(), offset_keys(), metadata(), get_tensor(),
    get_tensors(), get_slice().

    filename is a path (a model directory or one file) or a file object open
    on one file. device: the CPU ("cpu", "cpu:0"), or for framework "pt" any
    device torch can use (a torch.device, its text, an int for that CUDA
    device), where tensors are moved once read. Reads may run from several
    threads at once; each releases the GIL while it reads. After close() (or
    the with block) every call raises st_reader.Error.
    """

    def __init__(self, filename: Union[_PathArg, BinaryIO], framework: str, device: Any = "cpu", *,
                 backend: Optional[str] = None, strict: Optional[bool] = None) -> None:
        self._framework = _args.framework(framework)
        self._target = _args.device(device, self._framework)
        _args.backend(backend)
        self._source = None
        if _source.is_file_object(filename):
            self._source = _source.from_file_object(filename)
            try:
                self._model = opened(self._source.path, strict, self._source)
            except BaseException:
                self._source.close()
                raise
        else:
            self._model = opened(_args.path(filename), strict)
        self._maps = _Maps(self._model) if backend == "mmap" else None

    def __enter__(self) -> "safe_open":
        return self

    def __exit__(self, *exc: object) -> bool:
        self.close()
        return False

    def close(self) -> None:
        self._model.close()
        if self._maps is not None:
            self._maps.close()  # the arrays given keep their mapping
        if self._source is not None:
            # Held until now: the reader may open the file again by its path.
            self._source.close()

    def _call(self, method, *args):
        """A call of the native model whose failure names the file object,
        not its descriptor's path."""
        try:
            return method(*args)
        except Error as e:
            if self._source is None:
                raise
            raise Error(self._source.rename(str(e))) from None

    def keys(self) -> List[str]:
        """Every tensor name once, sorted."""
        return sorted(set(self._model.keys()))

    def offset_keys(self) -> List[str]:
        """Every tensor name once, in file order: shard after shard, each
        shard's names by data offset."""
        return self._model.offset_keys()

    def metadata(self) -> Optional[Dict[str, str]]:
        """The string members of every shard's __metadata__, merged (an earlier
        shard's key wins); None when no shard has __metadata__."""
        members = self._model.metadata()
        if members is None:
            return None
        out = {}
        for key, value in members:
            out.setdefault(key, value)
        return out

    def _info(self, name):
        if not isinstance(name, str):
            raise _ArgTypeError(f"st_reader: a tensor name is a str, not {type(name).__name__}")
        return self._model.info(name)

    def _read_into(self, name, byte_offset, out):
        self._call(self._model.read, name, byte_offset, out)

    def get_tensor(self, name: str) -> Any:
        """The whole tensor, in an array of its own memory."""
        entry = self._info(name)
        if entry[3] == 0 and _checked_span(entry) == 0:
            # Nothing to read, and numpy may have no array of its shape ([2**62, 0]).
            return self._moved(_no_elements(entry[0], entry[1], entry[2], self._framework))
        if self._maps is not None:
            return self._convert(self._call(_mapped, self._maps, entry), entry[1], entry[2])
        out = _empty(entry)
        self._read_into(entry[0], 0, out)
        return self._convert(out, entry[1], entry[2])

    def _convert(self, array, dtype, shape):
        """array, read for a tensor of dtype and shape, as the framework
        wants it, on the device asked for."""
        return self._moved(_to_framework(array, dtype, self._framework, shape))

    def _moved(self, out):
        return out if self._target is None else out.to(self._target)

    def get_tensors(self) -> Dict[str, Any]:
        """Every tensor, name -> array, in the order of keys(), read by the
        bulk loader (one thread per core)."""
        entries = [self._model.info(name) for name in self.keys()]
        # Tensors of no bytes are made as get_tensor makes them, unread.
        empty = {e.name for e in entries if e.nbytes == 0 and _checked_span(e) == 0}
        made = {e.name: self._moved(_no_elements(e.name, e.dtype, e.shape, self._framework))
                for e in entries if e.name in empty}
        if self._maps is not None:
            arrays = [None if e.name in made else self._call(_mapped, self._maps, e)
                      for e in entries]
        else:
            # Made and filled natively in one call, as load_file's are: a
            # whole model's arrays have one maker.
            loaded = self._call(self._model.load_all, _array_dtype, 0, False, None)
            by_name = {name: a for name, _, a in loaded}
            arrays = [by_name[e.name] for e in entries]
        return {e.name: made[e.name] if e.name in made else self._convert(a, e.dtype, e.shape)
                for e, a in zip(entries, arrays)}

    def get_slice(self, name: str) -> _Slice:
        """A view of the tensor whose [] reads only the rows of dimension 0
        it asks for (with backend "mmap": takes them from the mapping)."""
        entry = self._info(name)
        mapped = None
        if self._maps is not None:
            mapped = lambda: self._call(_mapped, self._maps, entry)  # noqa: E731
        # torch makes tensors of no element whatever their shape, numpy not
        # all: a numpy array is read as any, of the rows asked for.
        torch_made = None if self._framework != "pt" else lambda: self._moved(
            _no_elements(entry[0], entry[1], entry[2], self._framework))
        return _Slice(entry, self._read_into, self._convert, mapped, torch_made)


class _safe_open_handle(safe_open):
    """safe_open of a Python file object open on one file, the reference's
    name for it; paths are refused (safe_open takes them)."""

    def __init__(self, f: BinaryIO, framework: str, device: Any = "cpu", *,
                 backend: Optional[str] = None, strict: Optional[bool] = None) -> None:
        if not _source.is_file_object(f):
            raise _NotAHandle(f"st_reader: _safe_open_handle takes a file object open in binary "
                              f"mode, not {type(f).__name__}")
        super().__init__(f, framework, device, backend=backend, strict=strict)


def load_file(filename: _PathArg, framework: str = "np", threads: int = 0, direct: bool = False,
              progress: _Progress = None, device: Any = "cpu", *, backend: Optional[str] = None,
              strict: Optional[bool] = None) -> Dict[str, Any]:
    """Every tensor of the model, name -> array, read by the bulk loader.

    threads: 0 for one per core (two with direct); direct: read through O_DIRECT (for a model
    that is not in the page cache); progress(done, total): called in this
    thread with the bytes in place so far; device: as safe_open takes it;
    backend, strict: as safe_open takes them.
    """
    fw = _args.framework(framework)
    target = _args.device(device, fw)
    _args.backend(backend)
    if progress is not None and not callable(progress):
        raise Error(f"st_reader: progress must be callable or None, not {type(progress).__name__}")
    if backend == "mmap" and (direct or progress is not None):
        raise Error("st_reader: backend 'mmap' maps the files: direct and progress are for reads "
                    "(backend 'pread')")
    model = opened(_args.path(filename), strict)
    try:
        if backend == "mmap":
            maps = _Maps(model)
            # Table order, a name that several shards hold once: its first
            # copy, as the loader takes it.
            entries = [model.info(name) for name in dict.fromkeys(model.keys())]
            loaded = [(e[0], e[1], _mapped(maps, e)) for e in entries]
            # Every tensor is asked for: its pages are mapped in now, by a
            # few threads, where a touch of each page would fault them in
            # one by one.
            _populate(maps.mappings(), threads)
        else:
            # The arrays are made and filled natively, in one call, which also
            # refuses a threads value the loader cannot take.
            loaded = model.load_all(_array_dtype, threads, bool(direct), progress)
        # The packed types' bytes do not carry their shape, which torch's
        # type of two F4 values a byte needs.
        shapes = {name: model.info(name)[2] for name, dtype, _ in loaded if _array_dtype(dtype)[1]}
    finally:
        model.close()
    # What to_framework does depends on the dtype alone: where it gives the
    # array itself, the rest of that dtype need no call.
    as_is = set()
    out = {}
    for name, dtype, a in loaded:
        if isinstance(a, tuple):  # a shape of no element that numpy cannot make
            out[name] = _no_elements(name, dtype, a, fw)
            continue
        if dtype in as_is:
            out[name] = a
            continue
        out[name] = _to_framework(a, dtype, fw, shapes.get(name))
        if out[name] is a and name not in shapes:
            as_is.add(dtype)
    return _devices.moved(out, target)


def check(path: _PathArg) -> List[Dict[str, Optional[str]]]:
    """Every problem of a model directory or file, as dicts with the keys
    file, tensor (None for a problem of the file) and problem; [] when sound."""
    try:
        found = _check(_args.path(path))
    except Error as e:
        failure = _os_failure(str(e))
        if failure is not None:
            raise failure from None
        raise
    return [{"file": f, "tensor": t, "problem": p} for f, t, p in found]


for _public in (safe_open, _safe_open_handle, load_file, check):
    _public.__module__ = "st_reader"  # as users name them
