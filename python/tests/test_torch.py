"""st_reader.torch: refusals, tensors that share storage, save_model and
load_model, and the dtypes this torch has no type for."""

import pytest

torch = pytest.importorskip("torch")

import st_reader  # noqa: E402
import st_reader.torch as stt  # noqa: E402
from st_reader._dtypes import _TABLE  # noqa: E402
from st_files import pattern, write_shard  # noqa: E402

BASE = torch.arange(10, dtype=torch.float32)


@pytest.mark.parametrize("make,metadata,error,match", [
    (lambda: [torch.zeros(2)], None, ValueError, r"^Expected a dict of \[str, torch.Tensor\] but received <class 'list'>$"),
    (lambda: {"a": torch.zeros(2), "b": [1.0]}, None, ValueError,
     r"^Key `b` is invalid, expected torch.Tensor but received <class 'list'>$"),
    (lambda: {"a": torch.zeros(2).numpy()}, None, ValueError, r"^Key `a` is invalid, expected torch.Tensor"),
    (lambda: {"s": torch.eye(3).to_sparse()}, None, ValueError, r"^You are trying to save a sparse tensors: `\['s'\]`"),
    (lambda: {"t": torch.zeros(3, 4).t()}, None, ValueError, r"^You are trying to save a non contiguous tensor: `t`"),
    (lambda: {"t": BASE[::2]}, None, ValueError, r"^You are trying to save a non contiguous tensor: `t`"),
    (lambda: {"a": BASE[:6], "b": BASE[5:]}, None, RuntimeError,
     r"^Some tensors share memory, .*: \[\['a', 'b'\]\]\. A potential way"),
    (lambda: {"a": BASE, "b": BASE}, None, RuntimeError, r"^Some tensors share memory, .*\[\['a', 'b'\]\]"),
    (lambda: {"a": BASE, "b": BASE.view(2, 5)[1]}, None, RuntimeError, r"^Some tensors share memory"),
    (lambda: {"c": torch.zeros(2, dtype=torch.complex128)}, None, ValueError,
     r"^Key `c`: dtype torch.complex128 has no safetensors dtype$"),
    (lambda: {"a": torch.zeros(2)}, {"k": 1}, TypeError, r"^metadata is a dict of str to str"),
    (lambda: {2: torch.zeros(2)}, None, TypeError, r"tensor names are str, not int"),
])
def test_save_refuses_what_the_reference_refuses(tmp_path, make, metadata, error, match):
    with pytest.raises(error, match=match):
        stt.save(make(), metadata)
    path = tmp_path / "m.safetensors"
    with pytest.raises(error, match=match):
        stt.save_file(make(), path, metadata)
    assert not path.exists()


def test_disjoint_views_of_one_storage_save_as_their_own_tensors():
    base = torch.arange(12, dtype=torch.int32)
    views = {"head": base[:4], "mid": base[4:9].view(5), "tail": base[9:], "none": base[3:3]}
    got = stt.load(stt.save(views))
    for name, v in views.items():
        assert got[name].tolist() == v.tolist(), name


def test_tensors_that_need_grad_or_carry_a_conjugate_bit_save_as_their_values():
    w = torch.ones(2, 2, requires_grad=True)
    c = torch.tensor([1 + 2j, 3 - 1j], dtype=torch.complex64).conj()
    got = stt.load(stt.save({"w": w, "c": c}))
    assert got["w"].tolist() == [[1.0, 1.0], [1.0, 1.0]] and not got["w"].requires_grad
    assert got["c"].tolist() == [1 - 2j, 3 + 1j]


def test_every_dtype_text_has_a_torch_type_known_before_reading():
    from st_reader._dtypes import torch_type

    for text in _TABLE:
        dtype, raw = torch_type(torch, text)
        assert isinstance(dtype, torch.dtype), text
        assert raw == (getattr(torch, _TABLE[text][3] or "-", None) is None), text


