"""Hardened reader of safetensors models, with a parallel bulk loader.

    with st_reader.safe_open(path, framework="np") as f:
        for name in f.keys():
            array = f.get_tensor(name)
    tensors = st_reader.load_file(path, threads=0, direct=True)

path is a model directory (every *.safetensors shard in it), one file, or a
Python file object open on one. A missing file raises FileNotFoundError (an
st_reader.Error as well); every other failure raises st_reader.Error (also
named SafetensorError), whose text is the reader's one line.
"""

import sys as _sys
import types as _types

from . import _native
# remote_options(reset=False, **options): how later opens of URLs reach them
# (docs/python.md lists the options).
from ._native import remote_options
from ._errors import (Error, SafetensorError, _ArgTypeError, _FileNotFound, _NotAHandle,
                      _NulInPath, _PermissionDenied, _SerializeTypeError, _SystemFailure)
from ._open import _safe_open_handle, check, load_file, safe_open
from ._serialize import deserialize, serialize, serialize_file
from ._tensor_spec import TensorSpec

__version__ = _native.__version__

__all__ = ["Error", "SafetensorError", "TensorSpec", "safe_open", "serialize", "serialize_file",
           "deserialize", "load_file", "check", "use_as_safetensors", "remote_options",
           "__version__"]


def use_as_safetensors() -> "_types.ModuleType":
    """Makes `import safetensors`, `import safetensors.torch`, `from
    safetensors.numpy import ...` resolve to st_reader in this interpreter
    from now on, whether or not the reference package is installed, and
    returns the module `safetensors` now stands for. Call it before
    importing what uses safetensors (transformers): a module imported
    earlier keeps the functions it took. importlib.metadata reports the
    distribution "safetensors" at the version of the API followed, with
    st_reader's own as its local part (0.8.0+st.reader.X)."""
    from . import _standin
    return _standin.install(_sys.modules[__name__])
