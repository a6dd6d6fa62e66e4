"""Hardened reader of safetensors models, with a parallel bulk loader.

    with st_reader.safe_open(path, framework="np") as f:
        for name in f.keys():
            array = f.get_tensor(name)
    tensors = st_reader.load_file(path, threads=0, direct=True)

path is a model directory (every *.safetensors shard in it), one file, or a
Python file object open on one. A missing file raises FileNotFoundError (an
st_reader.Error as well); every other failure raises st_reader.Error (also
named SafetensorError), whose text is the reader's one line.
"""

import os as _os
import sys as _sys
import types as _types

from . import _device as _devices, _native, _source
from ._native import Error, Model as _Model, check as _check, populate as _populate
# remote_options(reset=False, **options): how later opens of URLs reach them
# (docs/python.md lists the options).
from ._native import remote_options
from ._dtypes import (array_dtype as _array_dtype, no_elements as _no_elements,
                      to_framework as _to_framework)
from ._mapped import Maps as _Maps
from ._slice import Slice as _Slice, checked_span as _checked_span, empty as _alloc
from ._tensor_spec import TensorSpec
from ._text import escape as _escape

Error.__module__ = "st_reader"  # as users name it
SafetensorError = Error
__version__ = _native.__version__

__all__ = ["Error", "SafetensorError", "TensorSpec", "safe_open", "serialize", "serialize_file",
           "deserialize", "load_file", "check", "use_as_safetensors", "remote_options",
           "__version__"]

_FRAMEWORKS = {"np": "np", "numpy": "np", "pt": "pt", "torch": "pt", "pytorch": "pt"}

# None and "pread": arrays of their own memory filled by positional reads;
# "mmap": views of a private mapping of each shard (_mapped.py).
_BACKENDS = (None, "mmap", "pread")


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


for _cls in (_SystemFailure, _FileNotFound, _PermissionDenied, _NulInPath):
    _cls.__module__ = "st_reader"


class _ArgTypeError(Error, TypeError):
    """An argument of the wrong type (a path, a framework or a tensor name
    that is no str): TypeError, as the reference raises it, and
    st_reader.Error."""


def _framework(framework):
    try:
        return _FRAMEWORKS[framework]
    except (KeyError, TypeError):
        kind = Error if isinstance(framework, str) else _ArgTypeError
        raise kind(f"st_reader: framework {framework!r} is not supported: use 'np' or 'pt'") from None


def _path(path):
    try:
        out = _os.fsdecode(_os.fspath(path))
    except TypeError:
        raise _ArgTypeError(f"st_reader: a path is a str or os.PathLike, not {type(path).__name__}") from None
    if "\0" in out:
        raise _NulInPath("embedded null byte")
    return out


# What torch raises for a device it cannot make or does not have.
_TORCH_DEVICE_ERRORS = (AssertionError, RuntimeError, TypeError, ValueError)


def _device(device, framework):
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
                target = _devices.torch_device(torch, device)
            except _TORCH_DEVICE_ERRORS as e:
                reason = (str(e).splitlines() or [type(e).__name__])[0]
                raise Error(f"st_reader: device {device!r} is not supported: {_escape(reason)}") from None
            return None if target.type == "cpu" else target
    if not _devices.is_cpu(device):
        raise Error(f"st_reader: device {device!r} is not supported: arrays are made on 'cpu'")
    return None


def _backend(backend):
    if backend not in _BACKENDS:
        raise Error(f"st_reader: backend {backend!r} is not supported: use 'mmap' or 'pread'")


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


_NOT_FOUND = ": No such file or directory"
# The system's failures that Python callers catch by their OSError class,
# as the reader's and the writer's lines end in them.
_OS_FAILURES = ((_NOT_FOUND, _FileNotFound), (": Permission denied", _PermissionDenied))
_WRITER = "st_write: "


def _os_failure(line):
    """The exception for line when it tells a failure of the system that an
    OSError class names (the file is in it), else None."""
    for tail, cls in _OS_FAILURES:
        if line.endswith(tail):
            # The line names the file it missed: the model's path, a shard
            # that a directory's index names, or the file a save writes.
            name = line[:-len(tail)]
            return cls(line, name[len(_WRITER):] if name.startswith(_WRITER) else name)
    return None


