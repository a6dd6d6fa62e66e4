"""backend="mmap" in load_file: every tensor is asked for, so the pages of
the mappings are mapped in before the call returns, not page by page at
their first touch."""

import numpy as np
import pytest

import st_reader
from st_files import pattern, write_shard


def resident_of(inode):
    """[(mapping size, resident bytes)] of this process's mappings of the file
    with inode, from /proc/self/smaps."""
    out, current = [], None
    with open("/proc/self/smaps") as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5 and ":" not in fields[0]:
                current = None
                if fields[4].isdigit() and int(fields[4]) == inode:
                    lo, hi = (int(v, 16) for v in fields[0].split("-"))
                    current = [hi - lo, None]
                    out.append(current)
            elif current is not None and fields[0] == "Rss:":
                current[1] = int(fields[1]) * 1024
    return [tuple(m) for m in out]


def write_big_model(directory):
    """Two shards of tensors of a few hundred KiB (odd sizes, so that data
    ends inside a page); {name: bytes}."""
    directory.mkdir()
    want = {}
    for s in range(2):
        tensors = [(f"s{s}.t{k}", "F32", [(300000 + 4096 * k) // 4],
                    pattern(300000 + 4096 * k, 10 * s + k)) for k in range(3)]
        write_shard(directory / f"model-{s:05d}-of-00002.safetensors", tensors)
        want.update({name: data for name, _, _, data in tensors})
    return want


@pytest.mark.parametrize("threads", [0, 1, 3])
def test_load_file_maps_every_page_in_before_it_returns(tmp_path, threads):
    directory = tmp_path / "model"
    want = write_big_model(directory)
    inodes = [p.stat().st_ino for p in sorted(directory.iterdir())]
    got = st_reader.load_file(directory, backend="mmap", threads=threads)
    # Nothing touched the arrays yet: what is resident was mapped in by the load.
    for inode in inodes:
        maps = resident_of(inode)
        assert len(maps) == 1, maps
        size, resident = maps[0]
        assert resident == size, (inode, size, resident)
    assert {n: a.tobytes() for n, a in got.items()} == want
    assert all(isinstance(a, np.ndarray) for a in got.values())


def test_a_negative_thread_count_is_refused(tmp_path):
    directory = tmp_path / "model"
    write_big_model(directory)
    with pytest.raises(st_reader.Error, match="threads must be 0 or more, not -1"):
        st_reader.load_file(directory, backend="mmap", threads=-1)
