"""The test servers themselves: range requests over HTTP and verified HTTPS,
signed S3 requests (and a wrong signature refused), and each fault of the
proxy as a plain client sees it."""

import http.client
import os
import socket
import ssl
import subprocess
import sys
import time
import urllib.parse

import pytest

import servers
from remote_fixtures import proxy, remote_servers, s3_server, www  # noqa: F401

BODY = bytes(range(256)) * 4096  # 1 MiB


def get(base, path, rng=None, cafile=None, timeout=30):
    """(status, headers, body, error) of one GET; a broken body is an error, not an exception."""
    u = urllib.parse.urlsplit(base)
    if u.scheme == "https":
        ctx = ssl.create_default_context(cafile=cafile)
        conn = http.client.HTTPSConnection(u.hostname, u.port, context=ctx, timeout=timeout)
    else:
        conn = http.client.HTTPConnection(u.hostname, u.port, timeout=timeout)
    try:
        conn.request("GET", path, headers={"Range": rng} if rng else {})
        resp = conn.getresponse()
        headers = {k.lower(): v for k, v in resp.getheaders()}
        try:
            return resp.status, headers, resp.read(), None
        except (http.client.IncompleteRead, OSError) as e:
            return resp.status, headers, None, type(e).__name__
    finally:
        conn.close()


@pytest.fixture
def served(www):
    d, url = www
    with open(os.path.join(d, "blob.bin"), "wb") as f:
        f.write(BODY)
    return url + "/blob.bin"


@pytest.mark.parametrize("base", ["http", "https", "https_localhost"])
def test_ranges(remote_servers, served, base):
    status, headers, body, err = get(remote_servers[base], served, "bytes=1000-1999",
                                     cafile=remote_servers["ca"])
    assert (status, err, body) == (206, None, BODY[1000:2000])
    assert headers["content-range"] == f"bytes 1000-1999/{len(BODY)}"
    assert headers["etag"]


def test_https_needs_the_ca(remote_servers, served):
    with pytest.raises(ssl.SSLCertVerificationError):
        get(remote_servers["https"], served, "bytes=0-9", cafile=None)


def test_s3_signed(s3_server):
    servers.s3_put(s3_server, "harness/blob.bin", BODY)
    status, headers, body = servers.s3_request(s3_server, "GET", "harness/blob.bin",
                                               headers={"range": "bytes=10-19"})
    assert (status, body) == (206, BODY[10:20])
    # Through the proxy, with the Host it signed: the signature still holds.
    status, _, body = servers.s3_request(s3_server, "GET", "harness/blob.bin",
                                         endpoint=s3_server["proxy"]["s3"])
    assert (status, body) == (200, BODY)
    bad = dict(s3_server, s3=dict(s3_server["s3"], secret_access_key="wrong"))
    status, _, body = servers.s3_request(bad, "GET", "harness/blob.bin")
    assert status == 403 and b"SignatureDoesNotMatch" in body


def test_s3_listing(s3_server):
    for i in range(3):
        servers.s3_put(s3_server, f"listed/{i}.bin", b"x" * i)
    status, _, body = servers.s3_request(s3_server, "GET", "", query={"list-type": "2",
                                                                      "prefix": "listed/"})
    assert status == 200
    assert [body.count(f"<Key>listed/{i}.bin</Key>".encode()) for i in range(3)] == [1, 1, 1]


RNG = "bytes=4096-8191"
WANT = BODY[4096:8192]


def expect_drop(status, headers, body, err):
    assert status == 206 and body is None and err is not None


def expect_status(code):
    def check(status, headers, body, err):
        assert status == code and err is None
        assert headers.get("retry-after") == ("2" if code == 429 else None)
    return check


def expect_truncate(status, headers, body, err):
    assert (status, err) == (206, None)
    assert headers["content-range"] == f"bytes 4096-8191/{len(BODY)}"
    assert body == WANT[:100]


