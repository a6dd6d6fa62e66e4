import numpy as np
import pytest

import st_reader
from st_files import pattern, shard_bytes, write_shard

try:
    import ml_dtypes
except ImportError:
    ml_dtypes = None


def typed(raw_type, ml_name):
    """The array type the package gives: ml_dtypes' where it imports."""
    if ml_name is not None and ml_dtypes is not None:
        return np.dtype(getattr(ml_dtypes, ml_name))
    return np.dtype(raw_type)


# dtype text, numpy type of the raw bits, ml_dtypes type, element bits
DTYPES = [
    ("BOOL", "bool", None, 8), ("U8", "uint8", None, 8), ("I8", "int8", None, 8),
    ("I16", "<i2", None, 16), ("U16", "<u2", None, 16), ("F16", "<f2", None, 16),
    ("BF16", "<u2", "bfloat16", 16), ("I32", "<i4", None, 32), ("U32", "<u4", None, 32),
    ("F32", "<f4", None, 32), ("C64", "<c8", None, 64), ("F64", "<f8", None, 64),
    ("I64", "<i8", None, 64), ("U64", "<u8", None, 64),
    ("F8_E5M2", "uint8", "float8_e5m2", 8), ("F8_E4M3", "uint8", "float8_e4m3fn", 8),
    ("F8_E8M0", "uint8", "float8_e8m0fnu", 8), ("F8_E4M3FNUZ", "uint8", "float8_e4m3fnuz", 8),
    ("F8_E5M2FNUZ", "uint8", "float8_e5m2fnuz", 8),
]


