"""Writing and reading a safetensors file as bytes: serialize and
serialize_file (of TensorSpec values, through the native writer) and
deserialize (through the reader, so that bytes are checked as files are)."""

import os as _os
from typing import Any, Dict, List, Optional, Tuple, Union

from . import _args, _native, _source
from ._errors import Error, _SerializeTypeError, os_failure as _os_failure
from ._open import opened as _opened
from ._slice import checked_span as _checked_span
from ._tensor_spec import TensorSpec
from ._text import escape as _escape

_PathArg = Union[str, bytes, _os.PathLike]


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


def serialize(tensor_dict: Dict[str, TensorSpec], metadata: Optional[Dict[str, str]] = None) -> bytes:
    """The bytes of one safetensors file holding tensor_dict (name ->
    TensorSpec) and metadata (None or a dict of str to str)."""
    entries = _entries(tensor_dict)
    return _writer("serialize")(entries, _metadata(metadata))


def serialize_file(tensor_dict: Dict[str, TensorSpec], filename: _PathArg,
                   metadata: Optional[Dict[str, str]] = None) -> None:
    """Writes what serialize returns to filename, replacing it only once the
    new file is complete and synced."""
    entries = _entries(tensor_dict)
    write_file(_writer("serialize_file"), entries, _metadata(metadata), _args.path(filename))


def write_file(write, entries, metadata, filename, *args):
    """write(entries, metadata, filename, *args), a failure of the system it
    meets raised as its OSError class as well."""
    try:
        write(entries, metadata, filename, *args)
    except Error as e:
        failure = _os_failure(str(e))
        if failure is not None:
            raise failure from None
        raise


def deserialize(data: Any, *, strict: Optional[bool] = None) -> List[Tuple[str, Dict[str, Any]]]:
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


for _public in (serialize, serialize_file, deserialize):
    _public.__module__ = "st_reader"  # as users name them
