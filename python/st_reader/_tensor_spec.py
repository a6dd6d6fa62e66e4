"""TensorSpec: one tensor as serialize and serialize_file take it.

Made as the reference package makes it, by keyword: TensorSpec(dtype=...,
shape=..., data_ptr=..., data_len=...), dtype named as the frameworks name
it ("float32", "bfloat16", "float4_e2m1fn_x2"), the bytes at a raw address
that the caller keeps alive for every serialize that uses it. The
form this package had first stays for its callers: TensorSpec(dtype text,
shape, data) with the format's dtype text and a bytes-like object, which the
TensorSpec keeps alive itself."""

import ctypes as _ctypes
import operator as _operator

import numpy as _np

from ._native import Error
from ._text import escape as _escape

# The frameworks' dtype names a TensorSpec takes by keyword -> the format's text.
# The packed F4 type counts two elements per byte in the frameworks' shapes,
# one element per value in the format's.
_BY_NAME = {
    "bool": "BOOL", "int8": "I8", "uint8": "U8", "int16": "I16", "uint16": "U16",
    "int32": "I32", "uint32": "U32", "int64": "I64", "uint64": "U64", "float16": "F16",
    "float32": "F32", "float64": "F64", "bfloat16": "BF16", "float8_e4m3fn": "F8_E4M3",
    "float8_e4m3fnuz": "F8_E4M3FNUZ", "float8_e5m2": "F8_E5M2", "float8_e5m2fnuz": "F8_E5M2FNUZ",
    "float8_e8m0fnu": "F8_E8M0", "float4_e2m1fn_x2": "F4", "complex64": "C64",
}
_PACKED_PAIRS = {"float4_e2m1fn_x2"}


class _SpecTypeError(Error, TypeError):
    """A TensorSpec argument of the wrong type: TypeError, as callers of the
    reference catch it, and st_reader.Error."""


class _SpecOverflow(Error, OverflowError):
    """A negative size or address: OverflowError, as the reference raises it."""



def _unsigned(value, what):
    try:
        n = _operator.index(value)
    except TypeError:
        raise _SpecTypeError(f"st_reader: TensorSpec {what} is an int, not {type(value).__name__}") from None
    if n < 0:
        raise _SpecOverflow(f"st_reader: TensorSpec {what} {n} is negative")
    return n


def _shape(shape):
    if isinstance(shape, (str, bytes)):
        raise _SpecTypeError(f"st_reader: TensorSpec shape is a sequence of int, not {type(shape).__name__}")
    try:
        parts = list(shape)
    except TypeError:
        raise _SpecTypeError(f"st_reader: TensorSpec shape is a sequence of int, not {type(shape).__name__}") from None
    return [_unsigned(d, "shape entry") for d in parts]


_NO_VALUE = object()


class TensorSpec:
    """One tensor for serialize/serialize_file: dtype (the format's text once
    made), shape (a list of int), data_ptr and data_len (where its bytes lie).
    Read-only."""

    __slots__ = ("_dtype", "_shape", "_ptr", "_len", "_data")

    def __init__(self, *args, dtype=_NO_VALUE, shape=_NO_VALUE, data_ptr=_NO_VALUE,
                 data_len=_NO_VALUE, data=_NO_VALUE):
        if args or data is not _NO_VALUE:
            self._init_bytes(args, dtype, shape, data, data_ptr, data_len)
            return
        missing = [n for n, v in (("dtype", dtype), ("shape", shape), ("data_ptr", data_ptr),
                                  ("data_len", data_len)) if v is _NO_VALUE]
        if missing:
            raise _SpecTypeError("st_reader: TensorSpec needs the keyword arguments dtype, shape, "
                                 f"data_ptr and data_len; missing: {', '.join(missing)}")
        if not isinstance(dtype, str):
            raise _SpecTypeError(f"st_reader: TensorSpec dtype is a str, not {type(dtype).__name__}")
        text = _BY_NAME.get(dtype)
        if text is None:
            raise Error(f'st_reader: TensorSpec dtype "{_escape(dtype)}" is unknown: it takes '
                        + ", ".join(_BY_NAME))
        dims = _shape(shape)
        if dtype in _PACKED_PAIRS and dims:
            dims[-1] *= 2  # the frameworks' shape counts bytes of two values
        self._dtype, self._shape = text, dims
        self._ptr, self._len = _unsigned(data_ptr, "data_ptr"), _unsigned(data_len, "data_len")
        self._data = None

    def _init_bytes(self, args, dtype, shape, data, data_ptr, data_len):
        """TensorSpec(dtype text, shape, data): the bytes-like data kept here."""
        if len(args) > 3 or data_ptr is not _NO_VALUE or data_len is not _NO_VALUE:
            raise _SpecTypeError("st_reader: TensorSpec takes (dtype, shape, data) or the keyword "
                                 "arguments dtype, shape, data_ptr and data_len")
        given = dict(zip(("dtype", "shape", "data"), args))
        for name, value in (("dtype", dtype), ("shape", shape), ("data", data)):
            if value is not _NO_VALUE:
                if name in given:
                    raise _SpecTypeError(f"st_reader: TensorSpec got {name} twice")
                given[name] = value
        if len(given) != 3:
            raise _SpecTypeError("st_reader: TensorSpec takes (dtype, shape, data)")
        if not isinstance(given["dtype"], str):
            raise _SpecTypeError(f"st_reader: TensorSpec dtype is a str, not {type(given['dtype']).__name__}")
        self._dtype, self._shape, self._data = given["dtype"], given["shape"], given["data"]
        self._ptr = self._len = None

    dtype = property(lambda self: self._dtype, doc="The format's dtype text.")
    shape = property(lambda self: self._shape, doc="The tensor's shape.")
    data = property(lambda self: self._data,
                    doc="The bytes-like object given as data; None for a TensorSpec made by address.")

    @property
    def data_ptr(self):
        """The address of the first byte."""
        if self._ptr is None:
            view = _np.frombuffer(self._data, _np.uint8)
            return view.ctypes.data if view.size else 0
        return self._ptr

    @property
    def data_len(self):
        """The number of bytes."""
        if self._len is None:
            return memoryview(self._data).nbytes
        return self._len

    def buffer(self):
        """The bytes as an object with the buffer protocol, no copy."""
        if self._ptr is None:
            return self._data
        if self._len == 0:
            return b""
        return (_ctypes.c_ubyte * self._len).from_address(self._ptr)

    def __repr__(self):
        return (f"TensorSpec(dtype={self.dtype!r}, shape={list(self.shape)!r}, "
                f"data_ptr={self.data_ptr}, data_len={self.data_len})")


TensorSpec.__module__ = "st_reader"
