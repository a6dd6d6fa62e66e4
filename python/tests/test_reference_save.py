"""save and save_file of the same tensors and metadata by st_reader and by the
reference package: the same bytes, or both refuse."""

import importlib
import struct

import numpy as np
import pytest

from peers import reference, require

# Every torch type the format has a dtype for, by torch's name (those this
# torch lacks are left out).
TORCH_TYPES = ["float64", "float32", "float16", "bfloat16", "int8", "int16", "int32", "int64",
               "uint8", "uint16", "uint32", "uint64", "bool", "complex64", "float8_e5m2",
               "float8_e4m3fn", "float8_e8m0fnu", "float8_e4m3fnuz", "float8_e5m2fnuz",
               "float4_e2m1fn_x2"]
NUMPY_TYPES = ["<f8", "<f4", "<f2", "i1", "<i2", "<i4", "<i8", "u1", "<u2", "<u4", "<u8", "?",
               "<c8"]

# One metadata member whose value holds every kind of character the JSON
# text escapes or keeps: a quote, a backslash, control bytes, non-ASCII.
TRICKY = {"k \"q\" \\": "a\"b\\c\n\t\r\b\f\x01\x1f\x7f \u00e9\u20ac\U0001f600 </script>"}
METADATA = {"none": None, "empty": {}, "one": {"format": "pt"}, "one_escaped": TRICKY}
# Several members, named so that no two orders agree by chance: the
# reference's order of them differs from one call to the next (a hash map's),
# so the files are compared with its members in st_reader's order.
SEVERAL = {"format": "pt", "b": "1", "a": "2", "_c": "3", "Z": "4", "10": "5", "9": "6"}


def outcome(save, *args):
    try:
        return save(*args)
    except Exception as e:  # a refusal on both sides is agreement
        return f"refused ({type(e).__name__})"


def metadata_in_order(data, order):
    """The file data with its metadata members rewritten in order (members
    of plain text only, as SEVERAL's are); the header's length is kept."""
    n = struct.unpack("<Q", data[:8])[0]
    header = data[8:8 + n].decode()
    head = '{"__metadata__":{'
    assert header.startswith(head), header[:80]
    end = header.index("}", len(head))
    members = dict(m.split(":", 1) for m in header[len(head):end].split(","))
    body = ",".join(f'"{k}":' + members[f'"{k}"'] for k in order)
    return data[:8] + (head + body + header[end:]).encode() + data[8 + n:]


def torch_tensors(torch, name):
    dtype = getattr(torch, name)
    g = torch.Generator().manual_seed(len(name))
    whole = torch.randint(0, 256, (3, 4 * dtype.itemsize), dtype=torch.uint8, generator=g)
    out = {"x": whole.view(dtype), "empty": torch.empty((0,), dtype=dtype),
           "empty_rows": torch.empty((2, 0), dtype=dtype)}
    # Two F4 values a byte: a scalar of them has no shape in the format
    # (both refuse it, each with its own exception).
    if name != "float4_e2m1fn_x2":
        out["scalar"] = whole.view(dtype).reshape(-1)[0].clone()
    return out


def numpy_arrays(text):
    rng = np.random.default_rng(len(text))
    dtype = np.dtype(text)
    whole = np.frombuffer(rng.integers(0, 256, 12 * dtype.itemsize, dtype=np.uint8).tobytes(),
                          dtype).reshape(3, 4)
    if dtype == np.bool_:
        whole = whole.view(np.uint8) % 2 == 1
    return {"x": whole, "empty": np.empty((0,), dtype), "empty_rows": np.empty((2, 0), dtype),
            "scalar": np.array(whole.reshape(-1)[0])}


def modules(framework):
    reference()
    ours = importlib.import_module(f"st_reader.{framework}")
    return importlib.import_module(f"safetensors.{framework}"), ours


def torch_cases():
    return [(t, m) for t in TORCH_TYPES for m in METADATA]


@pytest.mark.parametrize("type_name,meta", torch_cases())
def test_torch_save_gives_the_references_bytes(tmp_path, type_name, meta):
    torch = require("torch")
    if not hasattr(torch, type_name):
        pytest.skip(f"torch {torch.__version__} has no {type_name}")
    theirs, ours = modules("torch")
    tensors = torch_tensors(torch, type_name)
    want = outcome(theirs.save, tensors, METADATA[meta])
    assert outcome(ours.save, tensors, METADATA[meta]) == want
    if isinstance(want, bytes):
        theirs.save_file(tensors, tmp_path / "theirs", METADATA[meta])
        ours.save_file(tensors, tmp_path / "ours", METADATA[meta])
        assert (tmp_path / "ours").read_bytes() == (tmp_path / "theirs").read_bytes() == want


@pytest.mark.parametrize("type_text", NUMPY_TYPES)
@pytest.mark.parametrize("meta", sorted(METADATA))
def test_numpy_save_gives_the_references_bytes(tmp_path, type_text, meta):
    theirs, ours = modules("numpy")
    arrays = numpy_arrays(type_text)
    want = outcome(theirs.save, arrays, METADATA[meta])
    assert isinstance(want, bytes), want
    assert ours.save(arrays, METADATA[meta]) == want
    theirs.save_file(arrays, tmp_path / "theirs", METADATA[meta])
    ours.save_file(arrays, tmp_path / "ours", METADATA[meta])
    assert (tmp_path / "ours").read_bytes() == (tmp_path / "theirs").read_bytes() == want


@pytest.mark.parametrize("framework", ["numpy", "torch"])
def test_several_metadata_members_give_the_references_bytes_in_sorted_order(tmp_path, framework):
    theirs, ours = modules(framework)
    if framework == "torch":
        tensors = torch_tensors(require("torch"), "float32")
    else:
        tensors = numpy_arrays("<f4")
    got = ours.save(tensors, SEVERAL)
    ours.save_file(tensors, tmp_path / "ours", SEVERAL)
    assert (tmp_path / "ours").read_bytes() == got
    order = sorted(SEVERAL)
    # Every call of the reference, whatever order it chose, is this file
    # once its members are in st_reader's order, which is the same each call.
    for _ in range(4):
        assert metadata_in_order(theirs.save(tensors, SEVERAL), order) == got
        assert ours.save(tensors, SEVERAL) == got
    theirs.save_file(tensors, tmp_path / "theirs", SEVERAL)
    assert metadata_in_order((tmp_path / "theirs").read_bytes(), order) == got
