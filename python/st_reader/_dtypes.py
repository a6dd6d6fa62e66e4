"""How each dtype of the format becomes an array: numpy's own type where numpy
has one, the raw bits otherwise (uint16 for BF16, uint8 for the F8 types),
viewed as an ml_dtypes type when that package imports, and the packed bytes
(uint8, one dimension) for the types of fewer than 8 bits."""

import numpy as _np

from ._native import Error, dtypes as _native_dtypes
from ._text import escape as _escape

# What is Python's own of each dtype text: the numpy kind its elements are
# read as ("b" bool, "i" signed, "u" unsigned, "f" float, "c" complex; the
# raw bits, unsigned, for the types numpy lacks), the ml_dtypes type's name
# and the torch type's name. Widths and packing are the library's.
_OWN = {
    "BOOL": ("b", None, "bool"),
    "U8": ("u", None, "uint8"),
    "I8": ("i", None, "int8"),
    "I16": ("i", None, "int16"),
    "U16": ("u", None, "uint16"),
    "F16": ("f", None, "float16"),
    "I32": ("i", None, "int32"),
    "U32": ("u", None, "uint32"),
    "F32": ("f", None, "float32"),
    "C64": ("c", None, "complex64"),
    "F64": ("f", None, "float64"),
    "I64": ("i", None, "int64"),
    "U64": ("u", None, "uint64"),
    "BF16": ("u", "bfloat16", "bfloat16"),
    "F8_E5M2": ("u", "float8_e5m2", "float8_e5m2"),
    "F8_E4M3": ("u", "float8_e4m3fn", "float8_e4m3fn"),
    "F8_E8M0": ("u", "float8_e8m0fnu", "float8_e8m0fnu"),
    "F8_E4M3FNUZ": ("u", "float8_e4m3fnuz", "float8_e4m3fnuz"),
    "F8_E5M2FNUZ": ("u", "float8_e5m2fnuz", "float8_e5m2fnuz"),
    "F4": ("u", None, "float4_e2m1fn_x2"),
    "F6_E2M3": ("u", None, None),
    "F6_E3M2": ("u", None, None),
}


def _raw_type(kind, size):
    """The numpy type of the array read: elements of `size` bytes of the
    kind, or the packed bytes (uint8) of a type of fewer than 8 bits."""
    if size == 0:
        return "uint8"
    if kind == "b":
        return "bool"
    if size == 1:
        return "uint8" if kind == "u" else "int8"
    return f"<{kind}{size}"


def _table():
    """dtype text -> (numpy type of the array read, whether its elements are
    packed below one byte, the ml_dtypes type's name, the torch type's name),
    for every dtype of the library's table that Python has names for."""
    table = {}
    for text, bits, size in _native_dtypes():
        own = _OWN.get(text)
        if own is None:
            continue  # array_dtype refuses it with the library's text
        kind, ml, torch = own
        table[text] = (_raw_type(kind, size), bits % 8 != 0, ml, torch)
    return table


_TABLE = _table()


def array_dtype(text):
    """(numpy dtype of the raw array, packed) for a dtype text."""
    try:
        raw, packed, _, _ = _TABLE[text]
    except KeyError:
        raise Error(f"st_reader: dtype {text} has no array type") from None
    return raw, packed


def _ml_dtype(text):
    name = _TABLE[text][2]
    if name is None:
        return None
    try:
        import ml_dtypes
    except ImportError:
        return None
    return getattr(ml_dtypes, name, None)


def torch_type(torch, text):
    """(the torch dtype of the tensor made for a dtype text, whether it holds
    the raw bits). Decided from the text alone, so that a model is known to
    load before any of it is read: the torch type where the installed torch
    has one, else the bits in the signed integer type of the same width
    (U16 -> int16, U32 -> int32, U64 -> int64), and uint8 for the F8 types
    this torch lacks and for the packed sub-byte types."""
    raw, packed, _, name = _TABLE[text]
    target = getattr(torch, name, None) if name is not None else None
    if target is not None:
        # F4's type holds two values a byte (pairs_shape gives its shape).
        return target, False
    width = 1 if packed else _np.dtype(raw).itemsize
    return (torch.uint8 if width == 1 else getattr(torch, f"int{8 * width}")), True


def torch_text(torch, dtype):
    """The format's dtype text of a torch dtype, None for one it has no text
    for (complex128, the quantized types, ...)."""
    return _torch_texts(torch).get(dtype)


def _torch_texts(torch):
    global _TORCH_TEXTS
    if _TORCH_TEXTS is None:
        _TORCH_TEXTS = {getattr(torch, name): text for text, (_, _, _, name) in _TABLE.items()
                        if name is not None and hasattr(torch, name)}
    return _TORCH_TEXTS


_TORCH_TEXTS = None


def pairs_shape(shape):
    """The shape of a torch tensor of two F4 values a byte holding a tensor
    of the format's shape (values), as the reference package gives it: the
    last dimension halved. None where that cannot hold it (no dimension, an
    odd last one): the tensor is then given as its packed bytes."""
    if not shape or shape[-1] % 2:
        return None
    return tuple(shape[:-1]) + (shape[-1] // 2,)


def pairs_values_shape(shape):
    """The format's shape of a torch tensor of two F4 values a byte."""
    return tuple(shape[:-1]) + (2 * shape[-1],) if len(shape) else None


def to_framework(array, text, framework, shape=None):
    """The array read for a tensor of dtype text, as the framework wants it;
    shape is the tensor's, which a packed type's bytes do not carry."""
    if framework == "np":
        typed = _ml_dtype(text)
        return array.view(typed) if typed is not None else array
    try:
        import torch
    except ImportError:
        raise Error("st_reader: framework 'pt' needs torch, which does not import here") from None

    array = _np.asarray(array)
    target, raw_bits = torch_type(torch, text)
    if _TABLE[text][1]:
        pairs = pairs_shape(shape) if shape is not None and not raw_bits else None
        if pairs is None:
            return torch.from_numpy(array)  # the packed bytes
        return torch.from_numpy(array.reshape(pairs)).view(target)
    if raw_bits or array.dtype.kind in "bifc" or text == "U8":
        # numpy's own types, and the raw bits in a type torch shares with
        # numpy (int16/32/64, uint8), convert as they are.
        if raw_bits and array.dtype.itemsize > 1:
            array = array.view(f"<i{array.dtype.itemsize}")
        return torch.from_numpy(array)
    # The rest are raw bits (BF16, F8) or unsigned wide integers of a torch
    # that has them, which from_numpy does not take: reinterpreted from a
    # signed integer of the same width.
    return torch.from_numpy(array.view(f"<i{array.dtype.itemsize}")).view(target)


def no_elements(name, text, shape, framework):
    """The tensor of a dtype text and a shape that holds no element, made
    without numpy where numpy cannot shape it: numpy counts the bytes of the
    dimensions other than the zeros and refuses a count past 2**63 (as
    [2**62, 0] of F32 is), which torch does not. For "np" that is an
    st_reader.Error naming the tensor."""
    raw, packed = array_dtype(text)
    try:
        return to_framework(_np.empty((0,) if packed else shape, dtype=raw), text, framework,
                            shape)
    except ValueError as e:
        reason = str(e)
    if framework == "pt":
        import torch

        return torch.empty(shape, dtype=torch_type(torch, text)[0])
    shown = "[" + ", ".join(str(d) for d in shape) + "]"
    raise Error(f"st_reader: tensor '{_escape(name)}' holds no element, but numpy has no array "
                f"of shape {shown} and dtype {text}: {reason} (framework='pt' reads it)") from None
