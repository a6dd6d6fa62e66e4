"""The lines of the native module's errors: whole whatever bytes they hold,
controls escaped as the reader's own lines escape them, and the model a
directory names refused when it cannot be whole."""

import json
import os
import re

import numpy as np
import pytest

import st_reader
from st_reader import _native
from st_files import shard_bytes, write_shard


def exact(line):
    return "^" + re.escape(line) + "$"


def test_a_line_with_bytes_that_are_not_utf8_is_kept_whole(tmp_path):
    # The reader names the tensor with its raw bytes; str(e) shows them.
    p = tmp_path / "m.safetensors"
    p.write_bytes(shard_bytes(b'{"a\xff":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}}', b"\0"))
    with pytest.raises(st_reader.Error, match=exact(f"{p}: tensor 'a\\xFF' name is not valid UTF-8")):
        st_reader.safe_open(p, "np", strict=True)


def test_a_span_refusal_names_a_tensor_that_is_not_utf8(tmp_path):
    p = tmp_path / "m.safetensors"
    p.write_bytes(shard_bytes(b'{"a\xff":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}}', bytes(8)))
    with pytest.raises(st_reader.Error, match=exact(
            "st_reader: tensor 'a\\xFF': dtype F32 and shape [3] need 12 bytes, its data_offsets hold 8")):
        st_reader.load_file(p, strict=False)


def test_a_path_that_is_not_utf8_is_named_whole(tmp_path):
    path = os.fsdecode(os.fsencode(str(tmp_path)) + b"/no\xffne")
    for open_it in (lambda: st_reader.load_file(path), lambda: st_reader.safe_open(path, "np")):
        with pytest.raises(st_reader.Error, match=exact(f"No such file or directory: {tmp_path}/no\\xFFne")):
            open_it()


# Names asked for and the line that says they are missing: controls as \xHH
# per byte, as the reader's lines have them; bytes no UTF-8 (as
# surrogateescape gives them) as \xhh.
MISSING = [
    ("ok\x00b", "ok\\x00b"),  # not tensor "ok", which exists
    ("a\nb", "a\\x0Ab"),
    ("\x1b[31mred", "\\x1B[31mred"),
    ("x\u202ey", "x\\xE2\\x80\\xAEy"),
    ("q\udcff", "q\\xFF"),
]


@pytest.mark.parametrize("name,shown", MISSING, ids=[repr(m[0]) for m in MISSING])
@pytest.mark.parametrize("how", ["get_tensor", "get_slice"])
def test_a_missing_name_is_told_whole_and_escaped(tmp_path, name, shown, how):
    p = write_shard(tmp_path / "m.safetensors", [("ok", "U8", [2], b"\1\2")])
    with st_reader.safe_open(p, "np") as f:
        with pytest.raises(st_reader.Error, match=exact("missing tensor: " + shown)):
            getattr(f, how)(name)
        assert f.get_tensor("ok").tolist() == [1, 2]


def test_a_name_with_nul_is_not_the_tensor_before_it(tmp_path):
    p = write_shard(tmp_path / "m.safetensors", [("t", "U8", [2], b"\1\2")])
    with st_reader.safe_open(p, "np") as f:
        with pytest.raises(st_reader.Error, match=exact("missing tensor: t\\x00x")):
            f.get_tensor("t\x00x")


def test_the_buffer_lines_escape_the_name(tmp_path):
    name = "a\nb\u202e"
    p = write_shard(tmp_path / "m.safetensors", [(name, "U8", [4], b"\1\2\3\4")])
    model = _native.Model(str(p), True, False)
    try:
        with pytest.raises(st_reader.Error, match=exact(
                "st_reader: the buffer for 'a\\x0Ab\\xE2\\x80\\xAE' is not contiguous")):
            model.read(name, 0, np.zeros(8, np.uint8)[::2])
        with pytest.raises(st_reader.Error, match=exact(
                "st_reader: the buffer for 'a\\x0Ab\\xE2\\x80\\xAE' holds 3 bytes, the tensor 4")):
            model.load([(name, np.zeros(3, np.uint8))], 1, False, None)
    finally:
        model.close()


