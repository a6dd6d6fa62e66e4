"""The native writer: st_reader._native.serialize and serialize_file."""

import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import st_reader
from st_reader import _native


def file_bytes(header, padding, data):
    """A file as written by hand: its header text, the spaces after it, the data."""
    head = header + padding
    assert len(head) % 8 == 0, "the expected file itself is misaligned"
    return struct.pack("<Q", len(head)) + head + data


LAYOUTS = [
    ("nothing", [], None, b"{}", b"      ", b""),
    ("empty_metadata", [], {}, b'{"__metadata__":{}}', b"     ", b""),
    (
        "order",
        [
            ("u8", "U8", (2,), b"uu"),
            ("f32b", "F32", (1,), b"bbbb"),
            ("bo", "BOOL", (1,), b"o"),
            ("f32a", "F32", (1,), b"aaaa"),
            ("i64", "I64", (1,), b"llllllll"),
            ("f4", "F4", (2,), b"4"),
        ],
        None,
        b'{"i64":{"dtype":"I64","shape":[1],"data_offsets":[0,8]},'
        b'"f32a":{"dtype":"F32","shape":[1],"data_offsets":[8,12]},'
        b'"f32b":{"dtype":"F32","shape":[1],"data_offsets":[12,16]},'
        b'"u8":{"dtype":"U8","shape":[2],"data_offsets":[16,18]},'
        b'"f4":{"dtype":"F4","shape":[2],"data_offsets":[18,19]},'
        b'"bo":{"dtype":"BOOL","shape":[1],"data_offsets":[19,20]}}',
        b"      ",
        b"llllllll" b"aaaa" b"bbbb" b"uu" b"4" b"o",
    ),
    (
        "metadata_and_escapes",
        [("a\"\n\u20ac", "U8", (), b"x")],
        {"z": "1", "format": "pt\t\x01"},
        b'{"__metadata__":{"format":"pt\\t\\u0001","z":"1"},'
        b'"a\\"\\n\xe2\x82\xac":{"dtype":"U8","shape":[],"data_offsets":[0,1]}}',
        b"      ",
        b"x",
    ),
]


@pytest.mark.parametrize("label,entries,metadata,header,padding,data", LAYOUTS,
                         ids=[c[0] for c in LAYOUTS])
def test_layout_is_the_hand_written_file(tmp_path, label, entries, metadata, header, padding, data):
    want = file_bytes(header, padding, data)
    assert _native.serialize(entries, metadata) == want
    assert _native.serialize(list(reversed(entries)), metadata) == want
    path = tmp_path / "m.safetensors"
    _native.serialize_file(entries, metadata, str(path))
    assert path.read_bytes() == want
    assert os.listdir(tmp_path) == ["m.safetensors"]


def test_numpy_arrays_read_back(tmp_path):
    want = {
        "w": np.arange(12, dtype=np.float32).reshape(3, 4),
        "b": np.array([True, False]),
        "i": np.arange(5, dtype=np.int64),
    }
    entries = [(k, {"float32": "F32", "bool": "BOOL", "int64": "I64"}[v.dtype.name], v.shape, v)
               for k, v in want.items()]
    path = tmp_path / "m.safetensors"
    _native.serialize_file(entries, {"format": "np"}, path, threads=2, direct=True)
    with st_reader.safe_open(str(path), "np") as f:
        assert f.metadata() == {"format": "np"}
        for k, v in want.items():
            np.testing.assert_array_equal(f.get_tensor(k), v)


REFUSALS = [
    ("duplicate", [("w", "U8", (1,), b"a"), ("w", "U8", (1,), b"b")], None,
     "st_write: two tensors are named 'w'"),
    ("bytes", [("w", "F32", (2,), b"abc")], None,
     "st_write: tensor 'w' has 3 bytes where its shape and F32 need 8"),
    ("sub_byte", [("w", "F4", (3,), b"ab")], None,
     "st_write: tensor 'w': 3 elements of F4 are 12 bits, no whole number of bytes"),
    ("overflow", [("w", "U8", (2**62, 4), b"")], None,
     "st_write: tensor 'w': the element count of its shape overflows 64 bits"),
    ("dimension_too_big", [("w", "U8", (2**64,), b"")], None,
     "st_write: tensor 'w' has a dimension that does not fit 64 bits"),
    ("dtype", [("w", "F128", (1,), b"a")], None, "st_write: tensor 'w' has the unknown dtype 'F128'"),
    ("surrogate", [("w\udcff", "U8", (1,), b"a")], None,
     "st_write: tensor name 'w\\xED\\xB3\\xBF' is not valid UTF-8"),
    ("nul_in_name", [("a\0b", "U8", (1,), b"a")], None,
     "st_write: tensor name 'a\\x00b' holds a NUL, which readers cut it at"),
    ("metadata_value", [], {"k": 1}, "st_write: metadata must map str to str, not str to int"),
    ("metadata_type", [], [("k", "v")], "st_write: metadata must be None or a dict of str to str"),
    ("bool_dimension", [("w", "U8", (True, 2), b"ab")], None,
     "st_write: the shape of tensor 'w' must be a tuple of int"),
    ("not_a_tuple", [["w", "U8", (1,), b"a"]], None,
     "st_write: each entry must be a tuple (name, dtype, shape, data)"),
    ("not_contiguous", [("w", "U8", (2,), np.arange(4, dtype=np.uint8)[::2])], None,
     "st_write: the data of tensor 'w' is not a C-contiguous buffer"),
]


