"""The API side by side with the reference package: each call of one table
runs against `safetensors` and against st_reader on the same file, and both
must give the same: results of the same type and value, or exceptions of
the same type (the reference's SafetensorError is st_reader.Error here).
The few calls where st_reader deliberately does otherwise are a table of
their own, each checked on both sides as docs/python.md describes it."""

import os

import numpy as np
import pytest

import st_reader
from peers import require
from st_files import write_shard

torch = pytest.importorskip("torch")

# torch's own warning when the reference indexes a tensor with a key that is
# a list or a str.
pytestmark = pytest.mark.filterwarnings("ignore:Using a non-tuple sequence")


@pytest.fixture(scope="module")
def ref():
    """The reference package: its top level, numpy and torch modules."""
    top = require("safetensors")
    require("safetensors.torch")
    require("safetensors.numpy")
    return top


def ours():
    import st_reader.numpy  # noqa: F401  (attributes of the package once imported)
    import st_reader.torch  # noqa: F401
    return st_reader


A = np.arange(50, dtype="<f4").reshape(10, 5)
B = np.array([7, -8, 9], dtype="<i8")


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """name -> path: a file of several dtypes (names out of offset order),
    one without metadata, and one that is no safetensors file."""
    d = tmp_path_factory.mktemp("api")
    bf16 = np.arange(8, dtype="<u2") + 0x3F80
    directory = tmp_path_factory.mktemp("directory")
    write_shard(directory / "model-00001-of-00002.safetensors", [("a", "F32", [2], A[0, :2].tobytes())])
    write_shard(directory / "model-00002-of-00002.safetensors", [("x", "U8", [2], b"\1\2")])
    return {
        "directory": directory,
        "model": write_shard(d / "model.safetensors", [
            ("b", "I64", [3], B.tobytes()), ("a", "F32", [10, 5], A.tobytes()),
            ("s", "F32", [], np.float32(2.5).tobytes()), ("e", "U8", [0, 4], b""),
            ("h", "BF16", [4, 2], bf16.tobytes()), ("u", "U16", [3], np.uint16([1, 2, 65535]).tobytes())],
            metadata={"format": "pt", "k": "v"}),
        "plain": write_shard(d / "plain.safetensors", [("x", "U8", [2], b"\1\2")]),
        "junk": _write(d / "junk.safetensors", b"\xff" * 16),
    }


def _write(path, data):
    path.write_bytes(data)
    return path


def opened(m, files, framework="pt", name="model", **kw):
    return m.safe_open(str(files[name]), framework, **kw)


def slice_of(key, name="a", framework="pt"):
    def call(m, files):
        with opened(m, files, framework) as f:
            return f.get_slice(name)[key]
    return call


def with_open(fn, framework="pt", name="model"):
    def call(m, files):
        with opened(m, files, framework, name) as f:
            return fn(f)
    return call


def spec(m, dtype="float32"):
    data = A.reshape(-1)
    return m.TensorSpec(dtype=dtype, shape=[10, 5], data_ptr=data.ctypes.data, data_len=data.nbytes)


T = torch.arange(6, dtype=torch.float32).reshape(2, 3)

