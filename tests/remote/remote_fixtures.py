"""pytest's way to the test servers (servers.py): the session's servers,
started by CTest's fixture (ST_REMOTE_STATE names their state directory)
or else by the first test that needs them, and stopped when the session
ends. Where nginx (or moto, for S3) is missing the tests that need it skip,
unless ST_TEST_REQUIRE_REMOTE=1 makes that a failure (as in CI)."""

import os
import shutil
import tempfile

import pytest

import servers


def _missing(what):
    if os.environ.get("ST_TEST_REQUIRE_REMOTE") == "1":
        pytest.fail(f"{what}, and ST_TEST_REQUIRE_REMOTE=1")
    pytest.skip(what)


@pytest.fixture(scope="session")
def remote_servers():
    """The state of the running servers (servers.start() lists its fields)."""
    given = os.environ.get("ST_REMOTE_STATE")
    if given:
        yield servers.load(given)
        return
    for tool in ("nginx", "openssl"):
        if shutil.which(tool) is None:
            _missing(f"{tool} is not installed")
    d = tempfile.mkdtemp(prefix="st_remote_")
    try:
        yield servers.start(d)
    finally:
        servers.stop(d)
        shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def s3_server(remote_servers):
    if remote_servers["s3"] is None:
        _missing(f"the S3 server (moto {servers.moto_pinned()}) is not installed; set ST_MOTO_PYTHON "
                 "to a python with tests/remote/moto-requirements.txt")
    return remote_servers


@pytest.fixture
def proxy(remote_servers):
    """The servers, with the proxy's rules and counts cleared before and after the test."""
    servers.reset_proxy(remote_servers)
    yield remote_servers
    servers.reset_proxy(remote_servers)


@pytest.fixture
def www(remote_servers):
    """A fresh directory under nginx's root: (path, its URL path)."""
    d = tempfile.mkdtemp(dir=remote_servers["root"])
    os.chmod(d, 0o755)
    yield d, "/" + os.path.basename(d)
    shutil.rmtree(d, ignore_errors=True)