def _opened(path, strict, source=None):
    """The native model of path; source, when given, is what path opens, and
    messages name it instead.

    strict None (the default of every open) is the format's reference
    reader's judgement: the reader's open, then each shard checked on its
    own, so that no shard the reference refuses (a header that is not strict
    JSON, a span that disagrees with its shape, data ranges that overlap or
    leave gaps, ...) is taken. The lenient open's own refusals come first,
    with their lines. True is a strict open of the whole model (its index
    and the names across shards too); False the lenient open alone.
    """
    model = _native_open(path, strict, source)
    if strict is None:
        try:
            for shard in model.paths():
                _native_open(shard, True, source).close()
        except BaseException:
            model.close()
            raise
    return model


def _native_open(path, strict, source):
    try:
        return _Model(path, all_dtypes=True, strict=bool(strict))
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

    def __init__(self, filename, framework, device="cpu", *, backend=None, strict=None):
        self._framework = _framework(framework)
        self._target = _device(device, self._framework)
        _backend(backend)
        self._source = None
        if _source.is_file_object(filename):
            self._source = _source.from_file_object(filename)
            try:
                self._model = _opened(self._source.path, strict, self._source)
            except BaseException:
                self._source.close()
                raise
        else:
            self._model = _opened(_path(filename), strict)
        self._maps = _Maps(self._model) if backend == "mmap" else None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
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

    def keys(self):
        """Every tensor name once, sorted."""
        return sorted(set(self._model.keys()))

    def offset_keys(self):
        """Every tensor name once, in file order: shard after shard, each
        shard's names by data offset."""
        return self._model.offset_keys()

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

    def _info(self, name):
        if not isinstance(name, str):
            raise _ArgTypeError(f"st_reader: a tensor name is a str, not {type(name).__name__}")
        return self._model.info(name)

    def _read_into(self, name, byte_offset, out):
        self._call(self._model.read, name, byte_offset, out)

    def get_tensor(self, name):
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

    def get_tensors(self):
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

    def get_slice(self, name):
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


class _NotAHandle(Error, AttributeError):
    """_safe_open_handle given no file object: AttributeError, as the
    reference raises it, and st_reader.Error."""


_NotAHandle.__module__ = "st_reader"


class _safe_open_handle(safe_open):
    """safe_open of a Python file object open on one file, the reference's
    name for it; paths are refused (safe_open takes them)."""

    def __init__(self, f, framework, device="cpu", *, backend=None, strict=None):
        if not _source.is_file_object(f):
            raise _NotAHandle(f"st_reader: _safe_open_handle takes a file object open in binary "
                              f"mode, not {type(f).__name__}")
        super().__init__(f, framework, device, backend=backend, strict=strict)


def load_file(filename, framework="np", threads=0, direct=False, progress=None, device="cpu", *,
              backend=None, strict=None):
    """Every tensor of the model, name -> array, read by the bulk loader.

    threads: 0 for one per core (two with direct); direct: read through O_DIRECT (for a model
    that is not in the page cache); progress(done, total): called in this
    thread with the bytes in place so far; device: as safe_open takes it;
    backend, strict: as safe_open takes them.
    """
    fw = _framework(framework)
    target = _device(device, fw)
    _backend(backend)
    if progress is not None and not callable(progress):
        raise Error(f"st_reader: progress must be callable or None, not {type(progress).__name__}")
    if backend == "mmap" and (direct or progress is not None):
        raise Error("st_reader: backend 'mmap' maps the files: direct and progress are for reads "
                    "(backend 'pread')")
    model = _opened(_path(filename), strict)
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


def check(path):
    """Every problem of a model directory or file, as dicts with the keys
    file, tensor (None for a problem of the file) and problem; [] when sound."""
    try:
        found = _check(_path(path))
    except Error as e:
        failure = _os_failure(str(e))
        if failure is not None:
            raise failure from None
        raise
    return [{"file": f, "tensor": t, "problem": p} for f, t, p in found]


class _SerializeTypeError(Error, TypeError):
    """serialize's input of the wrong type: TypeError, as callers of the
    reference catch it, and st_reader.Error."""


_SerializeTypeError.__module__ = "st_reader"


