"""One rule for a thread count, whichever call is given it: loads, the group
load and writes refuse the same values with the same line."""

import numpy as np
import pytest

import st_reader
import st_reader.numpy
from st_files import write_shard

try:
    from st_reader.torch import load_sharded
except ImportError:  # no torch here: the group load is not there to call
    load_sharded = None

BAD = [
    (True, "st_reader: threads must be an integer, not bool"),
    (1.0, "st_reader: threads must be an integer, not float"),
    ("4", "st_reader: threads must be an integer, not str"),
    (2**31, "st_reader: threads must be 0 (one per core) or more, at most 2147483647, "
            "not 2147483648"),
]


@pytest.mark.parametrize("threads, line", BAD)
def test_every_call_refuses_the_same_counts_alike(tmp_path, threads, line):
    path = write_shard(tmp_path / "m.safetensors", [("w", "F32", [2], bytes(8))])
    out = tmp_path / "out.safetensors"
    calls = [
        lambda: st_reader.load_file(path, threads=threads),
        lambda: st_reader.numpy.save_file({"a": np.zeros(2)}, out, threads=threads),
    ]
    if load_sharded is not None:
        calls.append(lambda: load_sharded(path, {}, rank=0, world_size=1, threads=threads))
    for call in calls:
        with pytest.raises(st_reader.Error) as e:
            call()
        assert str(e.value) == line
    assert not out.exists()
