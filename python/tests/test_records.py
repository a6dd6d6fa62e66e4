"""Records that cross the boundary carry names: a table entry read by field,
the plan's decisions likewise, and dtype rows; each is still the tuple it
was, so that code unpacking them goes on working."""

from st_reader import _native, _plan
from st_reader._records import Decision, Entry
from st_files import write_shard


def test_entries_and_decisions_are_named(tmp_path):
    path = write_shard(tmp_path / "m.safetensors", [("w", "F32", [2, 3], bytes(24))])
    model = _native.Model(str(path), all_dtypes=True, strict=False)
    try:
        entry = model.info("w")
        assert isinstance(entry, Entry) and model.entries() == [entry]
        assert (entry.name, entry.dtype, entry.shape, entry.nbytes, entry.span) == \
            ("w", "F32", (2, 3), 24, 24)
        assert tuple(entry) == ("w", "F32", (2, 3), 24, 24)
    finally:
        model.close()
    (d,) = _plan.decide([tuple(entry)], {"w": 1}, 1, 2)
    assert isinstance(d, Decision) and isinstance(d.entry, Entry)
    assert (d.dim, d.start, d.stop) == (1, 2, 3)


def test_dtype_rows_are_named():
    rows = {row.text: row for row in _native.dtypes()}
    assert (rows["BF16"].bits, rows["BF16"].itemsize) == (16, 2)
    assert (rows["F4"].bits, rows["F4"].itemsize) == (4, 0)
    assert tuple(rows["U8"]) == ("U8", 8, 1)