# (what, call(module, files)): the call must give the same on both sides.
SAME = [
    ("open keys", with_open(lambda f: f.keys())),
    ("open offset_keys", with_open(lambda f: f.offset_keys())),
    ("open metadata", with_open(lambda f: f.metadata())),
    ("open metadata absent", with_open(lambda f: f.metadata(), name="plain")),
    ("open np keys", with_open(lambda f: f.keys(), framework="np")),
    ("open numpy spelling", with_open(lambda f: f.keys(), framework="numpy")),
    ("open framework unknown", lambda m, files: opened(m, files, "nope")),
    ("open missing file", lambda m, files: m.safe_open("notafile", "pt")),
    ("open junk file", lambda m, files: opened(m, files, name="junk")),
    ("open backend pread", with_open(lambda f: f.keys())),
    ("open backend mmap", lambda m, files: opened(m, files, backend="mmap").get_tensor("a")),
    ("open backend unknown", lambda m, files: opened(m, files, backend="gds")),
    ("open device cpu", lambda m, files: opened(m, files, device="cpu").get_tensor("b")),
    ("handle keys", lambda m, files: m._safe_open_handle(open(files["model"], "rb"), "pt").keys()),
    ("handle of a path", lambda m, files: m._safe_open_handle(str(files["model"]), "pt")),
    ("get_tensor F32", with_open(lambda f: f.get_tensor("a"))),
    ("get_tensor scalar", with_open(lambda f: f.get_tensor("s"))),
    ("get_tensor empty", with_open(lambda f: f.get_tensor("e"))),
    ("get_tensor BF16", with_open(lambda f: f.get_tensor("h"))),
    ("get_tensor U16", with_open(lambda f: f.get_tensor("u"))),
    ("get_tensor np", with_open(lambda f: f.get_tensor("b"), framework="np")),
    ("get_tensor missing", with_open(lambda f: f.get_tensor("nope"))),
    ("get_tensors", with_open(lambda f: f.get_tensors())),
    ("slice get_shape", with_open(lambda f: f.get_slice("a").get_shape())),
    ("slice get_dtype", with_open(lambda f: f.get_slice("h").get_dtype())),
    ("slice missing", with_open(lambda f: f.get_slice("nope"))),
    ("slice [0]", slice_of(0)),
    ("slice [-1]", slice_of(-1)),
    ("slice [np.int64(2)]", slice_of(np.int64(2))),
    ("slice [2:5]", slice_of(slice(2, 5))),
    ("slice [-3:]", slice_of(slice(-3, None))),
    ("slice [::2]", slice_of(slice(None, None, 2))),
    ("slice [1:8:3]", slice_of(slice(1, 8, 3))),
    ("slice [4:4]", slice_of(slice(4, 4))),
    ("slice [...]", slice_of(Ellipsis)),
    ("slice [..., 1]", slice_of((Ellipsis, 1))),
    ("slice [0, 1:3]", slice_of((0, slice(1, 3)))),
    ("slice [:, -1]", slice_of((slice(None), -1))),
    ("slice [0, 0]", slice_of((0, 0))),
    ("slice [None]", slice_of(None)),
    ("slice [()]", slice_of(())),
    ("slice [[]]", slice_of([])),
    ("slice [[], 1]", slice_of(([], 1))),
    ("slice [:, []]", slice_of((slice(None), []))),
    ("slice np [1:3]", slice_of(slice(1, 3), framework="np")),
    ("slice BF16 [1:]", slice_of(slice(1, None), name="h")),
    ("slice scalar [...]", slice_of(Ellipsis, name="s")),
    ("slice [10]", slice_of(10)),
    ("slice [-11]", slice_of(-11)),
    ("get_tensor of an int", with_open(lambda f: f.get_tensor(3))),
    ("get_slice of an int", with_open(lambda f: f.get_slice(3))),
    ("open a path of an int", lambda m, files: m.safe_open(3, "pt")),
    ("open framework None", lambda m, files: opened(m, files, None)),
    ("slice ['x']", slice_of("x")),
    ("slice [1.0]", slice_of(1.0)),
    ("slice [0, 0, 0]", slice_of((0, 0, 0))),
    ("slice [::0]", slice_of(slice(None, None, 0))),
    ("slice [0.5:2]", slice_of(slice(0.5, 2))),
    ("slice [0:2:0.5]", slice_of(slice(0, 2, 0.5))),
    ("slice np ['x']", slice_of("x", framework="np")),
    ("slice np [1.0]", slice_of(1.0, framework="np")),
    ("slice np [0, 0, 0]", slice_of((0, 0, 0), framework="np")),
    ("slice np [::0]", slice_of(slice(None, None, 0), framework="np")),
    ("slice np [10]", slice_of(10, framework="np")),
    ("slice np [..., ...]", slice_of((Ellipsis, Ellipsis), framework="np")),
    ("torch save/load", lambda m, files: m.torch.load(m.torch.save({"t": T}, {"k": "v"}))),
    ("torch save_file/load_file", lambda m, files: _save_load(m.torch, {"t": T}, files)),
    ("torch load_file mmap", lambda m, files: m.torch.load_file(str(files["model"]), backend="mmap")),
    ("torch load_file missing", lambda m, files: m.torch.load_file("notafile")),
    ("torch load junk bytes", lambda m, files: m.torch.load(b"\xff" * 16)),
    ("torch save not a dict", lambda m, files: m.torch.save([T])),
    ("torch save not a tensor", lambda m, files: m.torch.save({"t": [1.0]})),
    ("torch save non-contiguous", lambda m, files: m.torch.save({"t": T.t()})),
    ("torch save shared", lambda m, files: m.torch.save({"a": T, "b": T})),
    ("torch save bad metadata", lambda m, files: m.torch.save({"t": T}, {"k": 1})),
    ("torch save_model non-contiguous", lambda m, files: _save_model(m, files)),
    ("torch _getdtype", lambda m, files: [m.torch._getdtype(t) for t in ("F32", "BF16", "U16", "F8_E4M3")]),
    ("torch _getdtype unknown", lambda m, files: m.torch._getdtype("F6_E2M3")),
    ("numpy _getdtype", lambda m, files: [np.dtype(m.numpy._getdtype(t)) for t in ("F32", "U16", "BOOL")]),
    ("numpy _getdtype BF16", lambda m, files: m.numpy._getdtype("BF16")),
    ("numpy save/load", lambda m, files: m.numpy.load(m.numpy.save({"a": A, "b": B}))),
    ("numpy save_file/load_file", lambda m, files: _save_load(m.numpy, {"a": A}, files)),
    ("numpy load_file", lambda m, files: m.numpy.load_file(str(files["model"]).replace("model", "plain"))),
    ("serialize TensorSpec", lambda m, files: m.serialize({"a": spec(m)}, {"k": "v"})),
    ("serialize_file TensorSpec", lambda m, files: _serialize_file(m, files)),
    ("serialize a dict", lambda m, files: m.serialize({"a": {"dtype": "F32", "shape": [1], "data": b"\0" * 4}})),
    ("serialize not a dict", lambda m, files: m.serialize([spec(m)])),
    ("serialize bad metadata", lambda m, files: m.serialize({"a": spec(m)}, {"k": 1})),
    ("TensorSpec fields", lambda m, files: [getattr(spec(m, "bfloat16"), k) for k in ("dtype", "shape", "data_len")]),
    ("TensorSpec dtype unknown", lambda m, files: spec(m, "F32")),
    ("TensorSpec negative size", lambda m, files: m.TensorSpec(dtype="uint8", shape=[-1], data_ptr=0, data_len=0)),
    ("TensorSpec missing field", lambda m, files: m.TensorSpec(dtype="uint8", shape=[1])),
    # In no fixed order from the reference, by name here.
    ("deserialize", lambda m, files: sorted(m.deserialize(files["model"].read_bytes()))),
    ("deserialize junk", lambda m, files: m.deserialize(b"\xff" * 16)),
]


