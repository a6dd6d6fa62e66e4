"""Tensor-parallel loading: each rank of a torch.distributed group gets its
block of the tensors a plan splits and every other tensor whole, and the
group reads each byte of the checkpoint once.

    tensors = load_sharded(path, {"*.q_proj.weight": 0, "*.o_proj.weight": -1})

How a group cooperates: every rank opens the model (headers only) and works
out the same plan, and the ranks agree on it (one all_gather_object of each
rank's status and a digest of its plan). Each rank reads its own blocks
straight from the files (st_load_slices: only the block's bytes), except
blocks of a later dimension made of short runs: for those the ranks read
long ranges of dimension 0 and exchange the parts (all_to_all_single,
received straight into the result), step by step, each step's reads agreed on first (an
all_reduce of a flag). The replicated tensors are shared out among the ranks
by size, each read by one rank only. Once every rank's reads are agreed on,
each replicated tensor is broadcast from the rank that read it, small ones
packed together through a staging buffer. When any rank fails, every rank
raises st_reader.Error with the first failing rank's line. Only collectives
that gloo supports are used.

Memory: a rank holds what it returns, plus a staging buffer of at most
_STAGE bytes while replicated tensors are broadcast, plus, while it
exchanges, three buffers of at most _STAGE bytes each (one index of
dimension 0 when that is larger): the rows read for this step and the next,
and the parts it sends (the parts it receives go straight into its result);
plus the loader's read buffers (direct mode: one piece, 8 MiB, per thread).
"""

import fnmatch
import hashlib
import math
from collections.abc import Mapping

from ._dtypes import array_dtype as _array_dtype, torch_type as _torch_type
from ._native import Error, Sliced as _Sliced

# Most bytes of small replicated tensors packed into one broadcast; larger
# ones are broadcast alone, in their own memory. Also the bytes of one step
# of an exchange (below).
_STAGE = 16 << 20
# A block of a later dimension whose runs in the file (the bytes of one
# index of the dimensions before it) are shorter than this is not read as
# those runs: in a group, each rank reads a block of dimension 0 instead (one
# long range) and the ranks exchange the parts (all_to_all_single). Short
# reads are slow on every device (4 KiB runs through O_DIRECT read at a
# tenth of the speed of long ones), and a direct read of a run off the
# 4096-byte grid reads up to 8 KiB more than the run: at least 512 KiB per
# run keeps that within 1.6% of the bytes.
_EXCHANGE_RUN = 512 << 10

def torch_dtype(text):
    """The torch type a tensor of that dtype text is returned in (the one
    st_reader.torch gives it), or None for the packed types (returned as
    their bytes)."""
    import torch

    if _array_dtype(text)[1]:
        return None
    return _torch_type(torch, text)[0]


def _line(e):
    """The one line an exception gives on this rank."""
    if isinstance(e, Error):
        return str(e)
    return f"st_reader: {type(e).__name__}: {e}"


def _plan_items(plan):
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


def _decide(entries, plan, rank, world_size):
    """[(entry, dim or None, start, stop)] for each name once (the first entry
    of a name, as lookups see it), in table order."""
    patterns = _plan_items(plan)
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
        start, stop = _block(shape[dim], rank, world_size)
        out.append((entry, dim, start, stop))
    return out


