"""The group's agreements: each rank's status gathered before data moves,
every rank raising the first failing rank's line, and what the ranks
compare in the first of them (see _sameness). The order in which a load
makes them is in _sharded.
"""

from . import _plan, _sameness
from ._errors import os_failure
from ._native import Error
from ._text import escape


def line(e):
    """The one line an exception gives on this rank."""
    if isinstance(e, Error):
        return str(e)
    return f"st_reader: {type(e).__name__}: {e}"


def first_line(e):
    """The first line of what a collective raised (gloo's messages run over
    several), escaped as the package's lines are."""
    return escape((str(e).splitlines() or [type(e).__name__])[0])


def failed(r, line):
    """What every rank raises when rank r failed with line: FileNotFoundError
    or PermissionError (st_reader.Error too) for a path that rank could not
    open, as load_file raises them, else st_reader.Error."""
    text = f"rank {r}: {line}"
    failure = os_failure(line)
    return Error(text) if failure is None else type(failure)(text, failure.filename)


def gather(dist, group, world_size, obj):
    out = [None] * world_size
    dist.all_gather_object(out, obj, group=group)
    return out


def agree(dist, group, world_size, failure):
    """Every rank's status, gathered: when any rank failed, every rank
    raises the first failing rank's line."""
    for r, line in enumerate(gather(dist, group, world_size, failure)):
        if line is not None:
            raise failed(r, line)


def agree_plan(dist, group, world_size, failure, mine, plan, decisions, model):
    """The group's first agreement, before data moves: every rank's status,
    then that every rank works out the same plan from the same model (the
    digests) and reads the same bytes (see _sameness), one line naming the
    first rank, pattern, tensor or shard that differs. mine is this rank's
    (digest, offer of shared memory, description of its files). Returns
    every rank's offer (see _exchange.Shared)."""
    statuses = gather(dist, group, world_size, (failure, mine))
    for r, (line, _) in enumerate(statuses):
        if line is not None:
            raise failed(r, line)
    if len({m[0] for _, m in statuses}) != 1:
        told = gather(dist, group, world_size, _sameness.describe(_plan.plan_items(plan), decisions))
        raise Error(_sameness.plan_difference(told))
    if not _sameness.same_files([m[2] for _, m in statuses]):
        prints, failure = None, None
        try:
            prints = _sameness.fingerprints(model)
        except Exception as e:  # agreed on below, whatever it is
            failure = line(e)
        told = gather(dist, group, world_size, (failure, prints))
        for r, (line, _) in enumerate(told):
            if line is not None:
                raise failed(r, line)
        line = _sameness.content_difference([p for _, p in told])
        if line is not None:
            raise Error(line)
    return [m[1] for _, m in statuses]


def agree_flag(dist, group, world_size, failure):
    """Every rank's status agreed on by one all_reduce of a flag, the ranks'
    lines gathered (and the first failing rank's raised) only when one
    failed."""
    import torch

    flag = torch.tensor([0 if failure is None else 1], dtype=torch.int32)
    dist.all_reduce(flag, op=dist.ReduceOp.MAX, group=group)
    if flag.item():
        agree(dist, group, world_size, failure)


def agree_shared(dist, group, rank, world_size, shared, joined):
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
