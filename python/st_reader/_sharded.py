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
exchanges: through shared memory, its segment of _exchange.SLOTS slots
of at most _STAGE // _exchange.SLOTS bytes each (one index of dimension 0
when that is larger, plus a page), shared with the other ranks, which map it but hold no copy;
over the network, three buffers of at most _STAGE bytes each (one index of
dimension 0 when that is larger): the rows read for this step and the next,
and the parts it sends (the parts it receives go straight into its result).
Plus the loader's read buffers (direct mode: one piece, 8 MiB, per thread).
"""

from typing import NamedTuple

from . import _agree, _args, _exchange, _native, _plan, _sameness, _segment
from ._dtypes import array_dtype as _array_dtype, torch_type as _torch_type
from ._exchange import empty_bytes as _empty_bytes
from ._errors import os_failure as _os_failure
from ._native import Error, Sliced as _Sliced

# Most bytes of small replicated tensors packed into one broadcast; larger
# ones are broadcast alone, in their own memory. Also the bytes of one step
# of an exchange (below).
_STAGE = 16 << 20


class _Seams(NamedTuple):
    """What a load takes from outside that a test gives in its place: the
    staging bytes (small ones make every exchange and broadcast take many
    steps), how a model is opened, where segments are made and named (None:
    _segment's), and how the host is told (None: _segment.host_identity)."""
    stage: int = _STAGE
    open_model: object = _Sliced
    segment_dir: object = None
    segment_prefix: object = None
    host_identity: object = None


def torch_dtype(text):
    """The torch type a tensor of that dtype text is returned in (the one
    st_reader.torch gives it), or None for the packed types (returned as
    their bytes)."""
    import torch

    if _array_dtype(text)[1]:
        return None
    return _torch_type(torch, text)[0]


def _check_count(value, what):
    if isinstance(value, bool) or not isinstance(value, int):
        raise Error(f"st_reader: {what} must be an integer, not {type(value).__name__}")
    return value


def load_sharded(filename, plan, group=None, *, rank=None, world_size=None, direct=False,
                 threads=0):
    """This rank's tensors, name -> torch tensor: the blocks the plan gives it
    and every other tensor whole (see the module's text).

    filename: a model directory or one file, the same on every rank.
    plan: glob pattern -> the dimension its tensors are split along
    (negative from the end) or None (whole on every rank); the first
    pattern that matches a name decides, a name none matches is whole.
    group: the torch.distributed group that reads the model once together
    (None: the default group where torch.distributed is initialised and rank
    is not given). rank, world_size: this rank and the group's size, for a
    rank that reads alone without a group. direct: read through O_DIRECT.
    threads: readers (0: one per core)."""
    return _load(filename, plan, group, rank, world_size, direct, threads, _Seams())


def _load(filename, plan, group, rank, world_size, direct, threads, seams):
    path = _args.path(filename)
    _native.check_threads(threads)  # the binding's one rule, before any collective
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
        return _load_group(dist, group, path, plan, bool(direct), threads, seams)
    if world_size is None:
        raise Error("st_reader: load_sharded needs world_size with rank")
    _check_count(rank, "rank")
    _check_count(world_size, "world_size")
    if world_size < 1 or not 0 <= rank < world_size:
        raise Error(f"st_reader: rank {rank} is not a rank of a group of {world_size}")
    try:
        model = seams.open_model(path)
    except Error as e:
        failure = _os_failure(str(e))
        if failure is not None:
            raise failure from None
        raise
    try:
        decisions, _, raws, items = _allocate(model, rank, world_size, plan, False)
        model.load(items, threads, bool(direct))
    finally:
        model.close()
    return _result(decisions, raws)



def _typed(raw, entry, shape):
    """The uint8 tensor raw as the tensor it holds."""
    target = torch_dtype(entry[1])
    if target is None:
        return raw
    return raw.view(target).reshape(shape)


def _allocate(model, rank, world_size, plan, group_mode):
    """This rank's part: the decisions, who reads each replicated tensor,
    {name: uint8 tensor} allocated for everything it returns, and the items
    of its one load (what it reads straight into those tensors: not the
    replicated ones another rank reads, nor exchanged ones)."""
    decisions = _plan.decide(model.entries(), plan, rank, world_size)
    owner = _plan.owners(decisions, world_size) if group_mode else None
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
            if not (group_mode and _plan.exchanged(entry, dim, world_size)):
                items.append((name, dim, start, stop, raws[name].numpy()))
    return decisions, owner, raws, items


def _result(decisions, raws):
    shapes = _plan.shapes(decisions)
    return {entry[0]: _typed(raws[entry[0]], entry, shapes[entry[0]])
            for entry, _, _, _ in decisions}


def _global_rank(dist, group, rank):
    """broadcast's src is a rank of the default group."""
    if group is None or group is dist.group.WORLD:
        return rank
    get = getattr(dist, "get_global_rank", None)
    if get is None:
        from torch.distributed import distributed_c10d

        get = distributed_c10d._get_global_rank
    return get(group, rank)


def _broadcast(dist, group, rank, world_size, decisions, owner, raws, stage):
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
            if e[3] >= stage // 4:
                dist.broadcast(raws[e[0]], src=src_global, group=group)
                continue
            if batch_bytes + e[3] > stage:
                flush()
                batch_bytes = 0
            batch.append(e)
            batch_bytes += e[3]
        flush()


def _load_group(dist, group, path, plan, direct, threads, seams):
    """The group's load. Its collectives, which every rank makes in this
    order (a rank that failed still makes each one up to the agreement that
    tells the others, and every rank raises there):

    1. all_gather_object of each rank's status, plan digest, offer of shared
       memory and files (_agree.agree_plan); when the digests differ, one
       more of each rank's plan and table, and every rank raises; when the
       files are not the very same ones, one more of each rank's sampled
       fingerprints (_sameness).
    2. all_reduce: every rank joined the shared memory (_agree.agree_shared),
       only when every rank offered a segment.
    3. For each step of an exchange: all_reduce of the step's read status
       (_agree.agree_flag, with an all_gather_object of the lines when one
       failed), then all_to_all_single over the network, or the copies out
       of the segments.
    4. all_reduce of the status of this rank's own reads (which ran during
       3) and of the last copy.
    5. broadcast of each replicated tensor, or batch of small ones, from the
       rank that read it (_broadcast)."""
    import concurrent.futures

    rank = dist.get_rank(group)
    world_size = dist.get_world_size(group)
    failure, mine, model, shared, decisions = None, None, None, None, None
    place = (seams.segment_dir, seams.segment_prefix)
    try:
        model = seams.open_model(path)
        decisions, owner, raws, items = _allocate(model, rank, world_size, plan, True)
        digest = _plan.digest(decisions, world_size)
        host = (seams.host_identity or _segment.host_identity)()
        shared = _exchange.Shared.make(rank, world_size, decisions, raws, seams.stage, host,
                                       place)
        mine = (digest, shared.offer if shared is not None else None,
                _sameness.files(model, host))
    except Exception as e:  # every failure is agreed on below, whatever it is
        failure = _agree.line(e)
    try:
        try:
            offers = _agree.agree_plan(dist, group, world_size, failure, mine, plan, decisions,
                                       model)
        except Error:
            raise
        except Exception as e:  # a peer gone or stopped: gloo's error, or a timeout
            raise Error("st_reader: agreeing on the load with the ranks of the group failed: "
                        f"{_agree.first_line(e)}") from None
        joined = shared is not None and shared.join(offers)
        if shared is not None and not all(offers):
            shared.close()  # some rank has none: no rank uses its own
            shared = None

        def own_reads():
            try:
                model.load(items, threads, direct)
                return None
            except Exception as e:
                return _agree.line(e)

        try:
            with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
                reads = pool.submit(own_reads)
                late = None
                try:
                    if shared is not None and not _agree.agree_shared(dist, group, rank,
                                                                      world_size, shared, joined):
                        shared.close()
                        shared = None
                    if shared is not None:
                        late = _exchange.exchange_shared(dist, group, rank, world_size, model,
                                                         shared, threads, direct)
                    else:
                        steps = _exchange.exchange_steps(rank, world_size, decisions, raws,
                                                         seams.stage)
                        if steps:
                            _exchange.exchange_net(dist, group, world_size, model, steps,
                                                   threads, direct)
                finally:
                    failure = reads.result()  # no read outlives the call
            _agree.agree_flag(dist, group, world_size, failure or late)
            _broadcast(dist, group, rank, world_size, decisions, owner, raws, seams.stage)
        except Error:
            raise
        except Exception as e:  # a peer gone or stopped: gloo's error, or a timeout
            raise Error("st_reader: exchanging tensors between the ranks failed: "
                        f"{_agree.first_line(e)}") from None
    finally:
        if shared is not None:
            shared.close()
        if model is not None:
            model.close()
    return _result(decisions, raws)
