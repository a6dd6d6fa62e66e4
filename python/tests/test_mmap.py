"""backend="mmap": tensors that view a private mapping of their file, for
numpy and torch, safe_open and load_file."""

import gc
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import st_reader
from st_files import write_model, write_shard


def mapped_ranges(inode):
    """[(start, end)] of this process's mappings of the file with inode."""
    out = []
    with open("/proc/self/maps") as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and int(fields[4]) == inode:
                start, end = (int(v, 16) for v in fields[0].split("-"))
                out.append((start, end))
    return out


def address(array):
    if isinstance(array, np.ndarray):
        return array.ctypes.data
    return array.data_ptr()


def framework_or_skip(framework):
    if framework == "pt":
        pytest.importorskip("torch")
    return framework


def every_way(path, framework):
    """What each call gives with backend "mmap": name -> array, per way."""
    with st_reader.safe_open(path, framework, backend="mmap") as f:
        ways = {"get_tensor": {n: f.get_tensor(n) for n in f.keys()}, "get_tensors": f.get_tensors(),
                "get_slice[...]": {n: f.get_slice(n)[...] for n in f.keys()},
                "get_slice[()]": {n: f.get_slice(n)[()] for n in f.keys()}}
    ways["load_file"] = st_reader.load_file(path, framework, backend="mmap")
    if framework == "pt":
        import st_reader.torch as module
    else:
        import st_reader.numpy as module
    ways[module.__name__ + ".load_file"] = module.load_file(path, backend="mmap")
    return ways


def raw(array):
    if not isinstance(array, np.ndarray):
        import torch

        array = array.reshape(-1).view(torch.uint8).numpy()
    return array.tobytes()


@pytest.mark.parametrize("framework", ["np", "pt"])
def test_tensors_view_a_mapping_of_their_shard(tmp_path, framework):
    framework_or_skip(framework)
    directory = tmp_path / "model"
    want = write_model(directory, n_shards=2)
    inodes = {p.stat().st_ino for p in directory.iterdir()}
    for way, got in every_way(directory, framework).items():
        assert sorted(got) == sorted(want), way
        ranges = [r for inode in inodes for r in mapped_ranges(inode)]
        for name, a in want.items():
            assert raw(got[name]) == a.tobytes(), (way, name)
            if a.nbytes:
                at = address(got[name])
                assert any(lo <= at and at + a.nbytes <= hi for lo, hi in ranges), (way, name)
    # pread, the default, gives arrays of their own memory, in no mapping.
    with st_reader.safe_open(directory, framework) as f:
        t = f.get_tensor(next(iter(want)))
    ranges = [r for inode in inodes for r in mapped_ranges(inode)]
    assert not any(lo <= address(t) < hi for lo, hi in ranges)


def test_writes_stay_in_the_process_and_the_mapping_outlives_the_open(tmp_path):
    path = write_shard(tmp_path / "m.safetensors", [("t", "U8", [4], b"\1\2\3\4")])
    before = path.read_bytes()
    with st_reader.safe_open(path, "np", backend="mmap") as f:
        t = f.get_tensor("t")
    assert t.flags.writeable
    t[0] = 200  # after close: the mapping is the array's, not the open's
    assert t.tolist() == [200, 2, 3, 4] and path.read_bytes() == before
    assert st_reader.load_file(path, backend="mmap")["t"].tolist() == [1, 2, 3, 4]
    inode = path.stat().st_ino
    assert mapped_ranges(inode)
    del t
    gc.collect()
    assert mapped_ranges(inode) == []  # unmapped with the last array viewing it


def test_the_mapping_is_of_the_file_that_was_opened(tmp_path):
    path = write_shard(tmp_path / "m.safetensors", [("t", "U8", [4], b"\1\2\3\4")])
    f = st_reader.safe_open(path, "np", backend="mmap")
    write_shard(tmp_path / "new.safetensors", [("t", "U8", [4], b"\x09\x09\x09\x09")])
    os.replace(tmp_path / "new.safetensors", path)
    assert f.get_tensor("t").tolist() == [1, 2, 3, 4]
    f.close()


def test_a_file_truncated_after_the_open_is_refused_before_it_is_mapped(tmp_path):
    path = write_shard(tmp_path / "m.safetensors", [("a", "U8", [4], b"\1\2\3\4"), ("b", "U8", [4], b"\5\6\7\x08")])
    with st_reader.safe_open(path, "np", backend="mmap") as f:
        os.truncate(path, path.stat().st_size - 2)
        with pytest.raises(st_reader.Error, match=r"^st_reader: tensor 'b': the file ends at byte \d+, "
                           r"before the tensor's data \[\d+,\d+\): truncated since it was opened\?$"):
            f.get_tensor("b")


def test_a_name_several_shards_hold_maps_its_first_copy(tmp_path):
    directory = tmp_path / "model"
    directory.mkdir()
    write_shard(directory / "a.safetensors", [("x", "U8", [2], b"\1\2")])
    write_shard(directory / "b.safetensors", [("x", "I16", [1], b"\3\4"), ("y", "U8", [1], b"\5")])
    assert {n: (a.dtype, a.tobytes()) for n, a in st_reader.load_file(directory, backend="mmap").items()} == \
        {n: (a.dtype, a.tobytes()) for n, a in st_reader.load_file(directory).items()}


@pytest.mark.parametrize("kwargs", [{"direct": True}, {"progress": print}])
def test_read_options_are_refused_with_a_mapping(tmp_path, kwargs):
    path = write_shard(tmp_path / "m.safetensors", [("t", "U8", [1], b"\1")])
    with pytest.raises(st_reader.Error, match="backend 'mmap' maps the files: direct and progress"):
        st_reader.load_file(path, backend="mmap", **kwargs)


def test_touching_a_mapped_tensor_of_a_file_truncated_under_it_ends_the_process(tmp_path):
    # What docs/python.md warns of: the kernel has no page to give, SIGBUS,
    # which no Python code can catch. In a process of its own.
    path = write_shard(tmp_path / "m.safetensors", [("t", "U8", [1 << 16], bytes(1 << 16))])
    code = textwrap.dedent(f"""
        import os, st_reader
        with st_reader.safe_open({str(path)!r}, "np", backend="mmap") as f:
            t = f.get_tensor("t")
        os.truncate({str(path)!r}, 64)
        print(int(t.sum()))
    """)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(st_reader.__file__)))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, timeout=120)
    assert done.returncode == -signal.SIGBUS, (done.returncode, done.stderr)


@pytest.mark.parametrize("framework", ["np", "pt"])
def test_a_slice_of_part_of_a_tensor_is_copied_out_of_the_mapping(tmp_path, framework):
    framework_or_skip(framework)
    want = np.arange(24, dtype="<f4").reshape(4, 6)
    path = write_shard(tmp_path / "m.safetensors", [("t", "F32", [4, 6], want.tobytes())])
    with st_reader.safe_open(path, framework, backend="mmap") as f:
        keys = [(slice(1, 3),), (slice(None), 2), (2, slice(None, None, 2)), (None,)]
        parts = [(key, f.get_slice("t")[key]) for key in keys]
    ranges = mapped_ranges(path.stat().st_ino)
    for key, got in parts:
        assert raw(got) == np.ascontiguousarray(want[key]).tobytes(), key
        assert not any(lo <= address(got) < hi for lo, hi in ranges), key
