import re

import pytest

import st_reader
from st_files import shard_bytes, write_model, write_shard


def span_mismatch(d):
    write_shard(d / "a.safetensors", [("t", "F32", [3], bytes(8))])
    return [("a.safetensors", "t", "byte span 8 != 3 elements x 4 bytes of F32 = 12")]


def overlap(d):
    (d / "a.safetensors").write_bytes(shard_bytes(
        '{"t":{"dtype":"U8","shape":[8],"data_offsets":[0,8]},'
        '"u":{"dtype":"U8","shape":[2],"data_offsets":[4,6]}}', bytes(8)))
    return [("a.safetensors", "u", "data [4,6) overlaps 't' [0,8)")]


def repeated(d):
    write_shard(d / "a.safetensors", [("t", "U8", [1], b"\1")])
    write_shard(d / "b.safetensors", [("t", "U8", [1], b"\2")])
    return [("b.safetensors", "t", "name repeated: a lookup returns the first copy, entry 1 of a.safetensors")]


BROKEN = [span_mismatch, overlap, repeated]


@pytest.mark.parametrize("make", BROKEN, ids=[m.__name__ for m in BROKEN])
def test_check_lists_the_problems_and_strict_refuses_at_the_first(tmp_path, make):
    want = make(tmp_path)
    got = st_reader.check(tmp_path)
    assert [(p["file"], p["tensor"], p["problem"]) for p in got] == \
        [(str(tmp_path / f), t, text) for f, t, text in want]
    file, tensor, text = want[0]
    with pytest.raises(st_reader.Error, match="^" + re.escape(f"{tmp_path / file}: tensor '{tensor}' {text}") + "$"):
        st_reader.safe_open(tmp_path, "np", strict=True)
    # The lenient open takes the same model, as the reader's default does.
    assert st_reader.safe_open(tmp_path, "np", strict=False).keys()


def test_a_sound_model_has_no_problem_and_opens_strictly(model):
    directory, want = model
    assert st_reader.check(directory) == []
    assert st_reader.check(next(directory.glob("*.safetensors"))) == []
    with st_reader.safe_open(directory, "np", strict=True) as f:
        assert f.keys() == list(want)
        assert all(f.get_tensor(n).tobytes() == a.tobytes() for n, a in want.items())


def test_a_problem_of_the_file_itself_has_no_tensor(tmp_path):
    (tmp_path / "a.safetensors").write_bytes(shard_bytes("[1]"))
    got = st_reader.check(tmp_path)
    assert got and got[0]["file"] == str(tmp_path / "a.safetensors") and got[0]["tensor"] is None
    assert "not a JSON object" in got[0]["problem"]


def test_check_of_a_missing_path_raises(tmp_path):
    with pytest.raises(st_reader.Error, match="^" + re.escape(f"{tmp_path / 'no'}: No such file or directory") + "$"):
        st_reader.check(tmp_path / "no")
    write_model(tmp_path / "m", n_shards=1)
    assert st_reader.check(tmp_path / "m") == []  # and the process goes on


def test_an_empty_directory_is_a_problem_and_strict_refuses_it(tmp_path):
    assert st_reader.check(tmp_path) == [
        {"file": str(tmp_path), "tensor": None, "problem": "no .safetensors files"}]
    with pytest.raises(st_reader.Error, match="^" + re.escape(f"{tmp_path}: no .safetensors files") + "$"):
        st_reader.safe_open(tmp_path, "np", strict=True)
