"""The package's records with names: what the native module hands out for a
table entry (Entry; the module makes them, st_reader._native.Model.entries and
.info) and what the group load's plan decides for it (Decision). Both are
named tuples, so that code reads entry.nbytes and decision.dim, and code that
unpacks them as tuples still works."""

from typing import NamedTuple, Optional, Tuple


class Entry(NamedTuple):
    """One entry of a model's table."""

    name: str
    dtype: str  # the dtype text, as files write it
    shape: Tuple[int, ...]
    nbytes: int  # bytes its data_offsets hold
    span: int  # bytes its dtype and shape need; -1 when they cannot be counted in 64 bits


class Decision(NamedTuple):
    """How one rank of a group loads one tensor: replicated whole (dim None),
    or its block [start, stop) of dimension dim."""

    entry: Entry
    dim: Optional[int]
    start: int
    stop: int
