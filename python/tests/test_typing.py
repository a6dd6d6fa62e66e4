"""The package's type information: py.typed and the native module's stub
installed beside it, the stub naming exactly what the module has."""

import ast
import os

import st_reader
from st_reader import _native

PACKAGE = os.path.dirname(st_reader.__file__)


def test_the_type_marker_and_the_stub_are_installed_with_the_package():
    for name in ("py.typed", "_native.pyi"):
        assert os.path.isfile(os.path.join(PACKAGE, name)), name


def _stub():
    """{name: None for a function or value, {method names} for a class}."""
    with open(os.path.join(PACKAGE, "_native.pyi")) as f:
        tree = ast.parse(f.read())
    out = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            out[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
        elif isinstance(node, ast.FunctionDef):
            out[node.name] = None
        elif isinstance(node, ast.AnnAssign):
            out[node.target.id] = None
    return out


def _public(obj):
    return {n for n in dir(obj) if not n.startswith("_")}


def test_the_stub_names_what_the_native_module_has():
    stub = _stub()
    module_names = _public(_native) | {"__version__"}
    assert module_names == set(stub), "the stub and st_reader._native name different things"
    for name, methods in stub.items():
        if isinstance(methods, set):
            cls = getattr(_native, name)
            want = _public(cls) | ({"__init__"} if "__init__" in methods else set())
            if cls is _native.Error:
                want = set()  # an exception class: Exception's members
            assert methods == want, name
