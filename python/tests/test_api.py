"""The top level as code written against the format's reference package
uses it: names, types, frameworks, errors, file objects."""

import io
import os
import pathlib
import pickle
import re

import numpy as np
import pytest

import st_reader
from st_files import shard_bytes, write_model, write_shard

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_names_the_package_exposes():
    assert st_reader.SafetensorError is st_reader.Error
    version = re.search(r"project\(st_reader VERSION ([0-9.]+)",
                        (ROOT / "CMakeLists.txt").read_text()).group(1)
    assert st_reader.__version__ == version
    for name in st_reader.__all__:
        assert hasattr(st_reader, name), name
    # The submodules st_reader.numpy and st_reader.torch are attributes once
    # imported; numpy itself, operator and os never are.
    public = {n for n in dir(st_reader) if not n.startswith("_")}
    assert not public & {"np", "operator", "os"}
    assert "numpy" not in public or st_reader.numpy.__name__ == "st_reader.numpy"
    entry = st_reader.TensorSpec("F32", [1], b"\0\0\0\0")
    assert (entry.dtype, entry.shape, entry.data) == ("F32", [1], b"\0\0\0\0")


def one_file(tmp_path):
    return write_shard(tmp_path / "m.safetensors", [("t", "F32", [2], np.float32([1, 2]).tobytes())])


@pytest.mark.parametrize("framework", ["np", "numpy", "pt", "torch", "pytorch"])
def test_framework_names(tmp_path, framework):
    if framework in ("pt", "torch", "pytorch"):
        torch = pytest.importorskip("torch")
        kind = torch.Tensor
    else:
        kind = np.ndarray
    with st_reader.safe_open(one_file(tmp_path), framework) as f:
        got = f.get_tensor("t")
    assert isinstance(got, kind) and got.tolist() == [1.0, 2.0]
    assert isinstance(st_reader.load_file(one_file(tmp_path), framework)["t"], kind)


@pytest.mark.parametrize("kwargs,message", [
    ({"framework": "tf"}, "framework 'tf' is not supported: use 'np' or 'pt'"),
    ({"framework": "flax"}, "framework 'flax' is not supported"),
    ({"framework": None}, "framework None is not supported"),
    ({"framework": "np", "device": "cuda:0"}, "device 'cuda:0' is not supported"),
    ({"framework": "np", "device": 0}, "device 0 is not supported"),
    ({"framework": "np", "backend": "gds"}, "backend 'gds' is not supported: use 'mmap' or 'pread'"),
])
def test_unsupported_options_raise_one_line(tmp_path, kwargs, message):
    with pytest.raises(st_reader.Error, match="^st_reader: " + re.escape(message)):
        st_reader.safe_open(one_file(tmp_path), **kwargs)


@pytest.mark.parametrize("device", ["cpu", "cpu:0"])
def test_numpy_arrays_take_every_spelling_of_the_cpu(tmp_path, device):
    with st_reader.safe_open(one_file(tmp_path), "np", device=device) as f:
        assert f.get_tensor("t").tolist() == [1.0, 2.0]
    assert st_reader.load_file(one_file(tmp_path), "np", device=device)["t"].tolist() == [1.0, 2.0]


@pytest.mark.parametrize("backend", [None, "mmap", "pread"])
def test_backends_read_alike(tmp_path, backend):
    with st_reader.safe_open(one_file(tmp_path), "np", backend=backend) as f:
        assert f.get_tensor("t").tolist() == [1.0, 2.0]


def test_keys_sorted_once_and_the_lookup_wins(tmp_path):
    # "w" in both shards: listed once, read from the shard a lookup finds.
    write_shard(tmp_path / "a.safetensors", [("w", "U8", [1], b"\1"), ("c", "U8", [1], b"\2")])
    write_shard(tmp_path / "b.safetensors", [("w", "U8", [1], b"\3"), ("b", "U8", [1], b"\4")])
    with st_reader.safe_open(tmp_path, "np") as f:
        assert f.keys() == ["b", "c", "w"]
        assert f.offset_keys() == ["w", "c", "b"]
        first = f.get_tensor("w").tolist()
        assert first == [1]
        got = f.get_tensors()
        assert list(got) == f.keys() and got["w"].tolist() == first
        assert {k: v.tolist() for k, v in got.items()} == {"b": [4], "c": [2], "w": [1]}


