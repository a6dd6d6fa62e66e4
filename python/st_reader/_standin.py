"""st_reader standing in for the module `safetensors` in this interpreter, so
that code which imports it (and cannot be edited: transformers, accelerate,
diffusers) loads and saves through st_reader.

use_as_safetensors() puts a module named "safetensors" into sys.modules and a
finder first on sys.meta_path that resolves every `safetensors.X` to
`st_reader.X` itself (one module object, never a second copy of its code),
and answers importlib.metadata's lookups of the distribution "safetensors",
whose version checks (transformers' "safetensors>=...") would otherwise fail
where the reference package is not installed."""

import importlib as _importlib
import importlib.abc as _abc
import importlib.machinery as _machinery
import importlib.metadata as _metadata
import re as _re
import sys as _sys
import types as _types
import warnings as _warnings

# The API whose names and behaviour st_reader.numpy and st_reader.torch
# follow; the version the stand-in gives, with st_reader's own as its local
# part, so that a check for "safetensors>=0.8.0" passes and the text still
# says what answered.
API_VERSION = "0.8.0"
_NAME = "safetensors"
_PREFIX = _NAME + "."
# What the top-level module of the reference offers, taken from st_reader.
_TOP_NAMES = ("safe_open", "_safe_open_handle", "SafetensorError", "TensorSpec", "serialize",
              "serialize_file", "deserialize")


def version(own):
    return f"{API_VERSION}+st.reader.{own}"


class _Distribution(_metadata.Distribution):
    """The metadata of the distribution "safetensors" as the stand-in: its name
    and version, no files."""

    def __init__(self, text):
        self._text = text

    def read_text(self, filename):
        return self._text if filename in ("METADATA", "PKG-INFO") else None

    def locate_file(self, path):
        return path


class _Loader(_abc.Loader):
    """Gives an st_reader module already imported; the import machinery sets
    its __spec__ to the spec it asked for, which exec_module puts back, so the
    module keeps its own identity (reload, pickling, tools)."""

    def __init__(self, module):
        self._module = module
        self._own_spec = getattr(module, "__spec__", None)

    def create_module(self, spec):
        return self._module

    def exec_module(self, module):
        if self._own_spec is not None:
            module.__spec__ = self._own_spec


class _Finder(_abc.MetaPathFinder):
    def __init__(self, top, dist):
        self._top = top
        self._dist = dist

    def find_spec(self, fullname, path=None, target=None):
        if fullname == _NAME:
            return _machinery.ModuleSpec(_NAME, _Loader(self._top), is_package=True)
        if not fullname.startswith(_PREFIX):
            return None
        rest = fullname[len(_PREFIX):]
        try:
            module = _importlib.import_module("st_reader." + rest)
        except ModuleNotFoundError as e:
            if e.name is not None and e.name.startswith("st_reader"):
                raise ModuleNotFoundError(
                    f"No module named '{fullname}': st_reader stands in for safetensors here and "
                    f"has no module '{rest}'", name=fullname) from None
            raise  # what st_reader.X itself needs (torch) is missing: told as it is
        return _machinery.ModuleSpec(fullname, _Loader(module),
                                     is_package=hasattr(module, "__path__"))

    def find_distributions(self, context=_metadata.DistributionFinder.Context()):
        name = context.name
        # Distribution names compare as the packaging rules normalise them:
        # case and runs of "-", "_", "." do not count.
        if name is None or _re.sub(r"[-_.]+", "-", name).lower() == _NAME:
            yield self._dist


def _top_module(st_reader):
    """The module `safetensors`: the reference's top-level names, bound to
    st_reader's objects, and its submodules (numpy, torch) on first use."""
    top = _types.ModuleType(_NAME, "st_reader standing in for safetensors (st_reader.use_as_safetensors)")
    for name in _TOP_NAMES:
        setattr(top, name, getattr(st_reader, name))
    top.__version__ = version(st_reader.__version__)
    top.__path__ = []  # a package: its submodules come from the finder alone
    top.__spec__ = _machinery.ModuleSpec(_NAME, None, is_package=True)
    top.__spec__.submodule_search_locations = []

    def __getattr__(attr):  # safetensors.torch after a bare `import safetensors`
        if attr.startswith("__"):
            raise AttributeError(attr)
        try:
            return _importlib.import_module(_PREFIX + attr)
        except ModuleNotFoundError:
            raise AttributeError(f"module 'safetensors' has no attribute '{attr}'") from None

    top.__getattr__ = __getattr__
    return top


def _is_ours(module, finder):
    return module is finder._top or getattr(module, "__name__", "").startswith("st_reader")


def install(st_reader):
    """Makes `safetensors` and its submodules resolve to st_reader from now on
    in this interpreter; a second call changes nothing. Modules that imported
    the reference before the call keep the objects they hold."""
    finder = next((f for f in _sys.meta_path if isinstance(f, _Finder)), None)
    if finder is None:
        top = _top_module(st_reader)
        text = f"Metadata-Version: 2.1\nName: {_NAME}\nVersion: {top.__version__}\n"
        finder = _Finder(top, _Distribution(text))
        _sys.meta_path.insert(0, finder)
    # Whatever the reference left in sys.modules goes: every later import
    # asks the finder. What imported it before keeps its objects, which
    # the caller is told, since those calls do not go through st_reader.
    earlier = sorted(n for n, m in _sys.modules.items()
                     if (n == _NAME or n.startswith(_PREFIX)) and not _is_ours(m, finder))
    for name in [n for n in _sys.modules if n == _NAME or n.startswith(_PREFIX)]:
        del _sys.modules[name]
    if earlier:
        _warnings.warn(f"st_reader.use_as_safetensors(): {', '.join(earlier)} had been imported "
                       "before the call; modules that took names from it keep the reference's",
                       RuntimeWarning, stacklevel=3)
    _sys.modules[_NAME] = finder._top
    return finder._top
