"""The plan of a tensor-parallel load, as pure functions of a model's
entries: which tensors a plan splits and on which dimension, each rank's
block, which rank reads each replicated tensor, and which split tensors a
group reads as blocks of dimension 0 and exchanges. Nothing here reads a
file or talks to another rank.
"""

import fnmatch
import hashlib
import math
from collections.abc import Mapping

from ._dtypes import array_dtype as _array_dtype
from ._native import Error

# A block of a later dimension whose runs in the file (the bytes of one
# index of the dimensions before it) are shorter than this is not read as
# those runs: in a group, each rank reads a block of dimension 0 instead (one
# long range) and the ranks exchange the parts (all_to_all_single). Short
# reads are slow on every device (4 KiB runs through O_DIRECT read at a
# tenth of the speed of long ones), and a direct read of a run off the
# 4096-byte grid reads up to 8 KiB more than the run: at least 512 KiB per
# run keeps that within 1.6% of the bytes.
EXCHANGE_RUN = 512 << 10


def plan_items(plan):
    if not isinstance(plan, Mapping):
        raise Error(f"st_reader: plan must map patterns to a dimension or None, "
                    f"not {type(plan).__name__}")
    items = []
    for pattern, dim in plan.items():
        if not isinstance(pattern, str):
            raise Error(f"st_reader: plan pattern {pattern!r} is not a str")
        if dim is not None and (isinstance(dim, bool) or not isinstance(dim, int)):
            raise Error(f"st_reader: plan pattern '{pattern}': dimension {dim!r} is not an "
                        "integer or None")
        items.append((pattern, dim))
    return items


def decide(entries, plan, rank, world_size):
    """[(entry, dim or None, start, stop)] for each name once (the first entry
    of a name, as lookups see it), in table order."""
    patterns = plan_items(plan)
    seen = set()
    out = []
    for entry in entries:
        name, dtype, shape, nbytes, span = entry
        if name in seen:
            continue
        seen.add(name)
        if span != nbytes:
            raise Error(f"st_reader: tensor '{name}': dtype {dtype} and shape {list(shape)} "
                        f"need {span} bytes, its data_offsets hold {nbytes}")
        dim = None
        for pattern, d in patterns:
            if fnmatch.fnmatchcase(name, pattern):
                dim = d
                break
        if dim is None:
            out.append((entry, None, 0, 0))
            continue
        n = len(shape)
        if not -n <= dim < n:
            raise Error(f"st_reader: tensor '{name}' has {n} dimensions: dimension {dim} of "
                        f"pattern '{pattern}' is out of range")
        dim %= n
        start, stop = block(shape[dim], rank, world_size)
        out.append((entry, dim, start, stop))
    return out


def block(size, rank, world_size):
    """Rank's block [start, stop) of a dimension of that size: blocks of
    ceil(size / world_size), the last ones short or empty."""
    block = -(-size // world_size)
    return min(rank * block, size), min((rank + 1) * block, size)


def owners(decisions, world_size):
    """Which rank reads each replicated tensor: the largest first, each to the
    rank with the fewest bytes to read so far (its blocks counted)."""
    load = [0] * world_size
    for entry, dim, _, _ in decisions:
        size = entry[2][dim] if dim is not None else 0
        for k in range(world_size if size > 0 else 0):
            start, stop = block(size, k, world_size)
            load[k] += entry[3] // size * (stop - start)
    owner = {}
    reps = [d for d in decisions if d[1] is None]
    for entry, _, _, _ in sorted(reps, key=lambda d: -d[0][3]):
        r = min(range(world_size), key=lambda k: (load[k], k))
        owner[entry[0]] = r
        load[r] += entry[3]
    return owner


def exchanged(entry, dim, world_size):
    """Whether a group reads this split tensor as blocks of dimension 0 and
    exchanges them: a later dimension, of short runs, in whole bytes."""
    name, dtype, shape, nbytes, _ = entry
    if dim is None or dim == 0 or nbytes == 0 or _array_dtype(dtype)[1]:
        return False
    inner = nbytes // math.prod(shape[:dim + 1])
    return inner * -(-shape[dim] // world_size) < EXCHANGE_RUN


def shapes(decisions):
    out = {}
    for entry, dim, start, stop in decisions:
        shape = list(entry[2])
        if dim is not None:
            shape[dim] = stop - start
        out[entry[0]] = shape
    return out


def digest(decisions, world_size):
    """What the ranks must agree on: the model's entries and the plan's
    outcome (the blocks' ranges differ by rank; their dimensions do not)."""
    h = hashlib.sha256(repr(world_size).encode())
    for entry, dim, _, _ in decisions:
        h.update(repr((entry, dim)).encode("utf-8", "surrogateescape"))
    return h.hexdigest()