def test_get_tensors_refuses_what_get_tensor_refuses(tmp_path):
    path = tmp_path / "m.safetensors"
    path.write_bytes(shard_bytes('{"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},'
                                 '"b":{"dtype":"F32","shape":[2],"data_offsets":[1,5]}}', bytes(5)))
    # The lenient open takes the span the shape does not fit; the reads refuse it.
    with st_reader.safe_open(path, "np", strict=False) as f:
        with pytest.raises(st_reader.Error) as one:
            f.get_tensor("b")
        with pytest.raises(st_reader.Error) as every:
            f.get_tensors()
    assert str(every.value) == str(one.value) and "need 8 bytes" in str(one.value)


def test_offset_keys_follow_the_data_not_the_header(tmp_path):
    head = ('{"a":{"dtype":"U8","shape":[2],"data_offsets":[3,5]},'
            '"m":{"dtype":"U8","shape":[1],"data_offsets":[2,3]},'
            '"z":{"dtype":"U8","shape":[2],"data_offsets":[0,2]}}')
    path = tmp_path / "m.safetensors"
    path.write_bytes(shard_bytes(head, b"\1\2\3\4\5"))
    with st_reader.safe_open(path, "np") as f:
        assert f.keys() == ["a", "m", "z"]
        assert f.offset_keys() == ["z", "m", "a"]
        assert f.get_tensor("a").tolist() == [4, 5]


def test_every_call_after_close_raises(tmp_path):
    with st_reader.safe_open(one_file(tmp_path), "np") as f:
        s = f.get_slice("t")
    calls = [f.keys, f.offset_keys, f.metadata, f.get_tensors, lambda: f.get_tensor("t"),
             lambda: f.get_slice("t"), lambda: s[0:1]]
    for call in calls:
        with pytest.raises(st_reader.SafetensorError, match="^st_reader: the file is closed$"):
            call()
    f.close()  # again: nothing to do


@pytest.mark.parametrize("how", ["safe_open", "load_file"])
@pytest.mark.parametrize("what", ["file", "directory"])
def test_a_missing_path_raises_file_not_found(tmp_path, how, what):
    path = tmp_path / "absent" if what == "file" else tmp_path / "gone" / "model"
    with pytest.raises(FileNotFoundError) as e:
        if how == "safe_open":
            st_reader.safe_open(path, "np")
        else:
            st_reader.load_file(path)
    assert isinstance(e.value, st_reader.Error)
    assert str(e.value) == f"No such file or directory: {path}"
    assert e.value.errno == 2 and e.value.filename == str(path)
    again = pickle.loads(pickle.dumps(e.value))  # as multiprocessing passes it on
    assert type(again) is type(e.value) and str(again) == str(e.value)
    assert again.filename == e.value.filename


def test_other_failures_are_not_file_not_found(tmp_path):
    path = tmp_path / "m.safetensors"
    path.write_bytes(b"\0" * 4)
    with pytest.raises(st_reader.Error) as e:
        st_reader.safe_open(path, "np")
    assert not isinstance(e.value, FileNotFoundError)


MISSING_NAMES = [("a\nb", "a\\x0Ab"), ("ok\x00b", "ok\\x00b"), ("\x1b[2J", "\\x1B[2J"),
                 ("x\u202ey", "x\\xE2\\x80\\xAEy"), ("é\x7f", "é\\x7F")]


@pytest.mark.parametrize("name,told", MISSING_NAMES, ids=[m[1] for m in MISSING_NAMES])
def test_missing_name_messages(tmp_path, name, told):
    path = write_shard(tmp_path / "m.safetensors", [("ok", "U8", [1], b"\1")])
    with st_reader.safe_open(path, "np") as f:
        for call in (f.get_tensor, f.get_slice):
            with pytest.raises(st_reader.Error, match="^" + re.escape("missing tensor: " + told) + "$"):
                call(name)


