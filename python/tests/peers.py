"""The programs the differential tests compare st_reader with: the format's
reference package (safetensors 0.8.0), transformers, and this project's own
build outputs. Each is found here or the test skips, saying why; with
ST_TEST_REQUIRE_PEERS set in the environment (CI sets it where it installs
them) a missing one fails the test instead, so that a run there cannot pass
without comparing anything.
"""

import importlib
import os
import pathlib
import sys

import pytest

REFERENCE_VERSION = "0.8.0"
ROOT = pathlib.Path(__file__).resolve().parents[2]


def missing(why):
    """Skips the test, or fails it where the peers must be there."""
    if os.environ.get("ST_TEST_REQUIRE_PEERS"):
        pytest.fail(f"{why} (ST_TEST_REQUIRE_PEERS is set)", pytrace=False)
    pytest.skip(why)


def reference():
    """The reference package itself: never st_reader standing in for it
    (a stand-in call in this interpreter would have replaced the modules)."""
    try:
        ref = importlib.import_module("safetensors")
        importlib.import_module("safetensors.torch")
        importlib.import_module("safetensors._safetensors_rust")
    except ImportError as e:
        missing(f"the reference package safetensors {REFERENCE_VERSION} is not installed ({e})")
    if getattr(ref, "__version__", None) != REFERENCE_VERSION:
        missing(f"safetensors {getattr(ref, '__version__', '?')} is installed, the tests compare "
                f"with {REFERENCE_VERSION}")
    if "st_reader" in (getattr(sys.modules["safetensors"], "__file__", "") or ""):
        pytest.fail("import safetensors gives st_reader in this interpreter: the comparison "
                    "would be st_reader against itself")
    return ref


def build_output(relative):
    """A file of the build tree ctest runs the tests from (ST_TEST_BUILD_DIR,
    which the build sets for them), e.g. "tools/st_inspect/st_inspect"."""
    build = os.environ.get("ST_TEST_BUILD_DIR")
    if not build:
        missing("ST_TEST_BUILD_DIR names no build tree (ctest sets it): " + relative +
                " is not at hand")
    path = pathlib.Path(build) / relative
    if not path.is_file():
        missing(f"{path} is not built")
    return path