def expect_change(status, headers, body, err, etag):
    assert (status, err) == (206, None)
    assert headers["etag"] != etag
    assert body == bytes(b ^ 0xFF for b in WANT)


FAULTS = [
    ({"fault": "drop", "at": 100}, expect_drop),
    ({"fault": "status", "status": 503}, expect_status(503)),
    ({"fault": "status", "status": 429, "retry_after": "2"}, expect_status(429)),
    ({"fault": "truncate", "at": 100}, expect_truncate),
    ({"fault": "change"}, expect_change),
]


@pytest.mark.parametrize("rule,check", FAULTS, ids=[r["fault"] + str(r.get("status", ""))
                                                    for r, _ in FAULTS])
def test_proxy_faults(proxy, served, rule, check):
    base = proxy["proxy"]["http"]
    etag = get(base, served, RNG)[1]["etag"]
    servers.set_faults(proxy, "http", [dict(rule, part="data")])
    # A header read (from byte 0) is not what the rule picks.
    assert get(base, served, "bytes=0-99")[2] == BODY[:100]
    result = get(base, served, RNG)
    if rule["fault"] == "change":
        check(*result, etag)
    else:
        check(*result)
    # One request broken, the next one whole again.
    assert get(base, served, RNG)[2] == WANT
    stats = servers.proxy_stats(proxy)["http"]
    assert stats["requests"] == 4
    assert [r[2] for r in stats["log"]] == [RNG, "bytes=0-99", RNG, RNG]


def test_proxy_stall(proxy, served):
    servers.set_faults(proxy, "http", [{"fault": "stall", "at": 10, "part": "header"}])
    # The stall lasts a minute: a client waiting a second gives up.
    status, _, body, err = get(proxy["proxy"]["http"], served, "bytes=0-4095", timeout=1)
    assert status == 206 and body is None and err in ("timeout", "TimeoutError")


def test_proxy_skip_and_times(proxy, served):
    servers.set_faults(proxy, "http", [{"fault": "status", "status": 503, "skip": 1, "times": 2}])
    codes = [get(proxy["proxy"]["http"], served, RNG)[0] for _ in range(5)]
    assert codes == [206, 503, 503, 206, 206]


def test_proxy_counts_bytes(proxy, served):
    base = proxy["proxy"]["http"]
    get(base, served, "bytes=0-99")
    get(base, served)
    stats = servers.proxy_stats(proxy)["http"]
    assert stats["requests"] == 2 and stats["body_bytes"] == 100 + len(BODY)
    assert stats["bytes"] > stats["body_bytes"]


def test_nothing_left_after_stop(tmp_path):
    if os.environ.get("ST_REMOTE_STATE"):
        pytest.skip("the servers of this run are CTest's")
    state = servers.start(str(tmp_path / "s"))
    pids = state["pids"]
    ports = [int(urllib.parse.urlsplit(state[k]).port) for k in ("http", "https")]
    servers.stop(str(tmp_path / "s"))
    assert [servers._start_time(p) == st for p, st in pids.values()] == [False] * len(pids)
    for port in ports:
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=1).close()


def test_servers_end_with_their_owner(tmp_path):
    """Servers whose starter ends without stopping them end too."""
    if os.environ.get("ST_REMOTE_STATE"):
        pytest.skip("the servers of this run are CTest's")
    d = tmp_path / "s"
    code = (f"import os, sys; sys.path.insert(0, {os.path.dirname(servers.__file__)!r}); "
            f"import servers; servers.start({str(d)!r}); os._exit(0)")
    subprocess.run([sys.executable, "-c", code], check=True, env=dict(os.environ))
    pids = servers.load(str(d))["pids"]
    try:
        # The proxy looks every half second; a generous bound for a loaded machine.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and any(servers._start_time(p) == st
                                                  for p, st in pids.values()):
            time.sleep(0.1)
        assert [servers._start_time(p) == st for p, st in pids.values()] == [False] * len(pids)
    finally:
        servers.stop(str(d))  # should the test fail, nothing stays behind
