import pytest

from st_files import write_model


@pytest.fixture
def model(tmp_path):
    """(directory, {name: array numpy reads}) of a three-shard model."""
    return tmp_path / "model", write_model(tmp_path / "model")
