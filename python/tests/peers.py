"""The packages the tests compare st_reader against (the reference package
`safetensors`, transformers), installed only where the tests run, and this
project's own build outputs.

A test that needs one skips, saying which and why, where it is not
installed (Debian's torch 1.13 environment has neither); in the environment
that must have them (CI's torch 2.13 one sets ST_TEST_REQUIRE_REFERENCE=1)
the skip is a failure, so that a broken install cannot pass as a run."""

import importlib
import os
import pathlib
import sys

import pytest

REQUIRED = os.environ.get("ST_TEST_REQUIRE_REFERENCE") == "1"
REFERENCE_VERSION = "0.8.0"
ROOT = pathlib.Path(__file__).resolve().parents[2]


def missing(why):
    """A skip, or where the peers are required a failure, saying why."""
    if REQUIRED:
        pytest.fail(f"ST_TEST_REQUIRE_REFERENCE=1: {why}", pytrace=False)
    pytest.skip(why)


def require(name):
    """The module name, imported; a skip (or, where required, a failure)
    when it does not import."""
    try:
        return importlib.import_module(name)
    except ImportError as e:
        missing(f"{name} does not import here ({e}); the comparisons with it need it")


def reference():
    """The reference package itself, at the version the tests compare with:
    never st_reader standing in for it (use_as_safetensors() in this
    interpreter would have put st_reader in its place)."""
    ref = require("safetensors")
    if "st_reader" in (getattr(sys.modules["safetensors"], "__file__", "") or "") or \
            not hasattr(ref, "_safetensors_rust"):
        pytest.fail("import safetensors gives st_reader in this interpreter: the comparison "
                    "would be st_reader against itself")
    require("safetensors.torch")
    if ref.__version__ != REFERENCE_VERSION:
        missing(f"safetensors {ref.__version__} is installed; the tests compare with "
                f"{REFERENCE_VERSION}")
    return ref


def build_output(relative):
    """A file of the build tree (ST_TEST_BUILD_DIR, which ctest and CI set),
    e.g. "st_inspect"; a skip, or where required a failure, without one."""
    build = os.environ.get("ST_TEST_BUILD_DIR")
    if not build:
        missing(f"ST_TEST_BUILD_DIR names no build tree, so {relative} is not at hand")
    path = pathlib.Path(build) / relative
    if not path.is_file():
        missing(f"{path} is not built")
    return path