def _block(size, rank, world_size):
    """Rank's block [start, stop) of a dimension of that size: blocks of
    ceil(size / world_size), the last ones short or empty."""
    block = -(-size // world_size)
    return min(rank * block, size), min((rank + 1) * block, size)


def _empty_bytes(n):
    import torch

    return torch.empty(n, dtype=torch.uint8)


def _typed(raw, entry, shape):
    """The uint8 tensor raw as the tensor it holds."""
    target = torch_dtype(entry[1])
    if target is None:
        return raw
    return raw.view(target).reshape(shape)


def _owners(decisions, world_size):
    """Which rank reads each replicated tensor: the largest first, each to the
    rank with the fewest bytes to read so far (its blocks counted)."""
    load = [0] * world_size
    for entry, dim, _, _ in decisions:
        size = entry[2][dim] if dim is not None else 0
        for k in range(world_size if size > 0 else 0):
            start, stop = _block(size, k, world_size)
            load[k] += entry[3] // size * (stop - start)
    owner = {}
    reps = [d for d in decisions if d[1] is None]
    for entry, _, _, _ in sorted(reps, key=lambda d: -d[0][3]):
        r = min(range(world_size), key=lambda k: (load[k], k))
        owner[entry[0]] = r
        load[r] += entry[3]
    return owner


def _exchanged(entry, dim, world_size):
    """Whether a group reads this split tensor as blocks of dimension 0 and
    exchanges them: a later dimension, of short runs, in whole bytes."""
    name, dtype, shape, nbytes, _ = entry
    if dim is None or dim == 0 or nbytes == 0 or torch_dtype(dtype) is None:
        return False
    inner = nbytes // math.prod(shape[:dim + 1])
    return inner * -(-shape[dim] // world_size) < _EXCHANGE_RUN


def _plan(model, rank, world_size, plan, group_mode):
    """This rank's part: the decisions, who reads each replicated tensor,
    {name: uint8 tensor} allocated for everything it returns, and the items
    of its one load (what it reads straight into those tensors: not the
    replicated ones another rank reads, nor exchanged ones)."""
    decisions = _decide(model.entries(), plan, rank, world_size)
    owner = _owners(decisions, world_size) if group_mode else None
    raws = {}
    items = []
    for entry, dim, start, stop in decisions:
        name, nbytes = entry[0], entry[3]
        if dim is None:
            raws[name] = _empty_bytes(nbytes)
            if owner is None or owner[name] == rank:
                items.append((name, None, 0, 0, raws[name].numpy()))
        else:
            size = entry[2][dim]
            part = nbytes // size * (stop - start) if size > 0 else 0
            raws[name] = _empty_bytes(part)
            if not (group_mode and _exchanged(entry, dim, world_size)):
                items.append((name, dim, start, stop, raws[name].numpy()))
    return decisions, owner, raws, items


def _shapes(decisions):
    out = {}
    for entry, dim, start, stop in decisions:
        shape = list(entry[2])
        if dim is not None:
            shape[dim] = stop - start
        out[entry[0]] = shape
    return out


def _result(decisions, raws):
    shapes = _shapes(decisions)
    return {entry[0]: _typed(raws[entry[0]], entry, shapes[entry[0]])
            for entry, _, _, _ in decisions}


def _digest(decisions, world_size):
    """What the ranks must agree on: the model's entries and the plan's
    outcome (the blocks' ranges differ by rank; their dimensions do not)."""
    h = hashlib.sha256(repr(world_size).encode())
    for entry, dim, _, _ in decisions:
        h.update(repr((entry, dim)).encode("utf-8", "surrogateescape"))
    return h.hexdigest()


def _global_rank(dist, group, rank):
    """broadcast's src is a rank of the default group."""
    if group is None or group is dist.group.WORLD:
        return rank
    get = getattr(dist, "get_global_rank", None)
    if get is None:
        from torch.distributed import distributed_c10d

        get = distributed_c10d._get_global_rank
    return get(group, rank)


def _broadcast(dist, group, rank, world_size, decisions, owner, raws):
    """Every replicated tensor from its reader to every rank, rank by rank in
    table order: runs of small ones packed into one staging buffer, each
    large one alone."""
    reps = [entry for entry, dim, _, _ in decisions if dim is None and entry[3] > 0]
    for src in range(world_size):
        mine = [e for e in reps if owner[e[0]] == src]
        src_global = _global_rank(dist, group, src)
        batch, batch_bytes = [], 0

        def flush():
            if not batch:
                return
            stage = _empty_bytes(batch_bytes)
            at = 0
            if rank == src:
                for e in batch:
                    stage[at:at + e[3]].copy_(raws[e[0]])
                    at += e[3]
            dist.broadcast(stage, src=src_global, group=group)
            at = 0
            if rank != src:
                for e in batch:
                    raws[e[0]].copy_(stage[at:at + e[3]])
                    at += e[3]
            batch.clear()

        for e in mine:
            if e[3] >= _STAGE // 4:
                dist.broadcast(raws[e[0]], src=src_global, group=group)
                continue
            if batch_bytes + e[3] > _STAGE:
                flush()
                batch_bytes = 0
            batch.append(e)
            batch_bytes += e[3]
        flush()


def _check_count(value, what):
    if isinstance(value, bool) or not isinstance(value, int):
        raise Error(f"st_reader: {what} must be an integer, not {type(value).__name__}")
    return value


def load_sharded(filename, plan, group=None, *, rank=None, world_size=None, direct=False,
                 threads=0):
    """This rank's tensors, name -> torch tensor: the blocks the plan gives it
    and every other tensor whole (see the module's text)."""
    from . import _path  # the package's path rules

    path = _path(filename)
    _check_count(threads, "threads")
    dist = None
    if group is None and rank is None:
        import torch.distributed as dist

        if not (dist.is_available() and dist.is_initialized()):
            raise Error("st_reader: load_sharded needs rank and world_size, or an initialised "
                        "torch.distributed")
        group = dist.group.WORLD
    if group is not None:
        if rank is not None or world_size is not None:
            raise Error("st_reader: give load_sharded a group or rank and world_size, not both")
        if dist is None:
            import torch.distributed as dist
        if not (dist.is_available() and dist.is_initialized()):
            raise Error("st_reader: load_sharded was given a group, but torch.distributed is "
                        "not initialised")
        return _load_group(dist, group, path, plan, bool(direct), threads)
    if world_size is None:
        raise Error("st_reader: load_sharded needs world_size with rank")
    _check_count(rank, "rank")
    _check_count(world_size, "world_size")
    if world_size < 1 or not 0 <= rank < world_size:
        raise Error(f"st_reader: rank {rank} is not a rank of a group of {world_size}")
    model = _Sliced(path)
    try:
        decisions, _, raws, items = _plan(model, rank, world_size, plan, False)
        model.load(items, threads, bool(direct))
    finally:
        model.close()
    return _result(decisions, raws)


def _agree(dist, group, world_size, failure, digest=None):
    """Every rank's status, gathered before data moves: when any rank failed,
    every rank raises the first failing rank's line."""
    statuses = [None] * world_size
    dist.all_gather_object(statuses, (failure, digest), group=group)
    for r, (line, _) in enumerate(statuses):
        if line is not None:
            raise Error(f"rank {r}: {line}")
    if len({d for _, d in statuses}) != 1:
        raise Error("st_reader: the ranks of the group see different models or plans")


class _Exchange:
    """One tensor's exchange: rank's block of dimension dim into raw. The
    indices of dimension 0 go in steps of world_size runs of at most _STAGE
    bytes each (one index when that is larger): in a step, rank r reads run
    r and sends every rank its part of it. The runs of a step follow one
    another in the file and in rank order, so the parts a rank receives are
    its block of those indices as they are laid out in raw: received
    straight there, with no buffer between."""

    def __init__(self, rank, world_size, entry, dim, raw):
        name, _, shape, nbytes, _ = entry
        self.name, self.rank, self.world_size = name, rank, world_size
        self.n0, size = shape[0], shape[dim]
        self.index_bytes = nbytes // self.n0
        self.middle = math.prod(shape[1:dim])
        self.inner = self.index_bytes // (self.middle * size)
        self.size = size
        self.cols = [_block(size, r, world_size) for r in range(world_size)]
        self.per_step = max(1, _STAGE // self.index_bytes)
        self.width = self.cols[rank][1] - self.cols[rank][0]
        # Bytes of one index of dimension 0 in rank's block.
        self.out_index = self.middle * self.width * self.inner
        self.raw = raw
        self.steps = -(-self.n0 // (self.per_step * world_size))

    def spans(self, step):
        """Indices [lo, hi) of dimension 0 that each rank reads in this step."""
        base = step * self.per_step * self.world_size
        out = []
        for r in range(self.world_size):
            lo = min(base + r * self.per_step, self.n0)
            out.append((lo, min(lo + self.per_step, self.n0)))
        return out

    def read(self, model, step, threads, direct):
        lo, hi = self.spans(step)[self.rank]
        got = _empty_bytes((hi - lo) * self.index_bytes)
        if hi > lo:
            model.load([(self.name, 0, lo, hi, got.numpy())], threads, direct)
        return got

    def send(self, dist, group, step, got):
        import numpy as np
        import torch

        spans = self.spans(step)
        lo, hi = spans[self.rank]
        run = self.inner
        # Each index's bytes as one row, so that copies move runs, not
        # elements; numpy's copies, which take one core, not torch's pool.
        parts = got.numpy().reshape(hi - lo, self.middle, self.size * run)
        sends = [(hi - lo) * self.middle * (b - a) * run for a, b in self.cols]
        send = np.empty(sum(sends), dtype=np.uint8)
        at = 0
        for (a, b), n in zip(self.cols, sends):
            send[at:at + n].reshape(hi - lo, self.middle, (b - a) * run)[...] = \
                parts[:, :, a * run:b * run]
            at += n
        recvs = [(b - a) * self.out_index for a, b in spans]
        first = spans[0][0] * self.out_index
        dist.all_to_all_single(self.raw[first:first + sum(recvs)], torch.from_numpy(send),
                               recvs, sends, group=group)


def _exchange_all(dist, group, rank, world_size, model, decisions, raws, threads, direct):
    """Every exchange, step after step in table order, the next step's read
    running (the loader releases the GIL) while this one's parts move. Each
    step's read is agreed on before its parts move: one all_reduce of a
    flag, and the ranks' lines gathered only when one failed."""
    import concurrent.futures

    import torch

    steps = []
    for entry, dim, _, _ in decisions:
        if _exchanged(entry, dim, world_size):
            x = _Exchange(rank, world_size, entry, dim, raws[entry[0]])
            steps += [(x, k) for k in range(x.steps)]
    if not steps:
        return

    def read(i):
        x, k = steps[i]
        try:
            return x.read(model, k, threads, direct), None
        except Exception as e:  # agreed on before the parts move
            return None, _line(e)

    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        ahead = pool.submit(read, 0)
        for i, (x, k) in enumerate(steps):
            got, failure = ahead.result()
            if i + 1 < len(steps) and failure is None:
                ahead = pool.submit(read, i + 1)
            flag = torch.tensor([0 if failure is None else 1], dtype=torch.int32)
            dist.all_reduce(flag, op=dist.ReduceOp.MAX, group=group)
            if flag.item():
                _agree(dist, group, world_size, failure)
            x.send(dist, group, k, got)


def _load_group(dist, group, path, plan, direct, threads):
    """The group's load: the plan agreed on; this rank's own reads in the
    background while the exchanges run (each step agreed on by itself); those
    reads agreed on; then the broadcasts of the replicated tensors."""
    import concurrent.futures

    rank = dist.get_rank(group)
    world_size = dist.get_world_size(group)
    failure, digest, model = None, None, None
    try:
        model = _Sliced(path)
        decisions, owner, raws, items = _plan(model, rank, world_size, plan, True)
        digest = _digest(decisions, world_size)
    except Exception as e:  # every failure is agreed on below, whatever it is
        failure = _line(e)
    try:
        _agree(dist, group, world_size, failure, digest)

        def own_reads():
            try:
                model.load(items, threads, direct)
                return None
            except Exception as e:
                return _line(e)

        try:
            with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
                reads = pool.submit(own_reads)
                try:
                    _exchange_all(dist, group, rank, world_size, model, decisions, raws,
                                  threads, direct)
                finally:
                    failure = reads.result()  # no read outlives the call
            _agree(dist, group, world_size, failure)
            _broadcast(dist, group, rank, world_size, decisions, owner, raws)
        except RuntimeError as e:
            raise Error(f"st_reader: exchanging tensors between the ranks failed: {e}") from None
    finally:
        if model is not None:
            model.close()
    return _result(decisions, raws)