def test_one_load_of_whole_tensors_and_slices_refuses_shared_bytes_before_reading(tmp_path):
    # Whole tensors and slices are parts of one load: a slice written into
    # a whole tensor's buffer is refused, as two whole tensors would be.
    p = write_shard(tmp_path / "m.safetensors", [("a", "U8", [4, 2], bytes(range(1, 9))),
                                                 ("b", "U8", [4], b"\x11\x22\x33\x44")])
    model = _native.Sliced(str(p))
    try:
        buf = np.zeros(8, np.uint8)
        with pytest.raises(st_reader.Error, match=exact("st_load: destinations of 'a' and 'b' overlap")):
            model.load([("a", None, 0, 0, buf), ("b", 0, 1, 3, buf[4:6])], 1, False)
        assert not buf.any()
        whole, part = np.zeros(8, np.uint8), np.zeros(2, np.uint8)
        model.load([("a", None, 0, 0, whole), ("b", 0, 1, 3, part)], 1, False)
        assert whole.tolist() == list(range(1, 9)) and part.tolist() == [0x22, 0x33]
    finally:
        model.close()


BAD_THREADS = [
    (True, "st_reader: threads must be an integer, not bool"),
    (1.0, "st_reader: threads must be an integer, not float"),
    (2**31, "st_reader: threads must be 0 (one per core) or more, at most 2147483647, not 2147483648"),
    (-2**63, "st_reader: threads must be 0 (one per core) or more, at most 2147483647, "
             "not -9223372036854775808"),
]


@pytest.mark.parametrize("threads,line", BAD_THREADS, ids=[repr(t[0]) for t in BAD_THREADS])
def test_thread_counts_the_loader_cannot_take_are_refused(tmp_path, threads, line):
    p = write_shard(tmp_path / "m.safetensors", [("t", "U8", [2], b"\1\2")])
    with pytest.raises(st_reader.Error, match=exact(line)):
        st_reader.load_file(p, threads=threads)
    # The native calls themselves refuse them too, whatever calls them.
    model = _native.Model(str(p), True, False)
    try:
        with pytest.raises(st_reader.Error, match=exact(line)):
            model.load([("t", np.zeros(2, np.uint8))], threads, False, None)
        with pytest.raises(st_reader.Error, match=exact(line)):
            model.load_all(lambda text: ("uint8", False), threads, False, None)
    finally:
        model.close()


@pytest.mark.parametrize("array_type,line", [
    (("uint8", False), "st_reader: tensor 't': an array of uint8 and shape [3] is not its 12 bytes"),
    (("<f8", False), "st_reader: tensor 't': an array of float64 and shape [3] is not its 12 bytes"),
    (("V5", False), "st_reader: tensor 't': an array of |V5 and shape [3] is not its 12 bytes"),
    (("O", False), "st_reader: dtype F32 cannot be read into an array of object"),
    (([("x", "O")], False), "st_reader: dtype F32 cannot be read into an array of [('x', 'O')]"),
])
def test_load_all_refuses_arrays_that_are_not_the_tensors_bytes(tmp_path, array_type, line):
    # The loader writes each tensor's bytes whole into the array made for
    # it: one of another size, or one holding Python objects, is refused
    # before anything is made or read.
    p = write_shard(tmp_path / "m.safetensors", [("t", "F32", [3], bytes(12))])
    model = _native.Model(str(p), True, False)
    try:
        with pytest.raises(st_reader.Error, match=exact(line)):
            model.load_all(lambda text: array_type, 0, False, None)
        got = model.load_all(lambda text: ("<f4", False), 0, False, None)
        assert [(n, d, a.tolist()) for n, d, a in got] == [("t", "F32", [0.0, 0.0, 0.0])]
    finally:
        model.close()


def write_index(directory, weight_map):
    text = weight_map if isinstance(weight_map, str) else json.dumps(
        {"metadata": {"total_size": 0}, "weight_map": weight_map})
    (directory / "model.safetensors.index.json").write_text(text)


@pytest.fixture
def two_shards(tmp_path):
    d = tmp_path / "m"
    d.mkdir()
    write_shard(d / "model-00001-of-00002.safetensors", [("a", "U8", [1], b"\1")])
    write_shard(d / "model-00002-of-00002.safetensors", [("b", "U8", [1], b"\2")])
    return d