def _save_load(module, tensors, files):
    path = os.path.join(os.path.dirname(files["model"]), f"saved-{module.__name__}.safetensors")
    module.save_file(tensors, path, metadata={"k": "v"})
    return module.load_file(path)


def _save_model(m, files):
    """save_model of a model with a non-contiguous weight, by default, read back."""
    model = torch.nn.Linear(3, 2)
    model.weight = torch.nn.Parameter(torch.arange(6, dtype=torch.float32).view(3, 2).t())
    model.bias = torch.nn.Parameter(torch.tensor([1.0, 2.0]))
    path = os.path.join(os.path.dirname(files["model"]), f"model-{m.__name__}.safetensors")
    m.torch.save_model(model, path)
    return m.torch.load_file(path)


def _serialize_file(m, files):
    path = os.path.join(os.path.dirname(files["model"]), f"serialized-{m.__name__}.safetensors")
    m.serialize_file({"a": spec(m)}, path)
    return open(path, "rb").read()


def outcome(call, m, files):
    try:
        return "value", call(m, files)
    except Exception as e:  # the exception is the outcome compared
        return "raised", e


def same_value(got, want, where):
    if isinstance(want, torch.Tensor):
        assert isinstance(got, torch.Tensor), where
        assert (got.dtype, got.shape) == (want.dtype, want.shape), where
        if want.numel():
            assert got.contiguous().reshape(-1).view(torch.uint8).tolist() == \
                want.contiguous().reshape(-1).view(torch.uint8).tolist(), where
    elif isinstance(want, np.ndarray):
        assert isinstance(got, np.ndarray), where
        assert (got.dtype, got.shape, got.tobytes()) == (want.dtype, want.shape, want.tobytes()), where
    elif isinstance(want, dict):
        # The reference's dicts of tensors come in no fixed order (it
        # differs from one call to the next): the names are compared.
        assert type(got) is dict and sorted(got) == sorted(want), where
        for k in want:
            same_value(got[k], want[k], f"{where}[{k!r}]")
    elif isinstance(want, (list, tuple)):
        assert type(got) is type(want) and len(got) == len(want), where
        for i, (g, w) in enumerate(zip(got, want)):
            same_value(g, w, f"{where}[{i}]")
    elif type(want).__name__ in ("safe_open", "_safe_open_handle"):
        assert type(got).__name__ == type(want).__name__, where
    elif isinstance(want, (torch.dtype, np.dtype)):
        assert got == want, where
    else:
        assert type(got) is type(want) and got == want, where


