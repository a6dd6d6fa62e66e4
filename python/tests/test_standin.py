"""st_reader.use_as_safetensors(): `safetensors` and its submodules resolve to
st_reader in the interpreter that calls it. Each case runs in an interpreter
of its own, since the call changes sys.modules for good."""

import os
import subprocess
import sys
import textwrap

import pytest

import st_reader
from peers import require

HERE = os.path.dirname(os.path.abspath(__file__))


def run(code, *extra_path):
    """Runs code in a fresh interpreter that imports this st_reader; its
    failure fails the test with what it printed."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.dirname(st_reader.__file__)),
                                         *extra_path, env.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


# Hides an installed reference package from the import system and from
# importlib.metadata, as on a machine without it.
HIDE_REFERENCE = """
import importlib.abc, importlib.metadata, sys
class Hide(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == "safetensors" or name.startswith("safetensors."):
            raise ModuleNotFoundError(name)
    def find_distributions(self, context=None):
        return iter(())
sys.meta_path.insert(0, Hide())
real = importlib.metadata.Distribution.discover
importlib.metadata.Distribution.discover = classmethod(
    lambda cls, **kw: (d for d in real(**kw)
                       if not (isinstance(d, importlib.metadata.PathDistribution)
                               and d.metadata["Name"] == "safetensors")))
try:
    import safetensors
    raise SystemExit("the reference was not hidden")
except ModuleNotFoundError:
    pass
"""

RESOLVES = """
import importlib, importlib.metadata, importlib.util
import st_reader, st_reader.numpy
got = st_reader.use_as_safetensors()
import safetensors
import safetensors.numpy
from safetensors.numpy import load_file, save_file
from safetensors import safe_open, SafetensorError, TensorSpec, serialize, deserialize
assert got is safetensors
assert safetensors.numpy is st_reader.numpy and load_file is st_reader.numpy.load_file
assert save_file is st_reader.numpy.save_file
assert (safe_open, SafetensorError, TensorSpec) == (st_reader.safe_open, st_reader.Error, st_reader.TensorSpec)
assert (serialize, deserialize) == (st_reader.serialize, st_reader.deserialize)
assert safetensors._safe_open_handle is st_reader._safe_open_handle
# The module keeps its own identity: the import machinery does not rename it.
assert st_reader.numpy.__spec__.name == "st_reader.numpy", st_reader.numpy.__spec__
version = importlib.metadata.version("safetensors")
assert version == safetensors.__version__ == "0.8.0+st.reader." + st_reader.__version__, version
assert importlib.metadata.version("SafeTensors") == version  # names compare normalised
assert importlib.util.find_spec("safetensors") is not None
try:
    import safetensors.flax
    raise SystemExit("safetensors.flax imported")
except ModuleNotFoundError as e:
    assert "No module named 'safetensors.flax'" in str(e), e
import warnings
with warnings.catch_warnings():
    warnings.simplefilter("error")  # the stand-in's own modules are nothing to warn of
    assert st_reader.use_as_safetensors() is safetensors  # a second call changes nothing
import sys
assert sum(type(f).__name__ == "_Finder" for f in sys.meta_path) == 1
"""


@pytest.mark.parametrize("reference", ["hidden", "as installed"])
def test_safetensors_resolves_to_st_reader(reference):
    run((HIDE_REFERENCE if reference == "hidden" else "") + RESOLVES)


def test_modules_imported_after_the_call_save_and_load_through_st_reader(tmp_path):
    pytest.importorskip("torch")
    path = tmp_path / "m.safetensors"
    run(f"""
    import st_reader
    st_reader.use_as_safetensors()
    import torch
    import safetensors.torch
    from safetensors.torch import save_file, load_file, safe_open, storage_ptr
    assert safetensors.torch is st_reader.torch
    import st_reader.torch as ours
    assert (save_file, load_file, safe_open) == (ours.save_file, ours.load_file, st_reader.safe_open)
    save_file({{"w": torch.arange(6.0).reshape(2, 3)}}, {str(path)!r}, metadata={{"format": "pt"}})
    with safetensors.safe_open({str(path)!r}, framework="pt") as f:
        assert type(f) is st_reader.safe_open and f.metadata() == {{"format": "pt"}}
        assert torch.equal(f.get_tensor("w"), torch.arange(6.0).reshape(2, 3))
    """)


def test_the_reference_imported_before_the_call_is_replaced():
    require("safetensors")
    run("""
    import warnings
    import safetensors, safetensors.numpy
    import st_reader
    with warnings.catch_warnings(record=True) as told:
        warnings.simplefilter("always")
        st_reader.use_as_safetensors()
    [message] = [str(w.message) for w in told if w.category is RuntimeWarning]
    assert message.startswith("st_reader.use_as_safetensors(): safetensors, "), message
    assert "safetensors.numpy " in message and message.endswith(
        "had been imported before the call; modules that took names from it keep the reference's"), message
    import safetensors as again
    import safetensors.numpy as np_again
    assert again is not safetensors and again.safe_open is st_reader.safe_open
    assert np_again.load_file.__module__ == "st_reader.numpy"
    """)


def test_transformers_takes_its_loading_and_saving_from_st_reader():
    require("transformers")
    pytest.importorskip("torch")
    run(HIDE_REFERENCE + """
    import st_reader, st_reader.torch
    st_reader.use_as_safetensors()
    import transformers.modeling_utils as m
    assert m.safe_open is st_reader.safe_open
    assert m.safe_save_file is st_reader.torch.save_file and m._safe_load_bytes is st_reader.torch.load
    """)