def _entries(tensor_dict):
    """serialize's input as the writer takes it: (name, dtype text, shape,
    data) per tensor. Only TensorSpec values are taken: a dict of dtype,
    shape and data is refused, as the reference refuses it, so that code
    tried here runs there too."""
    if not isinstance(tensor_dict, dict):
        raise _SerializeTypeError(f"st_reader: tensors are a dict of name -> TensorSpec, "
                                  f"not {type(tensor_dict).__name__}")
    out = []
    for name, tensor in tensor_dict.items():
        if not isinstance(name, str):
            raise _SerializeTypeError(f"st_reader: a tensor name is a str, not {type(name).__name__}")
        if not isinstance(tensor, TensorSpec):
            raise _SerializeTypeError(f"st_reader: tensor '{_escape(name)}': a TensorSpec, "
                                      f"not {type(tensor).__name__}")
        try:
            shape = tuple(tensor.shape)
        except TypeError as e:
            raise Error(f"st_reader: tensor '{_escape(name)}': shape {tensor.shape!r} is no "
                        f"sequence ({_escape(str(e))})") from None
        out.append((name, tensor.dtype, shape, tensor.buffer()))
    return out


def _metadata(metadata):
    """metadata is None or str -> str, refused with TypeError otherwise."""
    if metadata is None:
        return None
    if not isinstance(metadata, dict):
        raise _SerializeTypeError(f"st_reader: metadata is a dict of str to str or None, "
                                  f"not {type(metadata).__name__}")
    for key, value in metadata.items():
        if not isinstance(key, str) or not isinstance(value, str):
            raise _SerializeTypeError(f"st_reader: metadata is a dict of str to str: "
                                      f"{_escape(repr(key))}: {_escape(repr(value))} is not")
    return metadata


def _writer(function):
    write = getattr(_native, function, None)
    if write is None:
        raise Error(f"st_reader: {function} is not in this build of st_reader._native")
    return write


def serialize(tensor_dict, metadata=None):
    """The bytes of one safetensors file holding tensor_dict (name ->
    TensorSpec) and metadata (None or a dict of str to str)."""
    entries = _entries(tensor_dict)
    return _writer("serialize")(entries, _metadata(metadata))


def serialize_file(tensor_dict, filename, metadata=None):
    """Writes what serialize returns to filename, replacing it only once the
    new file is complete and synced."""
    entries = _entries(tensor_dict)
    _write_file(_writer("serialize_file"), entries, _metadata(metadata), _path(filename))


def _write_file(write, entries, metadata, filename, *args):
    """write(entries, metadata, filename, *args), a failure of the system it
    meets raised as its OSError class as well."""
    try:
        write(entries, metadata, filename, *args)
    except Error as e:
        failure = _os_failure(str(e))
        if failure is not None:
            raise failure from None
        raise


def deserialize(data, *, strict=None):
    """The tensors of the safetensors file whose bytes are data, as a list of
    (name, {"dtype", "shape", "data"}) in file order. The bytes are checked
    as any file is (they pass through an anonymous memory file)."""
    try:
        view = memoryview(data).cast("B")
    except TypeError:
        raise Error("st_reader: deserialize takes the bytes of a file (bytes or a contiguous "
                    f"buffer), not {type(data).__name__}") from None
    source = _source.from_bytes(view)
    try:
        model = _opened(source.path, strict, source)
    finally:
        source.close()  # the model holds its own descriptor
    try:
        out = []
        for name in model.offset_keys():
            entry = model.info(name)
            begin = model.data_offset(name)
            # The open checked the range against the file, which is view.
            # A bytearray, as the reference package gives it.
            raw = bytearray(view[begin:begin + _checked_span(entry)])
            out.append((name, {"dtype": entry[1], "shape": list(entry[2]), "data": raw}))
        return out
    finally:
        model.close()


def use_as_safetensors() -> "_types.ModuleType":
    """Makes `import safetensors`, `import safetensors.torch`, `from
    safetensors.numpy import ...` resolve to st_reader in this interpreter
    from now on, whether or not the reference package is installed, and
    returns the module `safetensors` now stands for. Call it before
    importing what uses safetensors (transformers): a module imported
    earlier keeps the functions it took. importlib.metadata reports the
    distribution "safetensors" at the version of the API followed, with
    st_reader's own as its local part (0.8.0+st.reader.X)."""
    from . import _standin
    return _standin.install(_sys.modules[__name__])
