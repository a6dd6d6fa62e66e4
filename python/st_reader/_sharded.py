"""Tensor-parallel loading: each rank of a torch.distributed group gets its
block of the tensors a plan splits and every other tensor whole, and the
group reads each byte of the checkpoint once.

    tensors = load_sharded(path, {"*.q_proj.weight": 0, "*.o_proj.weight": -1})

How a group cooperates: every rank opens the model (headers only) and works
out the same plan, and the ranks agree on it (one all_gather_object of each
rank's status, a digest of its plan, its host's identity, the key of a
shared-memory segment it made and the identity of the files it has open;
see _sameness for what else is compared when those differ). Each rank reads its own blocks straight
from the files (st_load_slices: only the block's bytes), except blocks of a
later dimension made of short runs: for those the ranks read long ranges of
dimension 0 and exchange the parts, step by step, each step's reads agreed
on first (an all_reduce of a flag). When every rank is on one host (the same
machine name, boot id and /dev/shm) and could map every other's segment
(see _segment), a rank reads its ranges into its segment and copies its
parts out of every rank's segment straight into its result; otherwise the
parts move with all_to_all_single, received straight into the result. The
replicated tensors are shared out among the ranks by size, each read by one
rank only. Once every rank's reads are agreed on, each replicated tensor is
broadcast from the rank that read it, small ones packed together through a
staging buffer. When any rank fails, every rank raises st_reader.Error with
the first failing rank's line. Only collectives that gloo supports are used.

Memory: a rank holds what it returns, plus a staging buffer of at most
_STAGE bytes while replicated tensors are broadcast, plus, while it
exchanges: through shared memory, its segment of _SLOTS slots of at most
_STAGE // _SLOTS bytes each (one index of dimension 0 when that is larger,
plus a page), shared with the other ranks, which map it but hold no copy;
over the network, three buffers of at most _STAGE bytes each (one index of
dimension 0 when that is larger): the rows read for this step and the next,
and the parts it sends (the parts it receives go straight into its result).
Plus the loader's read buffers (direct mode: one piece, 8 MiB, per thread).
"""

import fnmatch
import hashlib
import math
from collections.abc import Mapping

from . import _sameness, _segment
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
# An exchange through shared memory: each rank's segment holds _SLOTS
# steps' runs of at most _STAGE // _SLOTS bytes each (one index of
# dimension 0 when that is larger), and reads run up to _SLOTS - 1 steps
# ahead of the copies out of them. Small steps, several at once: the
# steps' agreements are cheap there (an all_reduce) and a step waits for
# the slowest rank's read, whose time grows with its size.
_SLOTS = 4
# Each run lies _SKEW bytes past a page boundary of its slot, off the file's
# 4096-byte grid for a run that starts on it (as tensors of 4096-byte
# multiples do): the loader then reads it through its bounce buffer of 2 MiB
# pages and copies it, rather than straight into the segment's 4 KiB pages
# (the group's load in bench_sharded.py took 1.3x as long that way).
_SKEW = 64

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


def _first_line(e):
    """The first line of what a collective raised (gloo's messages run over
    several), escaped as the package's lines are."""
    from ._text import escape

    return escape((str(e).splitlines() or [type(e).__name__])[0])


def _failed(r, line):
    """What every rank raises when rank r failed with line: FileNotFoundError
    or PermissionError (st_reader.Error too) for a path that rank could not
    open, as load_file raises them, else st_reader.Error."""
    from . import _os_error  # the package's rule

    return _os_error(f"rank {r}: {line}", line)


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
    try:
        model = _Sliced(path)
    except Error as e:
        from . import _os_error

        raise _os_error(str(e)) from None
    try:
        decisions, _, raws, items = _plan(model, rank, world_size, plan, False)
        model.load(items, threads, bool(direct))
    finally:
        model.close()
    return _result(decisions, raws)


def _gather(dist, group, world_size, obj):
    out = [None] * world_size
    dist.all_gather_object(out, obj, group=group)
    return out


def _agree(dist, group, world_size, failure):
    """Every rank's status, gathered: when any rank failed, every rank
    raises the first failing rank's line."""
    for r, line in enumerate(_gather(dist, group, world_size, failure)):
        if line is not None:
            raise _failed(r, line)


