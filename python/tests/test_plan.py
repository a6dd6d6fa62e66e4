"""The plan of a tensor-parallel load as pure functions of the entries:
no torch, no group, no file."""

import pytest

import st_reader
from st_reader import _plan


def _entry(name, dtype, shape, itemsize):
    n = itemsize
    for d in shape:
        n *= d
    return (name, dtype, tuple(shape), n, n)


@pytest.mark.parametrize("size, world_size, blocks", [
    (10, 4, [(0, 3), (3, 6), (6, 9), (9, 10)]),
    (2, 4, [(0, 1), (1, 2), (2, 2), (2, 2)]),  # empty blocks at the end
    (0, 3, [(0, 0), (0, 0), (0, 0)]),
    (7, 1, [(0, 7)]),
])
def test_blocks_of_a_dimension(size, world_size, blocks):
    assert [_plan.block(size, r, world_size) for r in range(world_size)] == blocks


ENTRIES = [
    _entry("a.w", "F32", (8, 6), 4),
    _entry("a.b", "F32", (6,), 4),
    _entry("a.w", "F16", (2, 2), 2),  # a name again: the first one decides
    _entry("emb", "BF16", (5, 3), 2),
]


def test_the_first_matching_pattern_decides_and_the_rest_is_replicated():
    plan = {"*.w": -1, "a.*": 0, "emb": None}
    got = [(e[0], dim, start, stop) for e, dim, start, stop in
           _plan.decide(ENTRIES, plan, 1, 4)]
    assert got == [("a.w", 1, 2, 4), ("a.b", 0, 2, 4), ("emb", None, 0, 0)]


@pytest.mark.parametrize("plan, line", [
    ({"a.b": 1}, "st_reader: tensor 'a.b' has 1 dimensions: dimension 1 of pattern 'a.b' is "
                 "out of range"),
    ({"a.b": True}, "st_reader: plan pattern 'a.b': dimension True is not an integer or None"),
    ({1: 0}, "st_reader: plan pattern 1 is not a str"),
])
def test_a_bad_plan(plan, line):
    with pytest.raises(st_reader.Error) as e:
        _plan.decide(ENTRIES, plan, 0, 2)
    assert str(e.value) == line


def test_replicated_tensors_go_largest_first_to_the_least_loaded_rank():
    entries = [_entry("split", "U8", (4, 10), 1),  # 20 bytes to each of 2 ranks
               _entry("big", "U8", (30,), 1), _entry("mid", "U8", (25,), 1),
               _entry("small", "U8", (4,), 1)]
    decisions = _plan.decide(entries, {"split": 0}, 0, 2)
    # big to rank 0 (20 each, rank 0 first), mid to rank 1, small to rank 1 (45 < 50)
    assert _plan.owners(decisions, 2) == {"big": 0, "mid": 1, "small": 1}


@pytest.mark.parametrize("entry, dim, exchanged", [
    (_entry("w", "F32", (64, 64), 4), 1, True),  # runs of 128 bytes
    (_entry("w", "F32", (64, 64), 4), 0, False),  # dimension 0 is read as it is
    (_entry("w", "F32", (4, 1 << 20), 4), 1, False),  # runs of 2 MiB
    (_entry("w", "F32", (4, 1 << 20), 4), None, False),  # replicated
    (_entry("w", "F4", (64, 64), 1), 1, False),  # packed: no whole bytes
    (_entry("w", "F32", (0, 64), 4), 1, False),  # no bytes
])
def test_which_split_tensors_a_group_exchanges(entry, dim, exchanged):
    assert _plan.exchanged(entry, dim, 2) is exchanged


def test_the_digest_follows_the_entries_and_dimensions_not_the_ranks_blocks():
    plan = {"*.w": 0}
    d = [_plan.digest(_plan.decide(ENTRIES, plan, r, 2), 2) for r in range(2)]
    assert d[0] == d[1]
    assert _plan.digest(_plan.decide(ENTRIES, {"*.w": 1}, 0, 2), 2) != d[0]
    assert _plan.digest(_plan.decide(ENTRIES[:2], plan, 0, 2), 2) != d[0]
