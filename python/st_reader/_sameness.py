"""What the ranks of a group compare before any data moves, beyond the
digest of their plans' outcome (entries and dimensions): that they read the
same bytes, and, when they do not agree, which rank, pattern, tensor or
shard differs.

The bytes: each rank describes the shard files its model has open (device,
inode, size, modification and status-change times of each, with its host's
identity). Ranks on one host that have the very same files open read the
same bytes, and nothing more is read. Otherwise (other hosts, or copies of
the files) every rank reads SAMPLES blocks of BLOCK bytes of each shard,
spread evenly from its first byte to its last (the whole file when it is
shorter), and the ranks compare a SHA-256 of each shard's size and those
blocks: two checkpoints of one architecture (the same header, other
weights) differ there. Bytes outside the sampled blocks are not compared.
"""

import hashlib
import os

from ._native import Error
from ._text import escape as _escape

SAMPLES = 8
BLOCK = 4096

_DIFFER = "st_reader: the ranks of the group see different models or plans"


def files(model, host):
    """This rank's description of the files its model has open: the host's
    identity (None: no host to tell by) and each shard's identity."""
    out = []
    for _, fd in model.shards():
        st = os.fstat(fd)
        out.append((st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns))
    return host, out


def same_files(described):
    """Whether every rank has the very same files open on one host."""
    return described[0][0] is not None and all(d == described[0] for d in described)


def fingerprints(model):
    """[(path, hex digest)] of each shard: its size and SAMPLES blocks of
    BLOCK bytes spread over it, read through the model's own descriptors."""
    out = []
    for path, fd in model.shards():
        size = os.fstat(fd).st_size
        h = hashlib.sha256(repr(size).encode())
        if size <= SAMPLES * BLOCK:
            offsets = [0] if size else []
            lengths = [size]
        else:
            last = size - BLOCK
            offsets = [last * k // (SAMPLES - 1) for k in range(SAMPLES)]
            lengths = [BLOCK] * SAMPLES
        for off, n in zip(offsets, lengths):
            got = os.pread(fd, n, off)
            if len(got) != n:
                raise Error(f"{path}: short read at EOF (off {off}, {len(got)}/{n} bytes) "
                            "\u2014 truncated file?")
            h.update(got)
        out.append((path, h.hexdigest()))
    return out


def content_difference(prints):
    """The line that names the first rank whose shards' fingerprints differ
    from rank 0's, or None when they all agree."""
    base = prints[0]
    for r, mine in enumerate(prints[1:], 1):
        if len(mine) != len(base):
            return f"{_DIFFER}: rank {r} has {len(mine)} shards open, rank 0 has {len(base)}"
        for (path, digest), (path0, digest0) in zip(mine, base):
            if digest != digest0:
                return (f"{_DIFFER}: rank {r}'s shard '{_escape(path)}' holds other bytes "
                        f"than rank 0's '{_escape(path0)}' (in the blocks sampled)")
    return None


def describe(plan_items, decisions):
    """What a rank tells the others when the digests disagree: its plan and
    (name, dtype, shape, dim) of each decided tensor, in table order."""
    return ([(p, d) for p, d in plan_items],
            [(e[0], e[1], list(e[2]), d) for e, d, _, _ in decisions])


def _split(dim):
    return "replicated" if dim is None else f"split on dimension {dim}"


def plan_difference(described):
    """The line that names the first rank whose plan or model differs from
    rank 0's, and where."""
    plan0, tensors0 = described[0]
    for r, (plan, tensors) in enumerate(described[1:], 1):
        if plan != plan0:
            for k, (mine, theirs) in enumerate(zip(plan, plan0)):
                if mine != theirs:
                    return (f"{_DIFFER}: rank {r}'s plan gives pattern {k} as "
                            f"'{_escape(mine[0])}': {mine[1]}, rank 0's as "
                            f"'{_escape(theirs[0])}': {theirs[1]}")
            return f"{_DIFFER}: rank {r}'s plan has {len(plan)} patterns, rank 0's {len(plan0)}"
        if tensors == tensors0:
            continue
        mine = {t[0]: t for t in tensors}
        theirs = {t[0]: t for t in tensors0}
        for name in [t[0] for t in tensors0] + [t[0] for t in tensors]:
            a, b = mine.get(name), theirs.get(name)
            if a == b:
                continue
            if a is None:
                return f"{_DIFFER}: rank {r} has no tensor '{_escape(name)}', rank 0 has"
            if b is None:
                return f"{_DIFFER}: rank {r} has tensor '{_escape(name)}', rank 0 has not"
            return (f"{_DIFFER}: rank {r}'s tensor '{_escape(name)}' is {a[1]} {a[2]}, "
                    f"{_split(a[3])}; rank 0's is {b[1]} {b[2]}, {_split(b[3])}")
        return f"{_DIFFER}: rank {r}'s tensors come in another order than rank 0's"
    return _DIFFER
