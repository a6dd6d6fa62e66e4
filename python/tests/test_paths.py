"""Paths as every entry point takes them: a NUL refused, failures of the
system raised as their OSError class, links written through, and failed
reads that name their file."""

import errno
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import st_reader
import st_reader.numpy
from st_files import write_shard

try:  # the torch entry points, where this interpreter has torch
    import st_reader.torch as st_torch
except ImportError:
    st_torch = None


def exact(line):
    return "^" + re.escape(line) + "$"


def entry_points(path):
    """Every call that takes a path, with path."""
    calls = [
        lambda: st_reader.load_file(path),
        lambda: st_reader.safe_open(path, "np"),
        lambda: st_reader.check(path),
        lambda: st_reader.numpy.load_file(path),
        lambda: st_reader.serialize_file({}, path),
        lambda: st_reader.numpy.save_file({}, path),
    ]
    if st_torch is not None:
        calls += [lambda: st_torch.load_file(path),
                  lambda: st_torch.load_sharded(path, {}, rank=0, world_size=1)]
    return calls


@pytest.mark.parametrize("kind", [str, os.fsencode])
def test_a_path_holding_a_nul_is_refused_as_open_refuses_it(tmp_path, kind):
    # Cut at its NUL, the path would name the decoy beside it.
    write_shard(tmp_path / "out", [("decoy", "U8", [1], b"\1")])
    path = kind(str(tmp_path / "out") + "\0x")
    for call in entry_points(path):
        with pytest.raises(ValueError, match=exact("embedded null byte")) as e:
            call()
        assert isinstance(e.value, st_reader.Error)
    assert os.listdir(tmp_path) == ["out"]


# Run as a user the files' modes stop (root passes every mode check): the
# child drops to nobody when it runs as root.
_AS_NOBODY = """
import os, sys
import st_reader, st_reader.numpy  # before: the interpreter's own files may be root's alone
if os.getuid() == 0:
    os.setgid(65534)
    os.setuid(65534)
calls = {"load": lambda p: st_reader.load_file(p), "open": lambda p: st_reader.safe_open(p, "np"),
         "save": lambda p: st_reader.numpy.save_file({}, p)}
try:
    calls[sys.argv[1]](sys.argv[2])
except PermissionError as e:
    print(isinstance(e, st_reader.Error), e.errno, e.filename)
    print(e)
"""


@pytest.mark.parametrize("call, name", [("load", "m.safetensors"), ("open", "m.safetensors"),
                                        ("save", "locked/new.safetensors")])
def test_a_permission_failure_is_a_permission_error(tmp_path, call, name):
    tmp_path.chmod(0o755)
    write_shard(tmp_path / "m.safetensors", [("w", "U8", [1], b"\1")]).chmod(0)
    (tmp_path / "locked").mkdir(mode=0o555)
    path = tmp_path / name
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", _AS_NOBODY, call, str(path)], env=env, cwd="/",
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    prefix = "st_write: " if call == "save" else ""
    assert out.stdout.splitlines() == [f"True {errno.EACCES} {path}",
                                       f"{prefix}{path}: Permission denied"]


def test_saving_to_a_link_writes_its_target_and_keeps_the_link(tmp_path):
    store = tmp_path / "store"
    store.mkdir()
    (store / "blob").write_bytes(b"old")
    model = tmp_path / "model"
    model.mkdir()
    (model / "m.safetensors").symlink_to("../store/blob")
    (model / "new.safetensors").symlink_to("../store/fresh")  # dangling: creates its target
    for name in ("m.safetensors", "new.safetensors"):
        st_reader.numpy.save_file({"w": np.arange(3, dtype=np.uint8)}, model / name)
        assert (model / name).is_symlink()
        assert st_reader.load_file(model / name)["w"].tolist() == [0, 1, 2]
    assert sorted(os.listdir(store)) == ["blob", "fresh"]
    assert sorted(os.listdir(model)) == ["m.safetensors", "new.safetensors"]


def test_a_name_too_long_is_refused_before_writing(tmp_path):
    path = tmp_path / ("n" * 256)
    with pytest.raises(st_reader.Error, match=exact(f"st_write: {path}: File name too long")):
        st_reader.numpy.save_file({"w": np.zeros(1 << 20, np.uint8)}, path)
    assert os.listdir(tmp_path) == []


def test_a_shard_too_short_in_a_directory_is_named(tmp_path):
    write_shard(tmp_path / "a.safetensors", [("w", "U8", [1], b"\1")])
    (tmp_path / "b.safetensors").write_bytes(b"abc")
    line = (f"{tmp_path}/b.safetensors: pread hlen: short read at EOF (off 0, 3/8 bytes) "
            "\u2014 truncated file?")
    for call in (lambda: st_reader.load_file(tmp_path), lambda: st_reader.safe_open(tmp_path, "np")):
        with pytest.raises(st_reader.Error, match=exact(line)):
            call()


def test_a_file_cut_after_opening_names_the_file_and_the_tensor(tmp_path):
    path = write_shard(tmp_path / "m.safetensors",
                       [("a", "U8", [16], bytes(16)), ("b", "U8", [64], bytes(64))])
    size = path.stat().st_size
    line = (f"{path}: tensor 'b': pread raw: short read at EOF (off {size - 64}, 32/64 bytes) "
            "\u2014 truncated file?")
    # load_file's bulk load is the native model's load_all.
    model = st_reader._native.Model(str(path), True, False)
    with st_reader.safe_open(path, "np") as f:
        os.truncate(path, size - 32)
        for call in (lambda: f.get_tensor("b"), f.get_tensors,
                     lambda: model.load_all(lambda text: ("uint8", False), 0, False, None)):
            with pytest.raises(st_reader.Error, match=exact(line)):
                call()
        assert f.get_tensor("a").tolist() == [0] * 16
    model.close()
