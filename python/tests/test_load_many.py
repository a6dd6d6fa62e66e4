"""load_file on models of many small tensors, whose arrays share chunks of
memory: each array is still its own tensor, and stays intact while others
are dropped and their memory reused."""

import gc
import json

import numpy as np
import pytest

import st_reader
from st_files import pattern, shard_bytes, write_shard

POOLED_MAX = 64 * 1024  # the largest tensor whose array is carved from a chunk


def write_many(path, n, nbytes, seed):
    """n U8 tensors of nbytes each, one after the other; returns {name: bytes}."""
    data = pattern(n * nbytes, seed)
    want = {f"e.{k}": data[k * nbytes:(k + 1) * nbytes] for k in range(n)}
    header = {name: {"dtype": "U8", "shape": [nbytes], "data_offsets": [k * nbytes, (k + 1) * nbytes]}
              for k, name in enumerate(want)}
    path.write_bytes(shard_bytes(json.dumps(header), data))
    return want


def spans(arrays):
    return sorted((a.__array_interface__["data"][0], a.nbytes) for a in arrays if a.nbytes)


def test_thousands_of_small_tensors_across_chunks(tmp_path):
    # 1,500 x 4 KiB: three chunks of 2 MiB.
    want = write_many(tmp_path / "m.safetensors", 1500, 4096, seed=1)
    got = st_reader.load_file(tmp_path / "m.safetensors", threads=4)
    assert list(got) == list(want)
    assert all(got[k].tobytes() == raw for k, raw in want.items())
    s = spans(got.values())
    assert all(lo + n <= next_lo for (lo, n), (next_lo, _) in zip(s, s[1:]))
    # Writing one array changes no other.
    got["e.0"][:] = 0xAA
    assert got["e.1"].tobytes() == want["e.1"] and got["e.0"].tobytes() == b"\xaa" * 4096


@pytest.mark.parametrize("nbytes", [1, 3, 63, 65, 4097, POOLED_MAX - 1, POOLED_MAX, POOLED_MAX + 1])
def test_sizes_around_the_chunk_bounds(tmp_path, nbytes):
    # 40 of them pass a chunk's end for the larger sizes.
    want = write_many(tmp_path / "m.safetensors", 40, nbytes, seed=nbytes)
    got = st_reader.load_file(tmp_path / "m.safetensors")
    assert all(got[k].tobytes() == raw for k, raw in want.items())
    s = spans(got.values())
    assert all(lo + n <= next_lo for (lo, n), (next_lo, _) in zip(s, s[1:]))
    # Above the bound each array is numpy's own, freed when it goes.
    assert all(a.flags.owndata == (nbytes > POOLED_MAX) for a in got.values())


def test_typed_arrays_in_chunks_are_aligned(tmp_path):
    rows = [(f"t{k}", "F64", [k + 1], pattern(8 * (k + 1), k)) for k in range(30)]
    rows += [(f"h{k}", "F16", [2 * k + 1], pattern(2 * (2 * k + 1), k)) for k in range(30)]
    write_shard(tmp_path / "m.safetensors", rows)
    got = st_reader.load_file(tmp_path / "m.safetensors")
    for name, _, shape, raw in rows:
        assert got[name].flags.aligned and got[name].shape == tuple(shape)
        assert got[name].tobytes() == raw


def test_a_kept_tensor_outlives_the_rest_and_their_reuse(tmp_path):
    first = write_many(tmp_path / "a.safetensors", 1000, 4096, seed=2)
    second = write_many(tmp_path / "b.safetensors", 1000, 4096, seed=3)
    got = st_reader.load_file(tmp_path / "a.safetensors")
    kept = got["e.500"]
    del got
    gc.collect()
    # The second load reuses the chunks the first one's dropped arrays gave
    # back, except the one the kept array still holds.
    again = st_reader.load_file(tmp_path / "b.safetensors")
    assert kept.tobytes() == first["e.500"]
    assert all(again[k].tobytes() == raw for k, raw in second.items())
    lo, n = spans([kept])[0]
    assert all(lo + n <= a_lo or a_lo + a_n <= lo for a_lo, a_n in spans(again.values()))


def test_loads_over_and_over_give_the_same_bytes(tmp_path):
    want = write_many(tmp_path / "m.safetensors", 600, 12288, seed=4)
    for _ in range(3):
        got = st_reader.load_file(tmp_path / "m.safetensors", threads=3)
        assert all(got[k].tobytes() == raw for k, raw in want.items())
        del got


def test_torch_tensors_of_shared_chunks_are_each_their_own(tmp_path):
    torch = pytest.importorskip("torch")
    rows = [(f"w{k}", "F32", [8, 4], pattern(128, k)) for k in range(200)]
    write_shard(tmp_path / "m.safetensors", rows)
    got = st_reader.load_file(tmp_path / "m.safetensors", framework="pt")
    for name, _, _, raw in rows:
        assert got[name].dtype == torch.float32 and got[name].numpy().tobytes() == raw
    got["w0"].fill_(1.0)
    assert got["w1"].numpy().tobytes() == rows[1][3]