# dtype text -> (shape, bytes, torch type on a torch without its own type)
RAW_BITS = {
    "U16": ([2, 2], 8, "int16"), "U32": ([3], 12, "int32"), "U64": ([], 8, "int64"),
    "F8_E5M2": ([4], 4, "uint8"), "F8_E4M3": ([2, 2], 4, "uint8"), "F8_E8M0": ([1], 1, "uint8"),
    "F8_E4M3FNUZ": ([2], 2, "uint8"), "F8_E5M2FNUZ": ([3], 3, "uint8"),
    "F4": ([2, 4], 4, "uint8"), "F6_E2M3": ([4], 3, "uint8"), "F6_E3M2": ([8], 6, "uint8"),
}


@pytest.mark.parametrize("text", sorted(RAW_BITS))
def test_a_dtype_this_torch_lacks_loads_as_its_raw_bits(tmp_path, text):
    shape, nbytes, fallback = RAW_BITS[text]
    own = getattr(torch, _TABLE[text][3] or "-", None)
    raw = bytes(range(200, 200 + nbytes))
    # Beside an ordinary tensor: the whole model loads.
    path = write_shard(tmp_path / "m.safetensors", [("f", "F32", [1], b"\0\0\x80\x3f"), ("t", text, shape, raw)])
    for got in (stt.load_file(path), stt.load(path.read_bytes())):
        assert got["f"].tolist() == [1.0]
        t = got["t"]
        if own is not None:
            # F4's torch type holds two values a byte: its last dimension is halved.
            want = shape[:-1] + [shape[-1] // 2] if text == "F4" else shape
            assert t.dtype == own and list(t.shape) == want
            assert t.reshape(-1).view(torch.uint8).numpy().tobytes() == raw
        else:
            assert t.dtype == getattr(torch, fallback)
            packed = _TABLE[text][1]
            assert list(t.shape) == ([nbytes] if packed else shape)
            assert t.numpy().tobytes() == raw


def test_u16_u32_u64_values_read_back_as_their_bits(tmp_path):
    if getattr(torch, "uint16", None) is not None:
        pytest.skip("this torch has the unsigned types")
    path = write_shard(tmp_path / "m.safetensors", [("u", "U16", [2], b"\xff\xff\x01\x00")])
    t = stt.load_file(path)["u"]
    assert t.dtype == torch.int16 and t.tolist() == [-1, 1]
    assert t.numpy().view("<u2").tolist() == [65535, 1]


def test_load_file_device():
    assert stt._device("cpu") == torch.device("cpu")
    with pytest.raises(RuntimeError):
        stt._device("no-such-device")
    if not torch.cuda.is_available():
        with pytest.raises((AssertionError, RuntimeError)):
            stt.load_file("never-read.safetensors", device="cuda")
        with pytest.raises((AssertionError, RuntimeError)):
            stt.load_file("never-read.safetensors", device=0)


def torch_file(tmp_path):
    path = tmp_path / "m.safetensors"
    stt.save_file({"a": torch.arange(6, dtype=torch.float32).view(3, 2), "b": torch.tensor([True, False])}, path)
    return path


def every_read(path, device):
    """What each way of reading gives for device: get_tensor, a slice,
    get_tensors and the top level's load_file."""
    with st_reader.safe_open(path, "pt", device=device) as f:
        got = {"get_tensor": f.get_tensor("a"), "slice": f.get_slice("a")[1:],
               "get_tensors": f.get_tensors()["a"]}
    got["load_file"] = st_reader.load_file(path, "pt", device=device)["a"]
    return got


@pytest.mark.parametrize("device", ["cpu", "cpu:0", torch.device("cpu"), torch.device("cpu", 0)])
def test_safe_open_takes_every_spelling_of_the_cpu(tmp_path, device):
    want = torch.arange(6, dtype=torch.float32).view(3, 2)
    for way, t in every_read(torch_file(tmp_path), device).items():
        assert t.device.type == "cpu", way
        assert torch.equal(t, want[1:] if way == "slice" else want), way


def test_safe_open_moves_tensors_to_the_device_asked_for(tmp_path):
    # The meta device is one every torch has: the tensors go there once
    # read, as they would go to a GPU (device=0 is cuda:0).
    for way, t in every_read(torch_file(tmp_path), "meta").items():
        assert t.device.type == "meta", way
        assert t.dtype == torch.float32 and list(t.shape) == ([2, 2] if way == "slice" else [3, 2]), way


def torch_refusal(device):
    """The first line of what torch raises for device, None if it takes it."""
    try:
        stt._device(device)
    except (AssertionError, RuntimeError, TypeError) as e:
        return str(e).splitlines()[0]
    return None


@pytest.mark.parametrize("device", ["no-such-device", None, "cuda", 0, "cuda:1"])
def test_safe_open_refuses_a_device_this_torch_cannot_use(device):
    reason = torch_refusal(device)
    if reason is None:
        pytest.skip(f"this torch has {device!r}")
    for call in (lambda: st_reader.safe_open("never-read.safetensors", "pt", device=device),
                 lambda: st_reader.load_file("never-read.safetensors", "pt", device=device)):
        with pytest.raises(st_reader.Error) as e:
            call()
        assert str(e.value) == f"st_reader: device {device!r} is not supported: {reason}"


def test_storage_helpers():
    base = torch.zeros(6, dtype=torch.float64)
    view = base[2:4]
    assert storage_ptr_equal(view, base)
    assert stt.storage_size(view) == stt.storage_size(base) == 48
    assert stt.storage_ptr(torch.eye(2).to_sparse()) == 0
    other = torch.zeros(6, dtype=torch.float64)
    groups = stt._find_shared_tensors({"a": base, "b": view, "c": other, "e": torch.zeros(0)})
    assert sorted(sorted(g) for g in groups) == [["a", "b"], ["c"]]


def storage_ptr_equal(a, b):
    return stt.storage_ptr(a) == stt.storage_ptr(b) != 0


def test_remove_duplicate_names_keeps_one_name_covering_the_storage():
    w = torch.zeros(4, 4)
    state = {"z.weight": w, "a.weight": w, "m.weight": w, "part": w[1], "other": torch.ones(2)}
    assert stt._remove_duplicate_names(state) == {"a.weight": ["m.weight", "part", "z.weight"]}
    assert stt._remove_duplicate_names(state, preferred_names=["z.weight"]) == \
        {"z.weight": ["a.weight", "m.weight", "part"]}
    assert stt._remove_duplicate_names(state, discard_names=["a.weight"]) == \
        {"m.weight": ["a.weight", "part", "z.weight"]}
    # A preferred name wins over the others not discarded.
    assert stt._remove_duplicate_names(state, preferred_names=["z.weight"], discard_names=["m.weight"]) == \
        {"z.weight": ["a.weight", "m.weight", "part"]}
    with pytest.raises(RuntimeError, match="^Error while trying to find names to remove .* None is covering"):
        stt._remove_duplicate_names({"lo": w[:2], "hi": w[2:]})


class Tied(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.emb = torch.nn.Linear(3, 4, bias=False)
        self.head = self.emb  # one weight under two names
        self.norm = torch.nn.LayerNorm(4)


def test_save_model_stores_a_shared_weight_once_and_load_model_restores_it(tmp_path):
    torch.manual_seed(0)
    model = Tied()
    path = tmp_path / "m.safetensors"
    with pytest.raises(RuntimeError, match="share memory"):
        stt.save_file(model.state_dict(), path)
    stt.save_model(model, path, {"format": "pt"})
    with st_reader.safe_open(path, "pt") as f:
        assert sorted(f.keys()) == ["emb.weight", "norm.bias", "norm.weight"]
        assert f.metadata() == {"format": "pt", "head.weight": "emb.weight"}

    fresh = Tied()
    assert stt.load_model(fresh, path) == ([], [])
    assert torch.equal(fresh.emb.weight, model.emb.weight)
    assert fresh.head.weight is fresh.emb.weight
    assert torch.equal(fresh.norm.weight, model.norm.weight)


def test_load_model_reports_missing_and_unexpected_names(tmp_path):
    path = tmp_path / "m.safetensors"
    state = dict(Tied().state_dict())
    del state["head.weight"]
    del state["norm.bias"]
    state["extra"] = torch.zeros(1)
    stt.save_file(state, path)
    with pytest.raises(RuntimeError, match='^Error\\(s\\) in loading state_dict for Tied: '
                       'Missing key\\(s\\) in state_dict: "norm.bias"; '
                       'Unexpected key\\(s\\) in state_dict: "extra"$'):
        stt.load_model(Tied(), path)
    assert stt.load_model(Tied(), path, strict=False) == (["norm.bias"], ["extra"])


def test_save_model_refuses_a_non_contiguous_weight_unless_forced(tmp_path):
    model = torch.nn.Linear(3, 2)
    model.weight = torch.nn.Parameter(torch.arange(6, dtype=torch.float32).view(3, 2).t())
    path = tmp_path / "m.safetensors"
    with pytest.raises(ValueError, match="non contiguous tensor: `weight`.*force_contiguous=True"):
        stt.save_model(model, path, force_contiguous=False)
    assert not path.exists()
    stt.save_model(model, path)  # forced by default, as in the reference
    fresh = torch.nn.Linear(3, 2)
    assert stt.load_model(fresh, path) == ([], [])
    assert torch.equal(fresh.weight, model.weight)


class Packed(torch.nn.Module):
    """Weights that are views of disjoint parts of one flat storage."""

    def __init__(self):
        super().__init__()
        flat = torch.nn.Parameter(torch.zeros(10))
        self.register_buffer("lo", flat.data[:4])
        self.register_buffer("hi", flat.data[4:])


def test_save_model_and_load_model_take_disjoint_views_of_one_storage(tmp_path):
    model = Packed()
    model.lo.copy_(torch.arange(4.0))
    model.hi.copy_(torch.arange(4.0, 10.0))
    path = tmp_path / "m.safetensors"
    stt.save_model(model, path)
    with st_reader.safe_open(path, "pt") as f:
        assert f.keys() == ["hi", "lo"] and f.metadata() is None
    fresh = Packed()
    assert stt.load_model(fresh, path) == ([], [])
    assert fresh.lo.tolist() == [0.0, 1.0, 2.0, 3.0] and fresh.hi.tolist() == [4.0, 5.0, 6.0, 7.0, 8.0, 9.0]
    assert storage_ptr_equal(fresh.lo, fresh.hi)  # still one storage


@pytest.mark.parametrize("model", [torch.nn.Linear(2, 2), Tied()], ids=["plain", "tied"])
@pytest.mark.parametrize("metadata,match", [
    ("ab", "^metadata is a dict of str to str or None, not str$"),
    ([("a", "b")], "^metadata is a dict of str to str or None, not list$"),
    (3, "^metadata is a dict of str to str or None, not int$"),
    ({"a": 1}, "^metadata is a dict of str to str: 'a': 1 is not$"),
])
def test_save_model_refuses_metadata_as_save_file_does(tmp_path, model, metadata, match):
    path = tmp_path / "m.safetensors"
    for save in (lambda: stt.save_file({"w": torch.zeros(1)}, path, metadata),
                 lambda: stt.save_model(model, path, metadata)):
        with pytest.raises(TypeError, match=match):
            save()
    assert not path.exists()


def test_load_model_counts_a_shared_name_the_file_also_holds_as_unexpected(tmp_path):
    # The file has both names of the model's one weight: both are written
    # into the one storage and only the last stays, so one counts as unused.
    model = Tied()
    state = {n: t.clone() for n, t in model.state_dict().items()}
    path = tmp_path / "m.safetensors"
    stt.save_file(state, path)
    assert stt.load_model(Tied(), path, strict=False) == ([], ["head.weight"])
    with pytest.raises(RuntimeError, match='Unexpected key\\(s\\) in state_dict: "head.weight"$'):
        stt.load_model(Tied(), path)


def _own_types():
    """Every dtype text for which this torch has a type of its own."""
    from st_reader._dtypes import torch_type

    return sorted(t for t in _TABLE if not torch_type(torch, t)[1])


@pytest.mark.parametrize("text", _own_types())
def test_a_dtype_with_a_torch_type_saves_back_to_its_own_text(tmp_path, text):
    # A shape whose bytes every dtype can fill, F4 two values a byte.
    bits = {t: b for t, b, _ in st_reader._native.dtypes()}[text]
    shape = [3, 4]
    raw = pattern(3 * 4 * bits // 8, seed=bits)
    path = write_shard(tmp_path / "m.safetensors", [("t", text, shape, raw)])
    ways = {"load_file": stt.load_file(path)["t"]}
    with st_reader.safe_open(path, "pt") as f:
        ways["get_tensor"] = f.get_tensor("t")
        ways["get_slice[...]"] = f.get_slice("t")[...]
        ways["get_tensors"] = f.get_tensors()["t"]
    for way, t in ways.items():
        again = st_reader.deserialize(stt.save({"t": t}))
        assert again == [("t", {"dtype": text, "shape": shape, "data": raw})], way


def test_f4_whose_last_dimension_cannot_be_halved_loads_as_its_bytes(tmp_path):
    if not hasattr(torch, "float4_e2m1fn_x2"):
        pytest.skip("this torch has no type of two F4 values a byte")
    raw = pattern(3, seed=5)
    path = write_shard(tmp_path / "m.safetensors", [("odd", "F4", [2, 3], raw)])
    for got in (stt.load_file(path), stt.load(path.read_bytes())):
        assert got["odd"].dtype == torch.uint8 and got["odd"].numpy().tobytes() == raw
    # One F4 value is half a byte, which the default open refuses as the
    # reference does; the lenient one takes it.
    lone = write_shard(tmp_path / "lone.safetensors", [("none", "F4", [], b"\7")])
    got = st_reader.load_file(lone, "pt", strict=False)
    assert got["none"].dtype == torch.uint8 and got["none"].tolist() == [7]
    with pytest.raises(ValueError, match="needs a dimension"):
        stt.save({"t": torch.zeros((), dtype=torch.uint8).view(torch.float4_e2m1fn_x2)})


# The torch type each dtype loads as wherever torch has it, as the reference
# package gives them on torch 2.x.
OWN_TORCH_TYPE = {"U16": "uint16", "U32": "uint32", "U64": "uint64", "F8_E5M2": "float8_e5m2",
                  "F8_E4M3": "float8_e4m3fn", "F8_E8M0": "float8_e8m0fnu",
                  "F8_E4M3FNUZ": "float8_e4m3fnuz", "F8_E5M2FNUZ": "float8_e5m2fnuz",
                  "F4": "float4_e2m1fn_x2", "BF16": "bfloat16"}


@pytest.mark.parametrize("text", sorted(OWN_TORCH_TYPE))
def test_a_dtype_loads_as_the_torch_type_of_its_name(tmp_path, text):
    own = getattr(torch, OWN_TORCH_TYPE[text], None)
    if own is None:
        pytest.skip(f"this torch has no {OWN_TORCH_TYPE[text]}")
    bits = {t: b for t, b, _ in st_reader._native.dtypes()}[text]
    path = write_shard(tmp_path / "m.safetensors", [("t", text, [2, 2], bytes(4 * bits // 8))])
    t = stt.load_file(path)["t"]
    assert t.dtype == own and list(t.shape) == ([2, 1] if text == "F4" else [2, 2])