def _agree_plan(dist, group, world_size, failure, mine, plan, decisions, model):
    """The group's first agreement, before data moves: every rank's status,
    then that every rank works out the same plan from the same model (the
    digests) and reads the same bytes (see _sameness), one line naming the
    first rank, pattern, tensor or shard that differs. mine is this rank's
    (digest, offer of shared memory, description of its files). Returns
    every rank's offer (see _Shared)."""
    statuses = _gather(dist, group, world_size, (failure, mine))
    for r, (line, _) in enumerate(statuses):
        if line is not None:
            raise _failed(r, line)
    if len({m[0] for _, m in statuses}) != 1:
        told = _gather(dist, group, world_size, _sameness.describe(_plan_items(plan), decisions))
        raise Error(_sameness.plan_difference(told))
    if not _sameness.same_files([m[2] for _, m in statuses]):
        prints, failure = None, None
        try:
            prints = _sameness.fingerprints(model)
        except Exception as e:  # agreed on below, whatever it is
            failure = _line(e)
        told = _gather(dist, group, world_size, (failure, prints))
        for r, (line, _) in enumerate(told):
            if line is not None:
                raise _failed(r, line)
        line = _sameness.content_difference([p for _, p in told])
        if line is not None:
            raise Error(line)
    return [m[1] for _, m in statuses]


