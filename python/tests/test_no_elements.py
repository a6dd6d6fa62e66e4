"""Tensors of no element whose other dimensions are huge ([2**62, 0]): the
file is sound (check() passes it), torch makes such tensors and numpy does
not (it counts the bytes of the dimensions other than the zeros)."""

import re

import pytest

import st_reader

torch = pytest.importorskip("torch")
import st_reader.torch  # noqa: E402

HUGE = 2 ** 62


@pytest.fixture
def saved(tmp_path):
    path = tmp_path / "m.safetensors"
    tensors = {"h": torch.empty(HUGE, 0), "b": torch.empty(0, HUGE, dtype=torch.bfloat16),
               "w": torch.arange(3, dtype=torch.float32)}
    st_reader.torch.save_file(tensors, path)
    return path, tensors


def _same(got, want):
    assert {k: (v.dtype, tuple(v.shape)) for k, v in got.items()} == \
        {k: (v.dtype, tuple(v.shape)) for k, v in want.items()}
    assert got["w"].tolist() == [0.0, 1.0, 2.0]


def test_a_tensor_of_no_element_and_huge_dimensions_saves_and_reads_back(saved):
    path, tensors = saved
    assert st_reader.check(path) == []
    assert st_reader.torch.load(st_reader.torch.save(tensors)).keys() == tensors.keys()
    _same(st_reader.torch.load_file(path), tensors)
    with st_reader.safe_open(path, "pt") as f:
        _same({k: f.get_tensor(k) for k in f.keys()}, tensors)
        _same(f.get_tensors(), tensors)
        assert tuple(f.get_slice("h")[:].shape) == (HUGE, 0)
        assert tuple(f.get_slice("h")[3:8].shape) == (5, 0)
        assert tuple(f.get_slice("h")[HUGE - 1].shape) == (0,)


def test_numpy_refuses_it_with_one_line_naming_the_tensor(saved):
    path, _ = saved
    line = re.escape(f"st_reader: tensor 'h' holds no element, but numpy has no array of shape "
                     f"[{HUGE}, 0] and dtype F32: ") + ".*" + re.escape(" (framework='pt' reads it)")
    with st_reader.safe_open(path, "np") as f:
        for call in (lambda: st_reader.load_file(path), lambda: f.get_tensor("h"),
                     lambda: f.get_slice("h")[:]):
            with pytest.raises(st_reader.Error, match="^" + line + "$"):
                call()
        # Rows that numpy can shape are read as any.
        assert f.get_slice("h")[3:8].shape == (5, 0)