def file_objects(path):
    """(label, opener) for the kinds of file object safe_open takes."""
    fsspec = pytest.importorskip("fsspec")

    def memory():
        fs = fsspec.filesystem("memory")
        fs.pipe("/st-reader-test/m.safetensors", path.read_bytes())
        return fs.open("/st-reader-test/m.safetensors", "rb")

    class Stream:
        """A stream that can only be read, as a socket or pipe is."""

        def __init__(self, data):
            self._data = io.BytesIO(data)

        def read(self, n=-1):
            return self._data.read(n)

    return [
        ("open", lambda: open(path, "rb")),
        ("open-moved", lambda: _moved(open(path, "rb"))),
        ("BytesIO", lambda: io.BytesIO(path.read_bytes())),
        ("fsspec-memory", memory),
        ("fsspec-local", lambda: fsspec.filesystem("file").open(str(path), "rb")),
        ("stream", lambda: Stream(path.read_bytes())),
    ]


def _moved(f):
    f.seek(5)  # the format's offsets count from the file's start, wherever it stands
    return f


def fd_count():
    return len(os.listdir("/proc/self/fd"))


def test_file_objects_read_as_the_path_does(tmp_path):
    want = write_model(tmp_path / "model", n_shards=1)
    path = next((tmp_path / "model").iterdir())
    for label, opener in file_objects(path):
        before = fd_count()
        obj = opener()
        with st_reader.safe_open(obj, "np") as f:
            if hasattr(obj, "close"):
                obj.close()  # the model keeps what it needs
            assert f.keys() == sorted(want), label
            assert f.metadata() == {"format": "np", "shard0": "0"}, label
            for name, a in want.items():
                assert f.get_tensor(name).tobytes() == a.tobytes(), label
            assert f.get_slice("layer.0.t0")[1:3].tobytes() == want["layer.0.t0"][1:3].tobytes()
            got = f.get_tensors()
            assert {n: a.tobytes() for n, a in got.items()} == {n: a.tobytes() for n, a in want.items()}
        assert fd_count() == before, label  # nothing left open


def test_file_object_failures_name_the_file(tmp_path):
    path = write_shard(tmp_path / "m.safetensors", [("t", "U8", [96], bytes(96))])
    os.truncate(path, path.stat().st_size - 40)
    with open(path, "rb") as obj:
        with pytest.raises(st_reader.Error) as e:
            st_reader.safe_open(obj, "np")
    assert str(e.value) == f"{path}: tensor 't' data_offsets [0,96] out of file bounds " \
                           f"({path.stat().st_size})"
    with pytest.raises(st_reader.Error, match="^st_reader: <Text> gives str, not bytes"):
        class Text:
            def read(self, n=-1):
                return "text"
        st_reader.safe_open(Text(), "np")


def test_a_file_object_that_cannot_be_read_raises_the_error(tmp_path):
    closed = io.BytesIO(b"x")
    closed.close()

    class Failing:
        name = "remote\x1b"

        def read(self, n=-1):
            raise OSError("connection reset")

    for obj, line in [(closed, "<BytesIO>: cannot read the file object: I/O operation on closed file"),
                      (Failing(), "remote\\x1B: cannot read the file object: connection reset")]:
        before = fd_count()
        with pytest.raises(st_reader.Error) as e:
            st_reader.safe_open(obj, "np")
        assert str(e.value).startswith("st_reader: " + line)
        assert fd_count() == before


def test_deserialize_gives_each_tensor_in_file_order(tmp_path):
    head = ('{"__metadata__":{"k":"v"},"b":{"dtype":"I16","shape":[1,2],"data_offsets":[2,6]},'
            '"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]}}')
    data = shard_bytes(head, b"\1\2\3\4\5\6")
    got = st_reader.deserialize(data)
    assert got == [("a", {"dtype": "U8", "shape": [2], "data": b"\1\2"}),
                   ("b", {"dtype": "I16", "shape": [1, 2], "data": b"\3\4\5\6"})]
    assert st_reader.deserialize(bytearray(data)) == got
    assert st_reader.deserialize(np.frombuffer(data, np.uint8)) == got
    with pytest.raises(st_reader.Error, match="^<bytes>: tensor 'b' data_offsets"):
        st_reader.deserialize(data[:-1])
    with pytest.raises(st_reader.Error, match="^st_reader: deserialize takes the bytes of a file"):
        st_reader.deserialize("text")


