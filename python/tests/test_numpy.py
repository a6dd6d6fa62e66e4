"""st_reader.numpy: what it refuses to save, byte order, the dtypes numpy
has no type for, and loading from bytes."""

import numpy as np
import pytest

import st_reader
import st_reader.numpy as stnp
from st_files import shard_bytes, write_shard


@pytest.mark.parametrize("tensors,metadata,error,match", [
    ([np.zeros(2)], None, ValueError, "^Expected a dict of \\[str, np.ndarray\\] but received <class 'list'>$"),
    ({"a": [1, 2]}, None, ValueError, "^Key `a` is invalid, expected np.ndarray but received <class 'list'>$"),
    ({"a": np.zeros(2), "b": 3}, None, ValueError, "^Key `b` is invalid, expected np.ndarray"),
    ({1: np.zeros(2)}, None, TypeError, "tensor names are str, not int"),
    ({"a": np.zeros(2, np.complex128)}, None, ValueError, "^Key `a`: dtype complex128 has no safetensors dtype$"),
    ({"a": np.array(["x"])}, None, ValueError, "^Key `a`: dtype <U1 has no safetensors dtype$"),
    ({"a": np.zeros(2, object)}, None, ValueError, "^Key `a`: dtype object has no safetensors dtype$"),
    ({"a": np.zeros(2)}, {"k": 1}, TypeError, "^metadata is a dict of str to str: 'k': 1 is not$"),
    ({"a": np.zeros(2)}, {2: "v"}, TypeError, "^metadata is a dict of str to str: 2: 'v' is not$"),
    ({"a": np.zeros(2)}, {"k": None}, TypeError, "metadata is a dict of str to str"),
    ({"a": np.zeros(2)}, [("k", "v")], TypeError, "^metadata is a dict of str to str or None, not list$"),
])
def test_save_refuses_what_it_cannot_store(tmp_path, tensors, metadata, error, match):
    with pytest.raises(error, match=match):
        stnp.save(tensors, metadata)
    path = tmp_path / "m.safetensors"
    with pytest.raises(error, match=match):
        stnp.save_file(tensors, path, metadata)
    assert not path.exists()


def test_big_endian_arrays_are_saved_little_endian():
    a = np.arange(-6, 6, dtype="<i4").reshape(3, 4)
    c = (np.arange(4) + 1j).astype("<c8")
    little = stnp.save({"a": a, "c": c})
    assert stnp.save({"a": a.astype(">i4"), "c": c.astype(">c8")}) == little
    got = stnp.load(little)
    assert got["a"].dtype == np.dtype("<i4") and got["a"].tolist() == a.tolist()
    assert got["c"].tolist() == c.tolist()


def test_arrays_that_are_not_c_contiguous_are_saved_as_their_values():
    a = np.arange(12, dtype=np.float32).reshape(3, 4)
    views = {"t": a.T, "strided": a[:, ::2], "fortran": np.asfortranarray(a)}
    got = stnp.load(stnp.save(views))
    for name, v in views.items():
        assert got[name].shape == v.shape and got[name].tolist() == v.tolist(), name


@pytest.mark.parametrize("text,shape,nbytes,np_type,got_shape", [
    ("BF16", [2, 3], 12, "<u2", (2, 3)),
    ("F8_E5M2", [4], 4, "uint8", (4,)),
    ("F8_E4M3", [2, 2], 4, "uint8", (2, 2)),
    ("F8_E8M0", [3], 3, "uint8", (3,)),
    ("F8_E4M3FNUZ", [1], 1, "uint8", (1,)),
    ("F8_E5M2FNUZ", [], 1, "uint8", ()),
    ("F4", [2, 4], 4, "uint8", (4,)),
    ("F6_E2M3", [4], 3, "uint8", (3,)),
    ("F6_E3M2", [8], 6, "uint8", (6,)),
])
def test_dtypes_numpy_has_no_type_for_load_as_their_raw_bits(tmp_path, text, shape, nbytes, np_type, got_shape):
    try:
        import ml_dtypes  # noqa: F401
        pytest.skip("ml_dtypes imports: these load as its types")
    except ImportError:
        pass
    raw = bytes(range(7, 7 + nbytes))
    path = write_shard(tmp_path / "m.safetensors", [("t", text, shape, raw)])
    for got in (stnp.load_file(path)["t"], stnp.load(path.read_bytes())["t"]):
        assert got.dtype == np.dtype(np_type) and got.shape == got_shape
        assert got.tobytes() == raw


def test_load_checks_bytes_as_the_reader_checks_files():
    good = stnp.save({"a": np.arange(4, dtype=np.int16)})
    assert stnp.load(bytearray(good))["a"].tolist() == [0, 1, 2, 3]
    assert stnp.load(memoryview(good))["a"].tolist() == [0, 1, 2, 3]
    with pytest.raises(st_reader.Error):
        stnp.load(good[:-1])  # truncated data
    with pytest.raises(st_reader.Error):
        stnp.load(shard_bytes('{"a":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}}', b"\0" * 4))
    with pytest.raises(st_reader.Error):
        stnp.load(b"")
    with pytest.raises(TypeError):
        stnp.load("not bytes")


def test_the_loaders_extras_are_keyword_only(tmp_path):
    path = tmp_path / "m.safetensors"
    stnp.save_file({"a": np.ones(3)}, path)
    with pytest.raises(TypeError):
        stnp.load_file(path, 2)
    with pytest.raises(TypeError):
        stnp.save_file({"a": np.ones(3)}, path, None, 2)
    assert stnp.load_file(path, threads=2, direct=True)["a"].tolist() == [1.0, 1.0, 1.0]


def test_save_file_replaces_an_existing_file(tmp_path):
    path = tmp_path / "m.safetensors"
    stnp.save_file({"old": np.zeros(100)}, path)
    stnp.save_file({"new": np.ones(2, np.uint8)}, path, {"v": "2"})
    assert path.read_bytes() == stnp.save({"new": np.ones(2, np.uint8)}, {"v": "2"})


def test_the_documented_example_runs(tmp_path, monkeypatch):
    import pathlib
    import re

    page = pathlib.Path(__file__).resolve().parents[2] / "docs" / "python.md"
    found = re.search(r"```python\n(import numpy as np\nimport st_reader.numpy as stnp\n.*?)```",
                      page.read_text(), re.S)
    assert found, "no st_reader.numpy example in docs/python.md"
    monkeypatch.chdir(tmp_path)
    scope = {}
    exec(compile(found.group(1), "docs example", "exec"), scope)
    assert scope["arrays"]["w"].shape == (2, 3) and scope["same"]["w"].tobytes() == bytes(24)
    with st_reader.safe_open(tmp_path / "model.safetensors", "np") as f:
        assert f.metadata() == {"format": "np"}
