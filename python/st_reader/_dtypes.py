"""How each dtype of the format becomes an array: numpy's own type where numpy
has one, the raw bits otherwise (uint16 for BF16, uint8 for the F8 types),
viewed as an ml_dtypes type when that package imports, and the packed bytes
(uint8, one dimension) for the types of fewer than 8 bits."""

from ._native import Error

# dtype text -> (numpy type of the array read, whether its elements are
# packed below one byte, the ml_dtypes type's name, the torch type's name)
_TABLE = {
    "BOOL": ("bool", False, None, "bool"),
    "U8": ("uint8", False, None, "uint8"),
    "I8": ("int8", False, None, "int8"),
    "I16": ("<i2", False, None, "int16"),
    "U16": ("<u2", False, None, "uint16"),
    "F16": ("<f2", False, None, "float16"),
    "I32": ("<i4", False, None, "int32"),
    "U32": ("<u4", False, None, "uint32"),
    "F32": ("<f4", False, None, "float32"),
    "C64": ("<c8", False, None, "complex64"),
    "F64": ("<f8", False, None, "float64"),
    "I64": ("<i8", False, None, "int64"),
    "U64": ("<u8", False, None, "uint64"),
    "BF16": ("<u2", False, "bfloat16", "bfloat16"),
    "F8_E5M2": ("uint8", False, "float8_e5m2", "float8_e5m2"),
    "F8_E4M3": ("uint8", False, "float8_e4m3fn", "float8_e4m3fn"),
    "F8_E8M0": ("uint8", False, "float8_e8m0fnu", "float8_e8m0fnu"),
    "F8_E4M3FNUZ": ("uint8", False, "float8_e4m3fnuz", "float8_e4m3fnuz"),
    "F8_E5M2FNUZ": ("uint8", False, "float8_e5m2fnuz", "float8_e5m2fnuz"),
    "F4": ("uint8", True, None, None),
    "F6_E2M3": ("uint8", True, None, None),
    "F6_E3M2": ("uint8", True, None, None),
}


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


def to_framework(array, text, framework):
    """The array read for a tensor of dtype text, as the framework wants it."""
    if framework == "np":
        typed = _ml_dtype(text)
        return array.view(typed) if typed is not None else array
    try:
        import torch
    except ImportError:
        raise Error("st_reader: framework 'pt' needs torch, which does not import here") from None
    import numpy as np

    array = np.asarray(array)
    name = _TABLE[text][3]
    target = getattr(torch, name, None) if name is not None else None
    if target is None:
        if array.dtype.itemsize == 1:  # packed types, and F8 types this torch lacks: raw bits
            return torch.from_numpy(array)
        raise Error(f"st_reader: the installed torch has no type for {text}")
    if array.dtype.kind in "bifc" or text == "U8":
        return torch.from_numpy(array)
    # The rest are raw bits (BF16, F8) or unsigned wide integers, which
    # from_numpy does not take: reinterpreted from a signed integer of the
    # same width.
    return torch.from_numpy(array.view(f"<i{array.dtype.itemsize}")).view(target)