@pytest.mark.parametrize("label,entries,metadata,line", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refusals(tmp_path, label, entries, metadata, line):
    with pytest.raises(st_reader.Error) as e:
        _native.serialize(entries, metadata)
    assert str(e.value) == line
    with pytest.raises(st_reader.Error) as e:
        _native.serialize_file(entries, metadata, str(tmp_path / "m.safetensors"))
    assert str(e.value) == line
    assert os.listdir(tmp_path) == []


def test_header_over_the_limit_is_refused():
    value = "v" * (100_000_000 - len('{"__metadata__":{"k":""}}') + 1)
    with pytest.raises(st_reader.Error, match="^st_write: the header would be 100000008 bytes"):
        _native.serialize([], {"k": value})


# The child saves two large versions of one file in turn, for ever, after
# printing a line once the first is in place; it is killed mid-write.
KILLED_CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    from st_reader import _native
    path, mib = sys.argv[1], int(sys.argv[2])
    versions = [np.full(mib << 20, v, dtype=np.uint8) for v in (1, 2)]
    k = 0
    while True:
        _native.serialize_file([("w", "U8", versions[k % 2].shape, versions[k % 2])], None, path)
        if k == 0:
            print("saved", flush=True)
        k += 1
""")


def test_a_killed_writer_leaves_a_whole_file_and_nothing_else(tmp_path):
    path = tmp_path / "m.safetensors"
    old = b"old bytes"
    path.write_bytes(old)
    mib = 64
    child = subprocess.Popen([sys.executable, "-c", KILLED_CHILD, str(path), str(mib)],
                             stdout=subprocess.PIPE, env=dict(os.environ))
    try:
        assert child.stdout.readline() == b"saved\n"
        # Long enough for the next save to be well under way.
        threading.Event().wait(0.05)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
    assert child.returncode == -signal.SIGKILL
    assert os.listdir(tmp_path) == ["m.safetensors"]
    whole = [_native.serialize([("w", "U8", (mib << 20,), np.full(mib << 20, v, dtype=np.uint8))], None)
             for v in (1, 2)]
    assert path.read_bytes() in whole


# Run in a mount namespace of its own, over a 1 MiB tmpfs: a save that does
# not fit fails with the system's line, leaves the old file and nothing else.
FULL_DISK_CHILD = textwrap.dedent("""
    import json, os, subprocess, sys
    from st_reader import _native, Error
    d = sys.argv[1]
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", d], check=True)
    path = os.path.join(d, "m.safetensors")
    _native.serialize_file([("w", "U8", (3,), b"old")], None, path)
    old = open(path, "rb").read()
    result = {}
    try:
        _native.serialize_file([("w", "U8", (2 << 20,), bytes(2 << 20))], None, path)
    except Error as e:
        result["error"] = str(e)
    result["intact"] = open(path, "rb").read() == old
    result["entries"] = sorted(os.listdir(d))
    print(json.dumps(result))
""")


def test_a_full_disk_leaves_the_old_file(tmp_path):
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("no unshare(1) to mount a small tmpfs")
    d = tmp_path / "small"
    d.mkdir()
    prefix = [unshare, "-m"] if os.geteuid() == 0 else [unshare, "-rm"]
    probe = subprocess.run(prefix + ["true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no mount namespace for this user: " + probe.stderr.decode().strip())
    out = subprocess.run(prefix + [sys.executable, "-c", FULL_DISK_CHILD, str(d)],
                         capture_output=True, env=dict(os.environ), check=True)
    result = json.loads(out.stdout)
    path = d / "m.safetensors"
    assert result == {"error": f"st_write: {path}: No space left on device", "intact": True,
                      "entries": ["m.safetensors"]}


def test_threads_save_at_once(tmp_path):
    arrays = [np.full(3 << 20, k, dtype=np.uint8) for k in range(6)]
    failures = []

    def saver(k):
        try:
            for r in range(3):
                path = tmp_path / f"m{k}.safetensors"
                _native.serialize_file([("w", "U8", arrays[k].shape, arrays[k])], {"r": str(r)},
                                       str(path), threads=2)
                want = _native.serialize([("w", "U8", arrays[k].shape, arrays[k])], {"r": str(r)})
                if path.read_bytes() != want:
                    failures.append(k)
        except Exception as e:  # any failure in a thread fails the test
            failures.append(repr(e))

    threads = [threading.Thread(target=saver, args=(k,)) for k in range(len(arrays))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert sorted(os.listdir(tmp_path)) == [f"m{k}.safetensors" for k in range(len(arrays))]
