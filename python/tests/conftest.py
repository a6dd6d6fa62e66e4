import os
import sys

import pytest

# The remote tests' servers and their fixtures (remote_servers, s3_server, proxy, www).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "remote"))
from remote_fixtures import proxy, remote_servers, s3_server, www  # noqa: E402,F401

from st_files import write_model


@pytest.fixture
def model(tmp_path):
    """(directory, {name: array numpy reads}) of a three-shard model."""
    return tmp_path / "model", write_model(tmp_path / "model")
