"""The packages the tests compare st_reader against (the reference package
`safetensors`, transformers), installed only where the tests run.

A test that needs one skips, saying which and why, where it is not
installed (Debian's torch 1.13 environment has neither); in the environment
that must have them (CI's torch 2.13 one sets ST_TEST_REQUIRE_REFERENCE=1)
the skip is a failure, so that a broken install cannot pass as a run."""

import importlib
import os

import pytest

REQUIRED = os.environ.get("ST_TEST_REQUIRE_REFERENCE") == "1"


def require(name):
    """The module name, imported; a skip (or, where required, a failure)
    when it does not import."""
    try:
        return importlib.import_module(name)
    except ImportError as e:
        why = f"{name} does not import here ({e}); the comparisons with it need it"
        if REQUIRED:
            pytest.fail(f"ST_TEST_REQUIRE_REFERENCE=1: {why}", pytrace=False)
        pytest.skip(why)