def test_deserialize_refuses_a_span_the_shape_does_not_fit():
    data = shard_bytes('{"t":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}}', bytes(4))
    with pytest.raises(st_reader.Error, match="need 8 bytes, its data_offsets hold 4"):
        st_reader.deserialize(data, strict=False)
    with pytest.raises(st_reader.Error, match="byte span 4 != 2 elements x 4 bytes of F32 = 8$"):
        st_reader.deserialize(data)


needs_writer = pytest.mark.skipif(not hasattr(st_reader._native, "serialize"),
                                  reason="the native writer is not in this build")


@needs_writer
def test_serialize_round_trips_through_deserialize_and_safe_open(tmp_path):
    w = np.arange(4, dtype="<f4")
    tensors = {"w": st_reader.TensorSpec(dtype="float32", shape=[2, 2], data_ptr=w.ctypes.data,
                                         data_len=w.nbytes),
               "b": st_reader.TensorSpec("U8", [3], b"\x07\x08\x09")}
    data = st_reader.serialize(tensors, {"format": "np"})
    assert isinstance(data, bytes)
    got = dict(st_reader.deserialize(data))
    assert got["w"] == {"dtype": "F32", "shape": [2, 2], "data": w.tobytes()}
    assert got["b"]["data"] == b"\x07\x08\x09"
    path = tmp_path / "out.safetensors"
    st_reader.serialize_file(tensors, path, metadata={"format": "np"})
    assert path.read_bytes() == data
    with st_reader.safe_open(path, "np") as f:
        assert f.metadata() == {"format": "np"} and f.keys() == ["b", "w"]


# A dict of dtype, shape and data is refused as the reference refuses it, so
# that code tried here runs there too.
@pytest.mark.parametrize("tensors,message", [
    ([("w", {})], "tensors are a dict of name -> TensorSpec, not list"),
    ({1: st_reader.TensorSpec("U8", [1], b"\0")}, "a tensor name is a str, not int"),
    ({"w": {"dtype": "U8", "shape": [1], "data": b"\0"}}, "tensor 'w': a TensorSpec, not dict"),
    ({"w\n": 5}, "tensor 'w\\x0A': a TensorSpec, not int"),
])
def test_serialize_refuses_what_is_no_tensor_dict(tensors, message):
    with pytest.raises(st_reader.Error, match="^st_reader: " + re.escape(message)) as e:
        st_reader.serialize(tensors)
    assert isinstance(e.value, TypeError)


@needs_writer
@pytest.mark.parametrize("kwargs,kind,message", [
    ({"dtype": "F32", "shape": [1], "data_ptr": 0, "data_len": 4}, st_reader.Error,
     'TensorSpec dtype "F32" is unknown: it takes bool, int8'),
    ({"dtype": 3, "shape": [1], "data_ptr": 0, "data_len": 4}, TypeError, "dtype is a str, not int"),
    ({"dtype": "uint8", "shape": [1]}, TypeError, "missing: data_ptr, data_len"),
    ({"dtype": "uint8", "shape": [-1], "data_ptr": 0, "data_len": 0}, OverflowError,
     "shape entry -1 is negative"),
    ({"dtype": "uint8", "shape": [1], "data_ptr": -8, "data_len": 0}, OverflowError,
     "data_ptr -8 is negative"),
])
def test_tensor_spec_refuses_what_the_reference_refuses(kwargs, kind, message):
    with pytest.raises(kind, match=re.escape(message)) as e:
        st_reader.TensorSpec(**kwargs)
    assert isinstance(e.value, st_reader.Error)


@needs_writer
def test_tensor_spec_by_address_names_the_formats_dtype_and_doubles_packed_pairs():
    data = np.arange(6, dtype=np.uint8)
    spec = st_reader.TensorSpec(dtype="float4_e2m1fn_x2", shape=(2, 3), data_ptr=data.ctypes.data,
                                data_len=6)
    assert (spec.dtype, spec.shape, spec.data_ptr, spec.data_len) == ("F4", [2, 6], data.ctypes.data, 6)
    with pytest.raises(AttributeError):
        spec.dtype = "U8"
    written = dict(st_reader.deserialize(st_reader.serialize({"x": spec})))
    assert written["x"] == {"dtype": "F4", "shape": [2, 6], "data": data.tobytes()}
