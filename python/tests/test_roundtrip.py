"""Every dtype through st_reader.numpy and st_reader.torch: save -> load,
save_file -> load_file, and the file read back by safe_open; threads saving
and loading at once."""

import threading

import numpy as np
import pytest

import st_reader
import st_reader.numpy as stnp

# numpy type -> the dtype text its arrays are saved as.
NUMPY_TYPES = [("bool", "BOOL"), ("uint8", "U8"), ("int8", "I8"), ("<i2", "I16"), ("<u2", "U16"),
               ("<f2", "F16"), ("<i4", "I32"), ("<u4", "U32"), ("<f4", "F32"), ("<c8", "C64"),
               ("<f8", "F64"), ("<i8", "I64"), ("<u8", "U64")]
SHAPES = [(), (0, 3), (2, 3, 4)]


def sample(np_type, shape, seed=0):
    """An array of np_type and shape with every byte pattern-random, as
    values (bools stay 0/1)."""
    dtype = np.dtype(np_type)
    n = int(np.prod(shape, dtype=np.int64))
    raw = np.random.default_rng(seed).integers(0, 256, n * dtype.itemsize, dtype=np.uint8)
    if dtype.kind == "b":
        raw &= 1
    return raw.view(dtype).reshape(shape)


def numpy_model():
    return {f"{text}.{len(shape)}": sample(t, shape, k)
            for k, (t, text) in enumerate(NUMPY_TYPES) for shape in SHAPES}


# The numpy integer type of each element width, to hold any type's bits.
WIDE_INT = {1: "uint8", 2: "<i2", 4: "<i4", 8: "<i8"}


def torch_bytes(t):
    """A tensor's bytes, for any dtype (through an integer of its width)."""
    import torch

    ints = {1: torch.uint8, 2: torch.int16, 4: torch.int32, 8: torch.int64}
    return t.view(ints[t.element_size()]).numpy().tobytes()


def assert_same_arrays(got, want):
    assert sorted(got) == sorted(want)
    for name, a in want.items():
        assert got[name].dtype == a.dtype and got[name].shape == a.shape, name
        assert got[name].tobytes() == a.tobytes(), name


def test_numpy_every_dtype_saves_and_loads_back(tmp_path):
    want = numpy_model()
    meta = {"format": "np", "note": "é"}
    assert_same_arrays(stnp.load(stnp.save(want, meta)), want)
    path = tmp_path / "m.safetensors"
    stnp.save_file(want, path, meta)
    assert_same_arrays(stnp.load_file(path), want)
    assert path.read_bytes() == stnp.save(want, meta)
    with st_reader.safe_open(path, "np") as f:
        assert f.metadata() == meta
        assert_same_arrays({n: f.get_tensor(n) for n in f.keys()}, want)
        for name, a in want.items():
            assert f.get_slice(name).get_dtype() == name.split(".")[0]


@pytest.mark.parametrize("threads,direct", [(1, False), (4, True), (0, False)])
def test_numpy_save_file_and_load_file_take_the_loaders_extras(tmp_path, threads, direct):
    want = {"big": sample("<f4", (256, 1024), 1), "small": sample("int8", (3,), 2)}
    path = tmp_path / "m.safetensors"
    stnp.save_file(want, str(path), threads=threads, direct=direct)
    seen = []
    got = stnp.load_file(path, threads=threads, direct=direct, progress=lambda d, t: seen.append((d, t)))
    assert_same_arrays(got, want)
    assert seen[-1][0] == seen[-1][1] == sum(a.nbytes for a in want.values())


