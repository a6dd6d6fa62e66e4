"""backend="mmap": a slice whose key takes the whole tensor ([...], [:],
[:, :], as transformers loads every weight) is the tensor viewing the
mapping, as get_tensor gives it and as the reference's slices are; so the
weights lie where the reference puts them, and kernels whose path depends
on an address's alignment compute the same bits."""

import os

import numpy as np
import pytest

import st_reader
from st_files import pattern, write_shard
from test_mmap import address, framework_or_skip, mapped_ranges

WHOLE = [Ellipsis, slice(None), (slice(None), slice(None)), (Ellipsis, slice(None))]


@pytest.mark.parametrize("framework", ["np", "pt"])
@pytest.mark.parametrize("key", WHOLE, ids=repr)
def test_a_key_that_takes_the_whole_tensor_views_the_mapping(tmp_path, framework, key):
    framework_or_skip(framework)
    raw = pattern(4 * 6 * 5, seed=3)
    path = write_shard(tmp_path / "m.safetensors", [("pad", "U8", [3], b"abc"),
                                                    ("t", "F32", [6, 5], raw)])
    with st_reader.safe_open(path, framework, backend="mmap") as f:
        whole = f.get_tensor("t")
        got = f.get_slice("t")[key]
        ranges = mapped_ranges(os.stat(path).st_ino)
        assert any(lo <= address(got) < hi for lo, hi in ranges)
        assert address(got) == address(whole)
        assert np.asarray(got).tobytes() == raw
        # A key that narrows the tensor reads its rows into memory of their own.
        rows = f.get_slice("t")[1:3]
        assert not any(lo <= address(rows) < hi for lo, hi in ranges)
        assert np.asarray(rows).tobytes() == raw[20:60]
