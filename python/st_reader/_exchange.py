"""The exchange of a group's split tensors read as blocks of dimension 0:
one tensor's steps (Exchange), and the two ways the parts move between the
ranks: through every rank's segment of shared memory (Shared, see
_segment) when they are all on one host, or with all_to_all_single.
"""

import math

from . import _agree, _plan, _segment

# An exchange through shared memory: each rank's segment holds SLOTS
# steps' runs of at most stage // SLOTS bytes each (stage: what the load
# stages at most in one step) (one index of
# dimension 0 when that is larger), and reads run up to SLOTS - 1 steps
# ahead of the copies out of them. Small steps, several at once: the
# steps' agreements are cheap there (an all_reduce) and a step waits for
# the slowest rank's read, whose time grows with its size.
SLOTS = 4
# Each run lies SKEW bytes past a page boundary of its slot, off the file's
# 4096-byte grid for a run that starts on it (as tensors of 4096-byte
# multiples do): the loader then reads it through its bounce buffer of 2 MiB
# pages and copies it, rather than straight into the segment's 4 KiB pages
# (the group's load in bench_sharded.py took 1.3x as long that way).
SKEW = 64


def empty_bytes(n):
    import torch

    return torch.empty(n, dtype=torch.uint8)


class Exchange:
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
        self.cols = [_plan.block(size, r, world_size) for r in range(world_size)]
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
        got = empty_bytes((hi - lo) * self.index_bytes)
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


def exchange_steps(rank, world_size, decisions, raws, stage):
    """[(exchange, step)] of every exchanged tensor, in table order, each
    step's runs of at most stage bytes."""
    steps = []
    for entry, dim, _, _ in decisions:
        if _plan.exchanged(entry, dim, world_size):
            x = Exchange(rank, world_size, entry, dim, raws[entry[0]], stage)
            steps += [(x, k) for k in range(x.steps)]
    return steps


class Shared:
    """A group's exchange through shared memory, from this rank's side: the
    steps, and every rank's segment of SLOTS slots of stride bytes. This
    rank's own segment is made before the plan is agreed on, so that the
    agreement carries its key (offer) with the host's identity."""

    def __init__(self, steps, stride, segments, offer, place):
        self.steps, self.stride, self.segments, self.offer = steps, stride, segments, offer
        self.place = place
        self.reader = self.copies = None

    @classmethod
    def make(cls, rank, world_size, decisions, raws, stage, host, place=(None, None)):
        """None when there is nothing to share (one rank, no exchange, no
        host identity) or no segment could be made. host: this host's
        identity; place: the segments' directory and name prefix (None:
        _segment's)."""
        if world_size < 2 or host is None:
            return None
        steps = exchange_steps(rank, world_size, decisions, raws, stage // SLOTS)
        if not steps:
            return None
        stride = -(-(max(x.run_bytes() for x, _ in steps) + SKEW) // 4096) * 4096
        try:
            own = _segment.Segment.create(SLOTS * stride, *place)
        except OSError:
            return None
        segments = [None] * world_size
        segments[rank] = own
        return cls(steps, stride, segments, (host, own.key), place)

    def join(self, offers):
        """Whether every rank offered a segment on this host, and every
        peer's is mapped here (made before any read: a mapping waits for
        the page faults of reads in progress, which are many)."""
        if any(o is None or o[0] != self.offer[0] for o in offers):
            return False
        if not _segment.attach_all(self.segments, [o[1] for o in offers], *self.place):
            return False
        # The exchange's threads too: a thread started while reads fault in
        # pages waits as long to map its stack.
        try:
            self.reader = started(SLOTS - 1)
            self.copies = started(len(offers))
        except RuntimeError:  # no thread to be had: the group goes the other way
            return False
        return True

    def slot(self, rank, i):
        """Where step i's run of rank lies: a numpy uint8 view."""
        at = i % SLOTS * self.stride + SKEW
        return self.segments[rank].array()[at:at + self.stride - SKEW]

    def close(self):
        """Every read and copy ended, then the segments closed."""
        for pool in (self.reader, self.copies):
            if pool is not None:
                pool.shutdown(wait=True)
        self.reader = self.copies = None
        _segment.close_all(self.segments)


def started(n):
    """A pool of n threads, every one of them running before it returns."""
    import concurrent.futures
    import threading

    pool = concurrent.futures.ThreadPoolExecutor(max_workers=n)
    ready = threading.Barrier(n + 1)
    for _ in range(n):
        pool.submit(ready.wait)
    ready.wait()
    return pool


def exchange_net(dist, group, world_size, model, steps, threads, direct):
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
            return None, _agree.line(e)

    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        ahead = pool.submit(read, 0)
        for i, (x, k) in enumerate(steps):
            got, failure = ahead.result()
            if i + 1 < len(steps) and failure is None:
                ahead = pool.submit(read, i + 1)
            _agree.agree_flag(dist, group, world_size, failure)
            x.send(dist, group, k, got)


def exchange_shared(dist, group, rank, world_size, model, shared, threads, direct):
    """Every exchange through the ranks' segments, their slots used in
    turns: in a step each rank reads its run into a slot of its own
    segment, the step's reads are agreed on, and each rank copies its part
    of every rank's run straight into its result (one thread per rank
    copied from: numpy releases the GIL). Reads run up to SLOTS - 1 steps
    ahead: step i + SLOTS - 1 is read into the slot of step i - 1 once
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
            return _agree.line(e)

    def copy(i):
        x, k = steps[i]
        done = [copies.submit(x.take, k, r, shared.slot(r, i)) for r in range(world_size)]
        failure = None
        for f in done:
            try:
                f.result()
            except Exception as e:  # agreed on with the next step, or by the caller
                failure = failure or _agree.line(e)
        return failure

    ahead = [reader.submit(read, i) for i in range(min(SLOTS - 1, len(steps)))]
    late = None
    for i in range(len(steps)):
        failure = ahead[i].result() or late
        _agree.agree_flag(dist, group, world_size, failure)
        if i + SLOTS - 1 < len(steps):
            ahead.append(reader.submit(read, i + SLOTS - 1))
        late = copy(i)
    return late
