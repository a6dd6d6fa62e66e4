"""One span check for every path that makes arrays of a tensor's shape: the
same line from get_tensor, get_slice, load_file and the group load's plan,
worded by the library. The lenient open takes such files (the default one
refuses them at once), so that each path meets the check itself."""

import pytest

import st_reader
from st_reader import _plan
from st_files import write_shard

# A shape whose product fits int64 but whose bytes do not, and one that is
# merely short: both are taken by the lenient open, which does not compare
# spans.
CASES = [
    ("F32", [2**62], "need more than 2^63-1 bytes, its data_offsets hold 8"),
    ("F32", [3], "need 12 bytes, its data_offsets hold 8"),
]


@pytest.mark.parametrize("dtype, shape, tail", CASES)
def test_every_path_says_the_same_line(tmp_path, dtype, shape, tail):
    path = write_shard(tmp_path / "m.safetensors", [("t", dtype, shape, bytes(8))])
    want = f"st_reader: tensor 't': dtype {dtype} and shape {shape} {tail}"
    lines = []
    with st_reader.safe_open(path, "np", strict=False) as f:
        for read in (lambda: f.get_tensor("t"), lambda: f.get_slice("t")[:1]):
            with pytest.raises(st_reader.Error) as e:
                read()
            lines.append(str(e.value))
    with pytest.raises(st_reader.Error) as e:
        st_reader.load_file(path, strict=False)
    lines.append(str(e.value))
    entry = ("t", dtype, tuple(shape), 8, -1)
    with pytest.raises(st_reader.Error) as e:
        _plan.decide([entry], {}, 0, 1)
    lines.append(str(e.value))
    assert lines == [want] * len(lines)


def test_the_plan_escapes_the_name_as_every_line_does():
    entry = ("a\x01", "F32", (3,), 8, 12)
    with pytest.raises(st_reader.Error) as e:
        _plan.decide([entry], {}, 0, 1)
    assert str(e.value) == ("st_reader: tensor 'a\\x01': dtype F32 and shape [3] need 12 bytes, "
                            "its data_offsets hold 8")