class _Exchange:
    """One tensor's exchange: rank's block of dimension dim into raw. The
    indices of dimension 0 go in steps of world_size runs of at most stage
    bytes each (one index when that is larger): in a step, rank r reads run
    r and sends every rank its part of it. The runs of a step follow one
    another in the file and in rank order, so the parts a rank receives are
    its block of those indices as they are laid out in raw: received
    straight there, with no buffer between."""

    def __init__(self, rank, world_size, entry, dim, raw, stage):
        name, _, shape, nbytes, _ = entry
        self.name, self.rank, self.world_size = name, rank, world_size
        self.n0, size = shape[0], shape[dim]
        self.index_bytes = nbytes // self.n0
        self.middle = math.prod(shape[1:dim])
        self.inner = self.index_bytes // (self.middle * size)
        self.size = size
        self.cols = [_block(size, r, world_size) for r in range(world_size)]
        self.per_step = max(1, stage // self.index_bytes)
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
        self.read_into(model, step, got.numpy(), threads, direct)
        return got

    def read_into(self, model, step, buf, threads, direct):
        """Rank's run of this step into the start of buf (numpy uint8)."""
        lo, hi = self.spans(step)[self.rank]
        if hi > lo:
            model.load([(self.name, 0, lo, hi, buf[:(hi - lo) * self.index_bytes])], threads,
                       direct)

    def run_bytes(self):
        """The most bytes one rank reads in a step."""
        return min(self.per_step, self.n0) * self.index_bytes

    def _rows(self, buf, n):
        """The first n indices of dimension 0 in buf, each as rows of one
        index of dimension dim's bytes, so that copies move runs, not
        elements."""
        return buf[:n * self.index_bytes].reshape(n, self.middle, self.size * self.inner)

    def _part(self, rows, r):
        """Rank r's columns of those rows."""
        a, b = self.cols[r]
        return rows[:, :, a * self.inner:b * self.inner]

    def take(self, step, source, buf):
        """This rank's part of the run source read in this step (at the start
        of buf) into raw."""
        lo, hi = self.spans(step)[source]
        if hi > lo:
            out = self.raw.numpy()[lo * self.out_index:hi * self.out_index]
            out.reshape(hi - lo, self.middle, self.width * self.inner)[...] = \
                self._part(self._rows(buf, hi - lo), self.rank)

    def send(self, dist, group, step, got):
        import numpy as np
        import torch

        spans = self.spans(step)
        lo, hi = spans[self.rank]
        # numpy's copies, which take one core, not torch's pool.
        rows = self._rows(got.numpy(), hi - lo)
        sends = [(hi - lo) * self.middle * (b - a) * self.inner for a, b in self.cols]
        send = np.empty(sum(sends), dtype=np.uint8)
        at = 0
        for r, n in enumerate(sends):
            part = self._part(rows, r)
            send[at:at + n].reshape(part.shape)[...] = part
            at += n
        recvs = [(b - a) * self.out_index for a, b in spans]
        first = spans[0][0] * self.out_index
        dist.all_to_all_single(self.raw[first:first + sum(recvs)], torch.from_numpy(send),
                               recvs, sends, group=group)


def _exchange_steps(rank, world_size, decisions, raws, stage):
    """[(exchange, step)] of every exchanged tensor, in table order, each
    step's runs of at most stage bytes."""
    steps = []
    for entry, dim, _, _ in decisions:
        if _exchanged(entry, dim, world_size):
            x = _Exchange(rank, world_size, entry, dim, raws[entry[0]], stage)
            steps += [(x, k) for k in range(x.steps)]
    return steps


def _agree_flag(dist, group, world_size, failure):
    """Every rank's status agreed on by one all_reduce of a flag, the ranks'
    lines gathered (and the first failing rank's raised) only when one
    failed."""
    import torch

    flag = torch.tensor([0 if failure is None else 1], dtype=torch.int32)
    dist.all_reduce(flag, op=dist.ReduceOp.MAX, group=group)
    if flag.item():
        _agree(dist, group, world_size, failure)


class _Shared:
    """A group's exchange through shared memory, from this rank's side: the
    steps, and every rank's segment of _SLOTS slots of stride bytes. This
    rank's own segment is made before the plan is agreed on, so that the
    agreement carries its key (offer) with the host's identity."""

    def __init__(self, steps, stride, segments, offer):
        self.steps, self.stride, self.segments, self.offer = steps, stride, segments, offer
        self.reader = self.copies = None

    @classmethod
    def make(cls, rank, world_size, decisions, raws):
        """None when there is nothing to share (one rank, no exchange, no
        host identity) or no segment could be made."""
        host = _segment.host_identity()
        if world_size < 2 or host is None:
            return None
        steps = _exchange_steps(rank, world_size, decisions, raws, _STAGE // _SLOTS)
        if not steps:
            return None
        stride = -(-(max(x.run_bytes() for x, _ in steps) + _SKEW) // 4096) * 4096
        try:
            own = _segment.Segment.create(_SLOTS * stride)
        except OSError:
            return None
        segments = [None] * world_size
        segments[rank] = own
        return cls(steps, stride, segments, (host, own.key))

    def join(self, offers):
        """Whether every rank offered a segment on this host, and every
        peer's is mapped here (made before any read: a mapping waits for
        the page faults of reads in progress, which are many)."""
        if any(o is None or o[0] != self.offer[0] for o in offers):
            return False
        if not _segment.attach_all(self.segments, [o[1] for o in offers]):
            return False
        # The exchange's threads too: a thread started while reads fault in
        # pages waits as long to map its stack.
        try:
            self.reader = _started(_SLOTS - 1)
            self.copies = _started(len(offers))
        except RuntimeError:  # no thread to be had: the group goes the other way
            return False
        return True

    def slot(self, rank, i):
        """Where step i's run of rank lies: a numpy uint8 view."""
        at = i % _SLOTS * self.stride + _SKEW
        return self.segments[rank].array()[at:at + self.stride - _SKEW]

    def close(self):
        """Every read and copy ended, then the segments closed."""
        for pool in (self.reader, self.copies):
            if pool is not None:
                pool.shutdown(wait=True)
        self.reader = self.copies = None
        _segment.close_all(self.segments)


def _started(n):
    """A pool of n threads, every one of them running before it returns."""
    import concurrent.futures
    import threading

    pool = concurrent.futures.ThreadPoolExecutor(max_workers=n)
    ready = threading.Barrier(n + 1)
    for _ in range(n):
        pool.submit(ready.wait)
    ready.wait()
    return pool


def _agree_shared(dist, group, rank, world_size, shared, joined):
    """Whether the group exchanges through shared memory: every rank joined
    and reserved its segment's pages (one all_reduce). Each segment's name
    is removed here, every peer having it mapped or none going to."""
    import torch

    own = shared.segments[rank]
    ok = joined
    if ok:
        try:
            own.reserve()
        except OSError:
            ok = False
    flag = torch.tensor([0 if ok else 1], dtype=torch.int32)
    try:
        dist.all_reduce(flag, op=dist.ReduceOp.MAX, group=group)
    finally:
        own.unlink()
    return not flag.item()


def _exchange_net(dist, group, world_size, model, steps, threads, direct):
    """Every exchange over the network, step after step, the next step's
    read running (the loader releases the GIL) while this one's parts move
    (all_to_all_single). Each step's read is agreed on before its parts
    move."""
    import concurrent.futures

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
            _agree_flag(dist, group, world_size, failure)
            x.send(dist, group, k, got)


def _exchange_shared(dist, group, rank, world_size, model, shared, threads, direct):
    """Every exchange through the ranks' segments, their slots used in
    turns: in a step each rank reads its run into a slot of its own
    segment, the step's reads are agreed on, and each rank copies its part
    of every rank's run straight into its result (one thread per rank
    copied from: numpy releases the GIL). Reads run up to _SLOTS - 1 steps
    ahead: step i + _SLOTS - 1 is read into the slot of step i - 1 once
    step i is agreed on, which every rank enters only after its copies of
    step i - 1. Returns the line of a failed last copy, or None. A read
    still running when it raises ends before shared closes."""
    steps, reader, copies = shared.steps, shared.reader, shared.copies

    def read(i):
        x, k = steps[i]
        try:
            x.read_into(model, k, shared.slot(rank, i), threads, direct)
            return None
        except Exception as e:  # agreed on before any rank copies it
            return _line(e)

    def copy(i):
        x, k = steps[i]
        done = [copies.submit(x.take, k, r, shared.slot(r, i)) for r in range(world_size)]
        failure = None
        for f in done:
            try:
                f.result()
            except Exception as e:  # agreed on with the next step, or by the caller
                failure = failure or _line(e)
        return failure

    ahead = [reader.submit(read, i) for i in range(min(_SLOTS - 1, len(steps)))]
    late = None
    for i in range(len(steps)):
        failure = ahead[i].result() or late
        _agree_flag(dist, group, world_size, failure)
        if i + _SLOTS - 1 < len(steps):
            ahead.append(reader.submit(read, i + _SLOTS - 1))
        late = copy(i)
    return late


def _load_group(dist, group, path, plan, direct, threads):
    """The group's load: the plan agreed on, with each rank's offer of shared
    memory; this rank's own reads in the background while the exchanges
    run (each step agreed on by itself); those reads agreed on; then the
    broadcasts of the replicated tensors."""
    import concurrent.futures

    rank = dist.get_rank(group)
    world_size = dist.get_world_size(group)
    failure, mine, model, shared, decisions = None, None, None, None, None
    try:
        model = _Sliced(path)
        decisions, owner, raws, items = _plan(model, rank, world_size, plan, True)
        digest = _digest(decisions, world_size)
        shared = _Shared.make(rank, world_size, decisions, raws)
        mine = (digest, shared.offer if shared is not None else None,
                _sameness.files(model, _segment.host_identity()))
    except Exception as e:  # every failure is agreed on below, whatever it is
        failure = _line(e)
    try:
        try:
            offers = _agree_plan(dist, group, world_size, failure, mine, plan, decisions, model)
        except Error:
            raise
        except Exception as e:  # a peer gone or stopped: gloo's error, or a timeout
            raise Error("st_reader: agreeing on the load with the ranks of the group failed: "
                        f"{_first_line(e)}") from None
        joined = shared is not None and shared.join(offers)
        if shared is not None and not all(offers):
            shared.close()  # some rank has none: no rank uses its own
            shared = None

        def own_reads():
            try:
                model.load(items, threads, direct)
                return None
            except Exception as e:
                return _line(e)

        try:
            with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
                reads = pool.submit(own_reads)
                late = None
                try:
                    if shared is not None and not _agree_shared(dist, group, rank, world_size,
                                                                shared, joined):
                        shared.close()
                        shared = None
                    if shared is not None:
                        late = _exchange_shared(dist, group, rank, world_size, model, shared,
                                                threads, direct)
                    else:
                        steps = _exchange_steps(rank, world_size, decisions, raws, _STAGE)
                        if steps:
                            _exchange_net(dist, group, world_size, model, steps, threads,
                                          direct)
                finally:
                    failure = reads.result()  # no read outlives the call
            _agree_flag(dist, group, world_size, failure or late)
            _broadcast(dist, group, rank, world_size, decisions, owner, raws)
        except Error:
            raise
        except Exception as e:  # a peer gone or stopped: gloo's error, or a timeout
            raise Error("st_reader: exchanging tensors between the ranks failed: "
                        f"{_first_line(e)}") from None
    finally:
        if shared is not None:
            shared.close()
        if model is not None:
            model.close()
    return _result(decisions, raws)
