import numpy as np
import pytest

import st_reader
from st_files import shard_bytes, write_shard

WANT = np.arange(4 * 3 * 2, dtype=np.float32).reshape(4, 3, 2)


@pytest.fixture
def tensor(tmp_path):
    """A slice of the (4, 3, 2) F32 tensor WANT."""
    path = write_shard(tmp_path / "m.safetensors", [("t", "F32", WANT.shape, WANT.tobytes())])
    with st_reader.safe_open(path, "np") as f:
        yield f.get_slice("t")


# Keys numpy takes, and what they give on WANT: booleans add an axis (of
# length 1 or 0), negative indices count from the end, an empty list selects
# nothing of its dimension.
GOOD = [
    (True, WANT[True]), (False, WANT[False]), ((True, 0), WANT[True, 0]), ((0, True), WANT[0, True]),
    ((None, 1), WANT[None, 1]), ((1, None, slice(1, None)), WANT[1, None, 1:]), (-4, WANT[0]),
    ([], WANT[0:0]), (([], 1), WANT[0:0, 1]), ((slice(None), []), WANT[:, 0:0]),
    ((Ellipsis, None), WANT[..., None]), ((slice(None), -1, -2), WANT[:, -1, -2]),
    (np.int64(2), WANT[2]), ((slice(4, 4),), WANT[4:4]), (slice(-4, None, 3), WANT[-4::3]),
]


@pytest.mark.parametrize("key,want", GOOD, ids=[repr(g[0]) for g in GOOD])
def test_keys_numpy_takes_give_what_numpy_gives(tensor, key, want):
    got = tensor[key]
    assert got.shape == want.shape and np.array_equal(got, want)
    assert got.base is None


# Every fault of a key is an st_reader.Error, whatever part of it is wrong.
BAD = [
    (slice(None, None, 0), "slice step cannot be zero"),
    (slice(0.5, 2), "slice bound 0.5 is not an integer"),
    (slice(0, 2, 0.5), "slice step 0.5 is not an integer"),
    ((1, slice(None, None, 0)), "slice step cannot be zero"),
    ([0, 1], "a list of indices is not supported"),
    ((0, [1]), "a list of indices is not supported"),
    (np.array([0, 1]), "a list of indices is not supported"),
    ((Ellipsis, Ellipsis), "an index can only have a single ellipsis"),
    ((0, 0, 0, 0), "too many indices: 4 for a tensor of 3 dimensions"),
    ("a", "index 'a' is not an integer, a slice or ..."),
    (1.0, "index 1.0 is not an integer, a slice or ..."),
    (4, "index 4 is out of bounds for dimension 0 of size 4"),
    (-5, "index -5 is out of bounds for dimension 0 of size 4"),
    (slice(0, 5), "slice bound 5 is out of bounds for dimension 0 of size 4"),
    (slice(-5, None), "slice bound -5 is out of bounds for dimension 0 of size 4"),
    ((0, slice(1, 4)), "slice bound 4 is out of bounds for dimension 1 of size 3"),
    ((0, 0, 2), "index 2 is out of bounds for dimension 2 of size 2"),
]


@pytest.mark.parametrize("key,message", BAD, ids=[repr(b[0]) for b in BAD])
def test_every_bad_key_raises_the_one_error(tensor, key, message):
    with pytest.raises(st_reader.Error) as e:
        tensor[key]
    text = str(e.value)
    assert text.startswith("st_reader: tensor 't': " + message)
    assert "\n" not in text
    # Bounds are refused, not clamped, and told as the reference package
    # tells them, for code that matches on its words.
    assert ("SliceOutOfRange" in text) == ("out of bounds" in message)


def test_out_of_range_message_names_the_key_shape_and_dimension(tensor):
    with pytest.raises(st_reader.Error) as e:
        tensor[1:2, 5]
    assert str(e.value).endswith("(Error during slicing [1:2, 5] with shape [4, 3, 2]: "
                                 "SliceOutOfRange { dim_index: 1, asked: 5, dim_size: 3 })")


def test_len_shape_and_dtype(tmp_path, tensor):
    assert len(tensor) == 4 and tensor.get_shape() == [4, 3, 2] and tensor.get_dtype() == "F32"
    assert isinstance(tensor.get_shape(), list)
    path = write_shard(tmp_path / "s.safetensors", [("s", "F32", [], bytes(4))])
    with st_reader.safe_open(path, "np") as f:
        with pytest.raises(st_reader.Error, match="has no dimensions"):
            len(f.get_slice("s"))


@pytest.mark.parametrize("key", [slice(0, 1), 0, 1, (), Ellipsis, (0, slice(0, 1))], ids=repr)
@pytest.mark.parametrize("held", [8, 2**38])
def test_a_span_the_shape_does_not_fit_is_refused_before_any_allocation(tmp_path, key, held):
    # Shape [2, 2**36] F32 needs 2**39 bytes; the table holds 8, or half
    # (more than any test machine could allocate if it tried).
    head = ('{"h":{"dtype":"F32","shape":[2,%d],"data_offsets":[0,%d]}}' % (2**36, held)).encode()
    path = tmp_path / "h.safetensors"
    with open(path, "wb") as out:
        out.write(shard_bytes(head))
        out.truncate(out.tell() + held)  # sparse: no disk
    # The lenient open takes the table; the default one refuses it at once.
    with st_reader.safe_open(path, "np", strict=False) as f:
        with pytest.raises(st_reader.Error) as whole:
            f.get_tensor("h")
        s = f.get_slice("h")
        assert s.get_shape() == [2, 2**36]
        with pytest.raises(st_reader.Error) as part:
            s[key]
    assert str(part.value) == str(whole.value)
    assert f"need {2**39} bytes, its data_offsets hold {held}" in str(whole.value)


def test_slices_in_torch(tmp_path):
    torch = pytest.importorskip("torch")
    path = write_shard(tmp_path / "m.safetensors", [("t", "F32", WANT.shape, WANT.tobytes())])
    with st_reader.safe_open(path, "pt") as f:
        got = f.get_slice("t")[1:3, 0]
        with pytest.raises(st_reader.Error, match="slice bound 9 is out of bounds"):
            f.get_slice("t")[:9]
    assert isinstance(got, torch.Tensor) and got.tolist() == WANT[1:3, 0].tolist()


def test_messages_escape_controls_in_names(tmp_path):
    name = "a\x1b[31m\u202eb"
    path = write_shard(tmp_path / "m.safetensors", [(name, "U8", [2], b"\1\2")])
    with st_reader.safe_open(path, "np") as f:
        with pytest.raises(st_reader.Error) as e:
            f.get_slice(name)[2]
    assert str(e.value).startswith("st_reader: tensor 'a\\x1B[31m\\xE2\\x80\\xAEb': index 2 is out")