@pytest.mark.parametrize("what,call", SAME, ids=[s[0] for s in SAME])
def test_a_call_gives_what_the_reference_gives(ref, files, what, call):
    want_kind, want = outcome(call, ref, files)
    got_kind, got = outcome(call, ours(), files)
    assert got_kind == want_kind, f"{what}: the reference gave {want!r}, st_reader {got!r}"
    if want_kind == "raised":
        kind = st_reader.Error if isinstance(want, ref.SafetensorError) else type(want)
        assert isinstance(got, kind), f"{what}: the reference raised {want!r}, st_reader {got!r}"
        if isinstance(want, FileNotFoundError):
            # Code written for the reference may match its text.
            assert str(got) == str(want), what
    else:
        same_value(got, want, what)


# (what, call, the reference's outcome, st_reader's): the exception type
# raised, or a check of the value. What docs/python.md lists as done
# otherwise, and why.
def rows(value):
    return lambda t: isinstance(t, torch.Tensor) and t.shape[0] == value


DIFFERS = [
    # Bounds are refused, not clamped: a key past the tensor is a fault of the caller.
    ("slice [8:20]", slice_of(slice(8, 20)), rows(2), st_reader.Error),
    # Lists of indices would read rows one by one; st_reader reads one range.
    ("slice [[0, 1]]", slice_of([0, 1]), rows(2), st_reader.Error),
    # Two ... are ambiguous: refused, as numpy (and the reference for numpy) refuses them.
    ("slice [..., ...]", slice_of((Ellipsis, Ellipsis)), rows(10), st_reader.Error),
    # A negative step is taken as numpy takes it.
    ("slice [::-1]", slice_of(slice(None, None, -1)), ValueError, rows(10)),
    # A model directory opens as one model of every shard in it.
    ("open a directory", lambda m, files: m.safe_open(str(files["directory"]), "pt").keys(),
     Exception, lambda keys: keys == ["a", "x"]),
    # The types numpy lacks read as their raw bits, where the reference fails.
    ("get_tensor BF16 np", with_open(lambda f: f.get_tensor("h"), framework="np"), TypeError,
     lambda a: isinstance(a, np.ndarray) and a.shape == (4, 2) and a.dtype.itemsize == 2),
    # numpy's save refuses what is no dict as torch's does, where the
    # reference's fails on the missing .items().
    ("numpy save not a dict", lambda m, files: m.numpy.save([A]), AttributeError, ValueError),
    # The form TensorSpec(dtype text, shape, data) that st_reader had first stays for its callers.
    ("TensorSpec positional", lambda m, files: m.TensorSpec("U8", [1], b"\0"), TypeError,
     lambda s: (s.dtype, s.shape, s.data) == ("U8", [1], b"\0")),
]


@pytest.mark.parametrize("what,call,reference,st", DIFFERS, ids=[d[0] for d in DIFFERS])
def test_a_documented_difference_holds_on_both_sides(ref, files, what, call, reference, st):
    for m, want in ((ref, reference), (ours(), st)):
        kind, got = outcome(call, m, files)
        if isinstance(want, type):
            if want is st_reader.Error and m is ref:
                want = ref.SafetensorError
            assert kind == "raised" and isinstance(got, want), f"{what}: {m.__name__} gave {got!r}"
        else:
            assert kind == "value" and want(got), f"{what}: {m.__name__} gave {got!r}"


def _public(module):
    """The names a module offers, leaving out what it imported (modules,
    typing's names, other modules' classes and functions)."""
    import types
    import typing

    out = set()
    for name in dir(module):
        value = getattr(module, name)
        if name.startswith("_") or isinstance(value, types.ModuleType) or getattr(typing, name, None) is value:
            continue
        if getattr(value, "__module__", module.__name__).split(".")[0] not in ("safetensors", "st_reader", "builtins"):
            continue  # defaultdict, os.PathLike, ...
        out.add(name)
    return out


@pytest.mark.parametrize("module", ["safetensors", "safetensors.numpy", "safetensors.torch"])
def test_every_name_of_the_reference_modules_is_here(ref, module):
    import importlib

    theirs = importlib.import_module(module)
    mine = importlib.import_module(module.replace("safetensors", "st_reader"))
    names = _public(theirs) | {"_safe_open_handle"} & set(dir(theirs))
    missing = sorted(n for n in names if not hasattr(mine, n))
    assert not missing, f"{mine.__name__} lacks {missing}"
    assert _public(theirs), module  # the listing found the names it compares
