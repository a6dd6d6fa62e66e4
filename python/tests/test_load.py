import numpy as np
import pytest

import st_reader


@pytest.mark.parametrize("threads", [1, 4, 0])
@pytest.mark.parametrize("direct", [False, True])
def test_load_file_reads_every_tensor(model, threads, direct):
    directory, want = model
    got = st_reader.load_file(directory, threads=threads, direct=direct)
    assert list(got) == list(want)
    for name, a in want.items():
        assert got[name].dtype == a.dtype and got[name].shape == a.shape
        assert got[name].tobytes() == a.tobytes()
        assert got[name].flags.writeable and got[name].flags.c_contiguous
    assert_disjoint(got.values())


def assert_disjoint(arrays):
    """Each array is its own tensor: no byte of it is another one's."""
    spans = sorted((a.__array_interface__["data"][0], a.nbytes) for a in arrays if a.nbytes)
    for (lo, n), (next_lo, _) in zip(spans, spans[1:]):
        assert lo + n <= next_lo


def test_progress_counts_up_to_the_total_in_the_calling_thread(model):
    import threading

    directory, want = model
    total = sum(a.nbytes for a in want.values())
    calls = []
    st_reader.load_file(directory, threads=3,
                        progress=lambda done, all: calls.append((done, all, threading.get_ident())))
    assert calls[0][:2] == (0, total) and calls[-1][:2] == (total, total)
    assert all(c[1] == total for c in calls)
    assert [c[0] for c in calls] == sorted(c[0] for c in calls)
    assert {c[2] for c in calls} == {threading.get_ident()}


class Stop(Exception):
    pass


@pytest.mark.parametrize("stop_at", ["first", "last"])
def test_an_exception_in_progress_ends_the_load_and_propagates(model, stop_at):
    directory, want = model

    def progress(done, total):
        if stop_at == "first" or done == total:
            raise Stop(done)

    with pytest.raises(Stop):
        st_reader.load_file(directory, threads=4, progress=progress)
    # The interpreter and the reader go on.
    assert st_reader.load_file(directory, threads=4).keys() == want.keys()


def test_a_name_shadowed_by_an_earlier_shard_loads_as_lookups_see_it(tmp_path):
    from st_files import write_shard

    write_shard(tmp_path / "a.safetensors", [("w", "U8", [2], b"\1\2")])
    write_shard(tmp_path / "b.safetensors", [("w", "U8", [3], b"\7\7\7"), ("v", "U8", [1], b"\5")])
    got = st_reader.load_file(tmp_path)
    assert list(got) == ["w", "v"] and got["w"].tolist() == [1, 2]
    with st_reader.safe_open(tmp_path, "np") as f:
        assert f.get_tensor("w").tolist() == [1, 2]
