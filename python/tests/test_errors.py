import os
import re
import struct

import numpy as np
import pytest

import st_reader
from st_files import shard_bytes, write_model, write_shard

DASH = "\u2014"


def truncated(tmp_path):
    p = write_shard(tmp_path / "m.safetensors", [("t", "U8", [96], bytes(96))])
    os.truncate(p, p.stat().st_size - 40)
    return p


def hostile_length(tmp_path):
    p = tmp_path / "m.safetensors"
    p.write_bytes(struct.pack("<Q", 2**64 - 1) + b"{}")
    return p


def over_budget(tmp_path):
    p = tmp_path / "m.safetensors"
    p.write_bytes(shard_bytes('{"t":{"dtype":"U8","data_offsets":[0,0],"shape":[' +
                              "0," * (128 * 1024) + "0]}}"))
    return p


def missing(tmp_path):
    return tmp_path / "absent"


# Models the reader refuses, and the line each failure carries (a pattern
# with PATH for the model's path, SIZE for its file's size).
OPEN_FAILURES = [
    (truncated, "PATH: tensor 't' data_offsets [0,96] out of file bounds (SIZE)"),
    (hostile_length, "PATH: bad safetensors header length 18446744073709551615 (file SIZE bytes)"),
    (over_budget, "PATH: safetensors header needs more than \\d+ bytes of memory to parse " +
     DASH + " refusing (hostile or corrupt file)"),
    (missing, "No such file or directory: PATH"),
]


def line(pattern, path):
    size = str(path.stat().st_size) if path.exists() else "-"
    return "^" + re.escape(pattern).replace("PATH", re.escape(str(path))).replace(
        "SIZE", size).replace(re.escape("\\d+"), "\\d+") + "$"


@pytest.fixture
def other_model(tmp_path):
    """A sound model that must open and load after every failure."""
    return tmp_path / "other", write_model(tmp_path / "other", n_shards=2, seed=7)


def goes_on(other):
    directory, want = other
    got = st_reader.load_file(directory, threads=2)
    assert all(got[k].tobytes() == a.tobytes() for k, a in want.items())
    with st_reader.safe_open(directory, "np") as f:
        assert f.keys() == list(want)


@pytest.mark.parametrize("make,pattern", OPEN_FAILURES, ids=[f[0].__name__ for f in OPEN_FAILURES])
@pytest.mark.parametrize("how", ["safe_open", "load_file"])
def test_refused_models_raise_the_readers_line(tmp_path, other_model, make, pattern, how):
    path = make(tmp_path)
    with pytest.raises(st_reader.Error, match=line(pattern, path)):
        if how == "safe_open":
            st_reader.safe_open(path, "np")
        else:
            st_reader.load_file(path)
    goes_on(other_model)


# More bytes than the shape needs as well as fewer: an array of the shape's
# size would not hold what the loader writes into it.
@pytest.mark.parametrize("shape, need", [(3, 12), (1, 4)])
def test_sizes_that_disagree_with_the_shape_raise_before_reading(tmp_path, other_model, shape,
                                                                 need):
    path = write_shard(tmp_path / "m.safetensors", [("t", "F32", [shape], bytes(8))])
    want = (f"^st_reader: tensor 't': dtype F32 and shape \\[{shape}\\] need {need} bytes, "
            "its data_offsets hold 8$")
    # The lenient open takes the file (the default one refuses it at once).
    with st_reader.safe_open(path, "np", strict=False) as f:
        with pytest.raises(st_reader.Error, match=want):
            f.get_tensor("t")
    with pytest.raises(st_reader.Error, match=want):
        st_reader.load_file(path, strict=False)
    goes_on(other_model)


def test_a_file_cut_after_opening_gives_the_short_read_line(tmp_path, other_model):
    p = write_shard(tmp_path / "m.safetensors", [("t", "U8", [96], bytes(96))])
    data_start = p.stat().st_size - 96
    with st_reader.safe_open(p, "np") as f:
        os.truncate(p, p.stat().st_size - 40)
        with pytest.raises(st_reader.Error, match=re.escape(
                f"pread raw: short read at EOF (off {data_start}, 56/96 bytes) {DASH} truncated file?")):
            f.get_tensor("t")
        assert f.get_slice("t")[:10].tolist() == [0] * 10
    goes_on(other_model)


@pytest.mark.parametrize("direct", [False, True])
def test_load_file_of_a_file_cut_while_loading(tmp_path, other_model, direct):
    p = write_shard(tmp_path / "m.safetensors", [("a", "U8", [64], bytes(64)), ("b", "U8", [9000], bytes(9000))])

    def cut(done, total):
        if done == 0:
            os.truncate(p, p.stat().st_size - 100)

    with pytest.raises(st_reader.Error, match=re.escape("pread raw: short read at EOF") + ".* 8900/9000 bytes"):
        st_reader.load_file(p, threads=3, direct=direct, progress=cut)
    goes_on(other_model)


@pytest.mark.parametrize("call,message", [
    (lambda p: st_reader.safe_open(p, "np").get_tensor("nope"), "missing tensor: nope"),
    (lambda p: st_reader.safe_open(p, "np").get_slice("nope"), "missing tensor: nope"),
    (lambda p: st_reader.safe_open(p, "tf"), "st_reader: framework 'tf' is not supported: use 'np' or 'pt'"),
    (lambda p: st_reader.load_file(p, framework="jax"), "st_reader: framework 'jax' is not supported"),
    (lambda p: st_reader.safe_open(p, "np", device="cuda:0"), "st_reader: device 'cuda:0' is not supported"),
    (lambda p: st_reader.load_file(p, threads=-1), "st_load: threads must be 0 (one per core) or more, not -1"),
    (lambda p: st_reader.load_file(p, threads="4"), "st_reader: threads must be an integer, not str"),
    (lambda p: st_reader.load_file(p, progress=3), "st_reader: progress must be callable or None, not int"),
    (lambda p: st_reader.safe_open(None, "np"), "st_reader: a path is a str or os.PathLike, not NoneType"),
])
def test_bad_calls_raise(tmp_path, other_model, call, message):
    p = write_shard(tmp_path / "m.safetensors", [("t", "U8", [2], b"\1\2")])
    with pytest.raises(st_reader.Error, match=re.escape(message)):
        call(p)
    goes_on(other_model)


def test_a_closed_file_refuses_reads(tmp_path):
    p = write_shard(tmp_path / "m.safetensors", [("t", "U8", [2], b"\1\2")])
    with st_reader.safe_open(p, "np") as f:
        pass
    with pytest.raises(st_reader.Error, match="^st_reader: the file is closed$"):
        f.get_tensor("t")


def test_error_is_an_exception_class_of_the_package():
    assert issubclass(st_reader.Error, Exception) and st_reader.Error.__module__ == "st_reader"
