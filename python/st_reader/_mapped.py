"""backend="mmap": tensors that are views of a private mapping of their
shard, paged in from the page cache only when touched, instead of arrays
filled by positional reads.

Each shard is mapped once per open, whole, copy-on-write (MAP_PRIVATE): a
tensor may be written, and the writes stay in this process, never reaching
the file. The mapping is of the descriptor the open checked, so the bytes
are those of the file whose header was read, even if its path has since
been renamed over. Each array holds the mapping alive; it is unmapped when
the last array viewing it goes, whatever became of the open model.

A mapped file that another process truncates below a tensor's bytes makes
the next touch of those bytes end the process with SIGBUS: the kernel has
no page to give. That is the price of mapping (the reference package's
mapping has it too); the pread default has no such failure."""

import mmap as _mmap

import numpy as _np

from ._native import Error
from ._text import escape as _escape


class Maps:
    """The mappings of one open model, by shard descriptor, made on first use."""

    def __init__(self, model):
        self._model = model
        self._maps = {}

    def _map(self, fd, name):
        found = self._maps.get(fd)
        if found is None:
            try:
                found = _mmap.mmap(fd, 0, access=_mmap.ACCESS_COPY)
            except (OSError, ValueError) as e:
                raise Error(f"st_reader: tensor '{_escape(name)}': cannot map its file: "
                            f"{_escape(str(e))}") from None
            self._maps[fd] = found
        return found

    def view(self, entry, raw, shape):
        """The tensor of entry (its checked byte count in entry[3]) as an
        array of numpy type raw and the given shape, viewing the mapping."""
        name, nbytes = entry[0], entry[3]
        fd, offset = self._model.data_location(name)
        mapped = self._map(fd, name)
        if offset + nbytes > len(mapped):
            # The open checked the range against the file; it has shrunk since.
            raise Error(f"st_reader: tensor '{_escape(name)}': the file ends at byte {len(mapped)}, "
                        f"before the tensor's data [{offset},{offset + nbytes}): truncated since it "
                        "was opened?")
        itemsize = _np.dtype(raw).itemsize
        return _np.frombuffer(mapped, dtype=raw, count=nbytes // itemsize, offset=offset).reshape(shape)

    def mappings(self):
        """The mappings made so far."""
        return list(self._maps.values())

    def close(self):
        # Arrays viewing a mapping keep it: only this record's hold goes.
        self._maps = {}