def opens(directory):
    """Every way Python opens a model."""
    return [lambda: st_reader.load_file(directory), lambda: st_reader.safe_open(directory, "np")]


def test_a_model_missing_a_shard_its_index_names_is_refused(two_shards):
    (two_shards / "model-00002-of-00002.safetensors").unlink()
    write_index(two_shards, {"a": "model-00001-of-00002.safetensors",
                             "b": "model-00002-of-00002.safetensors",
                             "c": "model-00002-of-00002.safetensors"})
    line = (f"st_reader: {two_shards}/model.safetensors.index.json: shard "
            "'model-00002-of-00002.safetensors' is missing, yet tensor 'b' is mapped to it")
    for open_it in opens(two_shards):
        with pytest.raises(st_reader.Error, match=exact(line)):
            open_it()


def test_the_missing_shard_line_escapes_what_the_index_holds(two_shards):
    write_index(two_shards, {"a": "model-00001-of-00002.safetensors",
                             "b\x1b": "gone\n.safetensors"})
    with pytest.raises(st_reader.Error, match=exact(
            f"st_reader: {two_shards}/model.safetensors.index.json: shard 'gone\\x0A.safetensors' "
            "is missing, yet tensor 'b\\x1B' is mapped to it")):
        st_reader.load_file(two_shards)


# Indexes that say nothing about a missing shard: the model opens as the
# directory holds it (their other faults are check()'s to report).
SILENT_INDEXES = [
    {"a": "model-00001-of-00002.safetensors", "b": "model-00002-of-00002.safetensors"},
    {"a": 3, "b": None},  # values that are no file name
    # A name mapped twice counts by its first mapping.
    '{"weight_map": {"a": "model-00001-of-00002.safetensors", "a": "gone.safetensors", '
    '"b": "model-00002-of-00002.safetensors"}}',
    '{"weight_map": [1, 2]}',
    "not JSON at all",
    "",
]


@pytest.mark.parametrize("weight_map", SILENT_INDEXES)
def test_an_index_that_names_no_missing_shard_leaves_the_open_alone(two_shards, weight_map):
    write_index(two_shards, weight_map)
    got = st_reader.load_file(two_shards)
    assert {k: v.tolist() for k, v in got.items()} == {"a": [1], "b": [2]}
    with st_reader.safe_open(two_shards, "np") as f:
        assert f.keys() == ["a", "b"]


def test_a_shard_the_index_does_not_name_is_no_part_of_the_model(two_shards):
    # A left-over file beside the indexed shards: its tensors neither add to
    # the model nor take the place of the indexed ones.
    write_shard(two_shards / "consolidated.safetensors",
                [("a", "U8", [1], b"\0"), ("old.extra", "U8", [1], b"\3")])
    write_index(two_shards, json.dumps({"metadata": {"total_size": 2}, "weight_map": {
        "a": "model-00001-of-00002.safetensors", "b": "model-00002-of-00002.safetensors"}}))
    got = st_reader.load_file(two_shards)
    assert {k: v.tolist() for k, v in got.items()} == {"a": [1], "b": [2]}
    for strict in (False, True):
        with st_reader.safe_open(two_shards, "np", strict=strict) as f:
            assert f.keys() == ["a", "b"]
            assert f.get_tensor("a").tolist() == [1]
    # check() judges the directory: the stray file is a problem there.
    assert any(p["file"] == str(two_shards / "consolidated.safetensors") for p in st_reader.check(two_shards))
    # An index that lists one of two shards opens that one alone.
    write_index(two_shards, {"a": "model-00001-of-00002.safetensors"})
    assert list(st_reader.load_file(two_shards)) == ["a"]


def test_an_empty_directory_is_refused(tmp_path):
    (tmp_path / "notes.txt").write_text("no weights here")
    for open_it in opens(tmp_path):
        with pytest.raises(st_reader.Error, match=exact(f"st_reader: {tmp_path}: no .safetensors files")):
            open_it()


def test_one_file_is_opened_without_its_directorys_index(two_shards):
    write_index(two_shards, {"a": "gone.safetensors"})
    got = st_reader.load_file(two_shards / "model-00001-of-00002.safetensors")
    assert got["a"].tolist() == [1]