def test_torch_every_dtype_saves_and_loads_back(tmp_path):
    torch = pytest.importorskip("torch")
    import st_reader.torch as stt

    # Every torch dtype that has a dtype text on this torch.
    dtypes = [d for d in (getattr(torch, n, None) for n in
                          ("bool", "uint8", "int8", "int16", "int32", "int64", "float16", "bfloat16",
                           "float32", "float64", "complex64", "uint16", "uint32", "uint64",
                           "float8_e5m2", "float8_e4m3fn", "float8_e8m0fnu", "float8_e4m3fnuz",
                           "float8_e5m2fnuz")) if d is not None]
    assert {torch.bfloat16, torch.float16, torch.complex64, torch.bool} <= set(dtypes)
    want = {}
    for k, dtype in enumerate(dtypes):
        width = torch.empty((), dtype=dtype).element_size()
        for shape in SHAPES:
            bits = sample("bool" if dtype == torch.bool else WIDE_INT[width], shape, k)
            want[f"{dtype}.{len(shape)}"] = torch.from_numpy(bits.copy()).view(dtype)

    def check(got):
        assert sorted(got) == sorted(want)
        for name, t in want.items():
            assert got[name].dtype == t.dtype and got[name].shape == t.shape, name
            assert torch_bytes(got[name]) == torch_bytes(t), name

    check(stt.load(stt.save(want, {"format": "pt"})))
    path = tmp_path / "m.safetensors"
    stt.save_file(want, path, {"format": "pt"})
    check(stt.load_file(path))
    check(stt.load_file(path, "cpu", threads=3, direct=True))
    with st_reader.safe_open(path, "pt") as f:
        assert f.metadata() == {"format": "pt"}
        check({n: f.get_tensor(n) for n in f.keys()})


def test_a_file_saved_by_one_module_loads_in_the_other(tmp_path):
    pytest.importorskip("torch")
    import st_reader.torch as stt

    arrays = {"f": sample("<f4", (4, 5)), "i": sample("<i8", (7,)), "b": sample("bool", (2, 2))}
    tensors = stt.load(stnp.save(arrays))
    assert {n: t.numpy().tobytes() for n, t in tensors.items()} == {n: a.tobytes() for n, a in arrays.items()}
    assert stnp.save(arrays) == stt.save(tensors)


@pytest.mark.parametrize("module", ["numpy", "torch"])
def test_threads_save_and_load_at_once(tmp_path, module):
    if module == "torch":
        torch = pytest.importorskip("torch")
        import st_reader.torch as st

        def make(a):
            return torch.from_numpy(a)
    else:
        st = stnp

        def make(a):
            return a
    failures = []

    def work(k):
        try:
            want = {f"t{j}": sample("<f4", (64, 65 + k), k * 10 + j) for j in range(4)}
            path = tmp_path / f"m{k}.safetensors"
            for _ in range(3):
                st.save_file({n: make(a) for n, a in want.items()}, path, threads=2)
                got = st.load_file(path, threads=2)
                if {n: bytes(memoryview(np.asarray(a))) for n, a in got.items()} != \
                        {n: a.tobytes() for n, a in want.items()}:
                    failures.append(f"thread {k}: wrong data")
                if st.load(st.save({n: make(a) for n, a in want.items()})).keys() != want.keys():
                    failures.append(f"thread {k}: wrong names")
        except Exception as e:  # any failure in a thread fails the test
            failures.append(repr(e))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_long_names_and_a_header_of_the_most_bytes_read_back_whole(tmp_path):
    # Two names sharing their first 70000 bytes stay two on every reader; a
    # metadata value (an escape in it) that makes the header exactly as long
    # as the writer allows comes back whole.
    shared = "n" * 70000
    arrays = {shared + "a": np.arange(3, dtype=np.uint8), shared + "b": np.arange(2, dtype="<f4")}
    names = tmp_path / "names.safetensors"
    stnp.save_file(arrays, names)
    assert_same_arrays(stnp.load_file(names), arrays)
    assert_same_arrays(stnp.load(names.read_bytes()), arrays)
    with st_reader.safe_open(names, framework="numpy") as f:
        assert sorted(f.keys()) == sorted(arrays)

    frame = len('{"__metadata__":{"k":""}}')
    value = "v" * 12345 + "\t" + "v" * (100_000_000 - frame - 12347)
    meta = tmp_path / "meta.safetensors"
    stnp.save_file({}, meta, metadata={"k": value})
    with open(meta, "rb") as f:
        assert int.from_bytes(f.read(8), "little") == 100_000_000
    with st_reader.safe_open(meta, framework="numpy") as f:
        assert f.metadata() == {"k": value}