@pytest.mark.parametrize("text,raw_type,ml_name,bits", DTYPES, ids=[d[0] for d in DTYPES])
def test_every_dtype_reads_as_numpy_reads_its_bytes(tmp_path, text, raw_type, ml_name, bits):
    shape = (3, 5)
    raw = pattern(15 * bits // 8, seed=bits)
    if text == "BOOL":
        raw = bytes(b & 1 for b in raw)
    path = write_shard(tmp_path / "m.safetensors", [("t", text, shape, raw)])
    want = np.frombuffer(raw, raw_type).reshape(shape).view(typed(raw_type, ml_name))
    with st_reader.safe_open(path, framework="np") as f:
        got = f.get_tensor("t")
        rows = f.get_slice("t")[1:]
    loaded = st_reader.load_file(path)["t"]
    for a in (got, loaded):
        assert a.dtype == want.dtype and a.shape == shape
        assert a.tobytes() == raw
        assert a.flags.writeable
    # load_file's small tensors share chunks (test_load checks each is its own).
    assert got.flags.owndata
    assert np.array_equal(got.view(raw_type), want.view(raw_type))
    assert rows.tobytes() == raw[len(raw) // 3:]


@pytest.mark.parametrize("text,numel,nbytes", [("F4", 5, 3), ("F6_E2M3", 4, 3), ("F6_E3M2", 3, 3)])
def test_packed_dtypes_give_their_bytes(tmp_path, text, numel, nbytes):
    raw = pattern(nbytes, seed=numel)
    path = write_shard(tmp_path / "m.safetensors", [("t", text, [numel], raw)])
    # Counts that are no whole number of bytes only the lenient open takes.
    with st_reader.safe_open(path, "np", strict=False) as f:
        got = f.get_tensor("t")
        with pytest.raises(st_reader.Error, match="slices of " + text):
            f.get_slice("t")[0:1]
    assert got.dtype == np.uint8 and got.shape == (nbytes,) and got.tobytes() == raw


@pytest.mark.parametrize("key", [Ellipsis, (), (slice(None), slice(None)), (slice(0, 2), slice(None, 4, 1))])
def test_a_key_that_takes_a_whole_packed_tensor_gives_its_bytes(tmp_path, key):
    raw = pattern(4, seed=1)
    path = write_shard(tmp_path / "m.safetensors", [("t", "F4", [2, 4], raw)])
    with st_reader.safe_open(path, "np") as f:
        got = f.get_slice("t")[key]
        for narrowing in ((0, slice(None)), (slice(None), None), (slice(None), slice(0, 2))):
            with pytest.raises(st_reader.Error, match="slices of F4"):
                f.get_slice("t")[narrowing]
    assert got.dtype == np.uint8 and got.tobytes() == raw


def test_keys_are_in_table_order_and_tensors_match(model):
    directory, want = model
    with st_reader.safe_open(directory, framework="np") as f:
        assert f.keys() == list(want)
        for name, a in want.items():
            got = f.get_tensor(name)
            assert got.shape == a.shape and got.dtype == a.dtype
            assert got.tobytes() == a.tobytes()


def test_keys_are_sorted_and_offset_keys_in_file_order(tmp_path):
    write_shard(tmp_path / "a.safetensors", [("z", "U8", [1], b"\1"), ("b", "U8", [1], b"\2")])
    write_shard(tmp_path / "b.safetensors", [("a", "U8", [1], b"\3")])
    with st_reader.safe_open(tmp_path, "np") as f:
        assert f.keys() == ["a", "b", "z"]
        assert f.offset_keys() == ["z", "b", "a"]
    # One file of the directory opens alone.
    with st_reader.safe_open(tmp_path / "b.safetensors", "np") as f:
        assert f.keys() == ["a"] and f.get_tensor("a").tolist() == [3]


@pytest.mark.parametrize("metas,want", [
    ([None, None], None),
    ([{}, None], {}),
    ([{"format": "pt", "n": "1"}, None], {"format": "pt", "n": "1"}),
    ([{"a": "first"}, {"a": "second", "b": "2"}], {"a": "first", "b": "2"}),
    ([{"s": "x", "num": 1, "obj": {"k": "v"}, "nil": None}, None], {"s": "x"}),
    ([{"a\u0000b": "x\u0000y", "a": "z"}, None], {"a\u0000b": "x\u0000y", "a": "z"}),
])
def test_metadata_merges_string_members_earlier_shard_wins(tmp_path, metas, want):
    for i, meta in enumerate(metas):
        write_shard(tmp_path / f"s{i}.safetensors", [(f"t{i}", "U8", [1], b"\0")], meta)
    # Members that are not strings only the lenient open takes.
    with st_reader.safe_open(tmp_path, "np", strict=False) as f:
        assert f.metadata() == want


SLICES = [
    slice(1, 3), slice(None), slice(-2, None), slice(None, -1), slice(3, 1), slice(0, 4), slice(4, 4),
    slice(None, None, 2), slice(None, None, -1), slice(3, 0, -2), 0, -1, 3,
    (slice(1, 3), Ellipsis), (slice(1, 3), 2), (2, slice(1, None)), (slice(None), slice(0, 2), 1),
    (Ellipsis, 1), (), Ellipsis,
]


@pytest.mark.parametrize("key", SLICES, ids=repr)
def test_get_slice_indexes_as_numpy_does(tmp_path, key):
    want = np.arange(4 * 3 * 2, dtype=np.float32).reshape(4, 3, 2)
    path = write_shard(tmp_path / "m.safetensors", [("t", "F32", want.shape, want.tobytes())])
    with st_reader.safe_open(path, "np") as f:
        s = f.get_slice("t")
        got = s[key]
        assert s.get_shape() == [4, 3, 2] and s.get_dtype() == "F32"
    assert np.array_equal(got, want[key]) and np.asarray(got).shape == want[key].shape
    if isinstance(got, np.ndarray):
        assert got.base is None  # its own memory, never a view of a larger read


def test_slice_of_a_scalar_tensor(tmp_path):
    path = write_shard(tmp_path / "m.safetensors", [("s", "F32", [], np.float32(2.5).tobytes())])
    with st_reader.safe_open(path, "np") as f:
        assert f.get_slice("s")[()] == 2.5
        assert f.get_tensor("s").shape == ()


@pytest.mark.parametrize("key,message", [
    (4, "index 4 is out of bounds for dimension 0 of size 4"),
    (-5, "index -5 is out of bounds for dimension 0 of size 4"),
    ("a", "index 'a' is not an integer, a slice or ..."),
    ((0, 7), "index 7 is out of bounds"),
    (slice(5, 2), "slice bound 5 is out of bounds for dimension 0 of size 4"),
    (slice(0, 100), "slice bound 100 is out of bounds for dimension 0 of size 4"),
])
def test_bad_slice_keys_raise(tmp_path, key, message):
    path = write_shard(tmp_path / "m.safetensors", [("t", "U8", [4, 2], bytes(8))])
    with st_reader.safe_open(path, "np") as f:
        with pytest.raises(st_reader.Error, match=message):
            f.get_slice("t")[key]


def test_framework_pt_gives_torch_tensors_or_says_torch_is_missing(tmp_path):
    path = write_shard(tmp_path / "m.safetensors", [("t", "F16", [2], np.float16([1, 2]).tobytes())])
    try:
        import torch
    except ImportError:
        with pytest.raises(st_reader.Error, match="^st_reader: framework 'pt' needs torch"):
            st_reader.load_file(path, framework="pt")
        return
    t = st_reader.load_file(path, framework="pt")["t"]
    assert t.dtype == torch.float16 and t.tolist() == [1.0, 2.0]


def test_paths_of_any_bytes_and_names_that_are_no_utf8(tmp_path):
    import os

    d = os.path.join(os.fsencode(tmp_path), b"m\xff")
    os.mkdir(d)
    name = b"w\xfe".decode("utf-8", "surrogateescape")
    with open(os.path.join(d, b"a.safetensors"), "wb") as f:
        f.write(shard_bytes(b'{"w\xfe":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}}', b"\x09"))
    for path in (d, os.fsdecode(d)):
        # A name that is not UTF-8 only the lenient open takes.
        with st_reader.safe_open(path, "np", strict=False) as f:
            assert f.keys() == [name] and f.get_tensor(name).tolist() == [9]
        assert list(st_reader.load_file(path, strict=False)) == [name]
        assert [(p["tensor"], p["problem"]) for p in st_reader.check(path)] == [(name, "name is not valid UTF-8")]
