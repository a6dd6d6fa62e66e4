"""Remote models through the package: safe_open, load_file (numpy and torch)
and load_sharded given http(s):// and s3:// URLs of a model that nginx and
the S3 server serve (tests/remote), against the same model read locally;
and every fault of the proxy ending in the exact bytes or one st_reader.Error
naming the URL."""

import json
import os
import pathlib
import shutil
import struct
import tempfile

import numpy as np
import pytest

import servers
import st_reader
import st_reader.numpy
from st_files import pattern, shard_bytes, write_shard



@pytest.fixture(autouse=True, scope="module")
def reads_urls():
    """A module built without libcurl has nothing to test here; where the
    remote tests are required (CI), that is itself the failure."""
    if not st_reader._native.reads_urls:
        if os.environ.get("ST_TEST_REQUIRE_REMOTE") == "1":
            pytest.fail("st_reader was built without libcurl, and ST_TEST_REQUIRE_REMOTE=1")
        pytest.skip("st_reader built without libcurl")

# Every dtype of the format, over two shards, with a tensor large enough to
# take several ranges of a load.
DTYPES = ["BOOL", "U8", "I8", "I16", "U16", "F16", "BF16", "I32", "U32", "F32", "C64", "F64",
          "I64", "U64", "F8_E5M2", "F8_E4M3", "F8_E8M0", "F8_E4M3FNUZ", "F8_E5M2FNUZ", "F4",
          "F6_E2M3", "F6_E3M2"]
SIZE = {"BOOL": 1, "C64": 8, "F64": 8, "I64": 8, "U64": 8, "I32": 4, "U32": 4, "F32": 4,
        "I16": 2, "U16": 2, "F16": 2, "BF16": 2}
BIG = ("big", "F32", (512, 1024))  # 2 MiB


def _tensors():
    out = []
    for i, dtype in enumerate(DTYPES):
        if dtype == "F4":
            shape, n = (6, 4), 12
        elif dtype in ("F6_E2M3", "F6_E3M2"):
            shape, n = (2, 4), 6
        else:
            shape = (3, 5)
            n = 15 * SIZE.get(dtype, 1)
        raw = pattern(n, i)
        if dtype == "BOOL":
            raw = bytes(b & 1 for b in raw)
        out.append((f"t.{dtype}", dtype, shape, raw))
    name, dtype, shape = BIG
    out.append((name, dtype, shape, pattern(4 * shape[0] * shape[1], 99)))
    return out


def _publish(state, directory, prefix):
    """The model's files into a directory nginx serves and under prefix in the bucket."""
    tensors = _tensors()
    shards = [tensors[: len(tensors) // 2], tensors[len(tensors) // 2:]]
    weight_map = {}
    for k, part in enumerate(shards):
        name = f"model-{k + 1:05}-of-00002.safetensors"
        write_shard(directory / name, part, {"shard": str(k)})
        weight_map.update({t[0]: name for t in part})
    (directory / "model.safetensors.index.json").write_text(
        json.dumps({"metadata": {}, "weight_map": weight_map}))
    if state["s3"] is not None:
        for f in sorted(directory.iterdir()):
            servers.s3_put(state, f"{prefix}/{f.name}", f.read_bytes())


@pytest.fixture(scope="module")
def published(remote_servers):
    """(local directory, URL path under nginx, key prefix in the bucket)."""
    d = pathlib.Path(tempfile.mkdtemp(dir=remote_servers["root"]))
    os.chmod(d, 0o755)
    prefix = "models/" + d.name
    _publish(remote_servers, d, prefix)
    yield d, "/" + d.name, prefix
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(autouse=True)
def fast_retries():
    """Retries that wait little, so that the fault tests take no time; the
    defaults come back after each test."""
    st_reader.remote_options(reset=True, backoff_ms=10, backoff_max_ms=50)
    yield
    st_reader.remote_options(reset=True)


def _s3_options(state):
    s3 = state["s3"]
    st_reader.remote_options(endpoint_url=s3["endpoint"], aws_region=s3["region"],
                             aws_access_key_id=s3["access_key_id"],
                             aws_secret_access_key=s3["secret_access_key"])


def _url(state, published, kind):
    """The model's URL of a kind, with the options it needs set."""
    _, path, prefix = published
    index = "/model.safetensors.index.json"
    if kind == "http":
        return state["http"] + path + index
    if kind == "https":
        st_reader.remote_options(ca_bundle=state["ca"])
        return state["https"] + path + index
    if kind == "s3-index":
        _s3_options(state)
        return f"s3://{state['s3']['bucket']}/{prefix}{index}"
    if state["s3"] is None:
        pytest.skip("no S3 server")
    _s3_options(state)
    return f"s3://{state['s3']['bucket']}/{prefix}/"  # listed


def _raw(a):
    return np.ascontiguousarray(a).tobytes()


KINDS = ["http", "https", "s3-index", "s3-listed"]


@pytest.mark.parametrize("kind", KINDS)
def test_load_file_equals_local(request, remote_servers, published, kind):
    if kind.startswith("s3"):
        request.getfixturevalue("s3_server")
    want = st_reader.numpy.load_file(published[0])
    got = st_reader.numpy.load_file(_url(remote_servers, published, kind))
    assert sorted(got) == sorted(want)
    assert {n: (a.dtype, a.shape, _raw(a)) for n, a in got.items()} == \
        {n: (a.dtype, a.shape, _raw(a)) for n, a in want.items()}


def test_a_hub_model_id(remote_servers, published, monkeypatch):
    """hf://OWNER/MODEL through the hub's resolve URLs under HF_ENDPOINT
    (here nginx, serving a copy of the model where a hub would), with the
    token as the hub takes it."""
    hub = pathlib.Path(tempfile.mkdtemp(dir=remote_servers["root"]))
    os.chmod(hub, 0o755)
    try:
        shutil.copytree(published[0], hub / "owner" / "model" / "resolve" / "main")
        monkeypatch.setenv("HF_ENDPOINT", remote_servers["http"] + "/" + hub.name)
        monkeypatch.setenv("HF_TOKEN", "hf_test")
        want = st_reader.numpy.load_file(published[0])
        got = st_reader.numpy.load_file("hf://owner/model")
        assert {n: _raw(a) for n, a in got.items()} == {n: _raw(a) for n, a in want.items()}
        line = _one_error(lambda: st_reader.load_file("hf://owner/missing"), "hf://owner/missing")
        assert "404" in line
    finally:
        shutil.rmtree(hub, ignore_errors=True)


def test_torch_load_file_equals_local(remote_servers, published):
    torch = pytest.importorskip("torch")
    import st_reader.torch

    def raw(t):
        return t.contiguous().reshape(-1).view(torch.uint8).numpy().tobytes()

    want = st_reader.torch.load_file(published[0])
    got = st_reader.torch.load_file(_url(remote_servers, published, "http"))
    assert {n: (t.dtype, tuple(t.shape), raw(t)) for n, t in got.items()} == \
        {n: (t.dtype, tuple(t.shape), raw(t)) for n, t in want.items()}


def test_safe_open_slices_and_metadata(remote_servers, published):
    url = _url(remote_servers, published, "https")
    with st_reader.safe_open(published[0], "np") as local, st_reader.safe_open(url, "np") as f:
        assert f.keys() == local.keys()
        assert f.metadata() == local.metadata()
        for index in [(slice(1, 3),), (slice(100, 101), slice(7, 900)), (slice(None), slice(0, 1))]:
            assert _raw(f.get_slice("big")[index]) == _raw(local.get_slice("big")[index])
        assert _raw(f.get_tensor("t.BF16")) == _raw(local.get_tensor("t.BF16"))


def test_check_of_a_remote_model(proxy, published, www):
    url = _url(proxy, published, "http")
    assert st_reader.check(url) == []
    # A shard whose tensor runs past its end: the local file's problems,
    # with the URL for the path, from the headers alone.
    d, path = www
    shard = pathlib.Path(d) / "cut.safetensors"
    shard.write_bytes(shard_bytes(json.dumps(
        {"w": {"dtype": "U8", "shape": [100], "data_offsets": [0, 100]}}), b"x" * 10))
    local = st_reader.check(shard)
    assert local  # the case is a problem at all
    servers.reset_proxy(proxy)
    remote = proxy["proxy"]["http"] + path + "/cut.safetensors"
    assert st_reader.check(remote) == [dict(p, file=remote) for p in local]
    assert servers.proxy_stats(proxy)["http"]["requests"] == 1


def test_the_default_open_judges_each_shard_from_the_bytes_it_fetched(proxy, published, www):
    # The default open judges every shard as the reference would, from the
    # header it fetched: the index and one range per shard, none asked for
    # twice.
    with st_reader.safe_open(_proxy_url(proxy, published), "np") as f:
        assert len(f.keys()) == len(_tensors())
    assert servers.proxy_stats(proxy)["http"]["requests"] == 3
    # A shard only that judgement refuses (its data leaves a gap): refused
    # with the local file's line, the URL for the path, at no extra request.
    d, path = www
    shard = pathlib.Path(d) / "gap.safetensors"
    shard.write_bytes(shard_bytes(json.dumps(
        {"w": {"dtype": "U8", "shape": [2], "data_offsets": [2, 4]}}), b"xxxx"))
    with st_reader.safe_open(shard, "np", strict=False):
        pass
    with pytest.raises(st_reader.Error) as local:
        st_reader.safe_open(shard, "np")
    remote = proxy["proxy"]["http"] + path + "/gap.safetensors"
    servers.reset_proxy(proxy)
    with pytest.raises(st_reader.Error) as got:
        st_reader.safe_open(remote, "np")
    assert str(got.value) == str(local.value).replace(str(shard), remote)
    assert servers.proxy_stats(proxy)["http"]["requests"] == 1


def _proxy_url(state, published):
    return state["proxy"]["http"] + published[1] + "/model.safetensors.index.json"


def _needed(shard, plan_dim, rank, world_size):
    """The file's byte intervals a rank needs of a shard: its block of every
    tensor the plan splits on plan_dim (here: dimension 1 of a matrix), every
    other tensor whole."""
    head = shard.read_bytes()
    (n,) = struct.unpack("<Q", head[:8])
    header = json.loads(head[8:8 + n])
    base = 8 + n
    out = []
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = (base + o for o in entry["data_offsets"])
        if name not in plan_dim:
            out.append((begin, end))
            continue
        rows, cols = entry["shape"]
        item = (end - begin) // (rows * cols)
        block = -(-cols // world_size)
        lo, hi = min(rank * block, cols) * item, min((rank + 1) * block, cols) * item
        out += [(begin + r * cols * item + lo, begin + r * cols * item + hi) for r in range(rows)]
    return out


def _covered(interval, intervals):
    """Whether every byte of interval lies in one of intervals (sorted, merged here)."""
    merged = []
    for b, e in sorted(intervals):
        if merged and b <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], e)
        else:
            merged.append([b, e])
    b, e = interval
    return any(mb <= b and e <= me for mb, me in merged)


def test_each_rank_fetches_its_own_ranges(proxy, published):
    torch = pytest.importorskip("torch")
    from st_reader._sharded import load_sharded

    def raw(t):
        return t.contiguous().reshape(-1).view(torch.uint8).numpy().tobytes()

    url = _proxy_url(proxy, published)
    plan = {"big": 1}
    shard = published[0] / "model-00002-of-00002.safetensors"
    for rank in range(4):
        want = load_sharded(published[0], plan, rank=rank, world_size=4)
        servers.reset_proxy(proxy)
        got = load_sharded(url, plan, rank=rank, world_size=4)
        assert {n: raw(t) for n, t in got.items()} == {n: raw(t) for n, t in want.items()}
        # Past the header's first range, every byte asked of the shard that
        # holds the split tensor is one of this rank's: a quarter of each of
        # its rows, and the tensors it keeps whole.
        needed = _needed(shard, plan, rank, 4)
        for method, path, rng in servers.proxy_stats(proxy)["http"]["log"]:
            if "model-00002" not in path or rng.startswith("bytes=0-"):
                continue
            b, e = (int(x) for x in rng.split("=")[1].split("-"))
            assert _covered((b, e + 1), needed), (rank, rng)


# The proxy's faults, each once, on a header read and on a data read: the
# retries give the exact bytes.
RECOVERED = [
    {"fault": "drop", "at": 1000},
    {"fault": "status", "status": 503},
    {"fault": "status", "status": 429, "retry_after": "1"},
    {"fault": "stall", "at": 1000, "seconds": 60},
]


@pytest.mark.parametrize("part", ["header", "data"])
@pytest.mark.parametrize("rule", RECOVERED, ids=lambda r: r["fault"] + str(r.get("status", "")))
def test_a_fault_once_ends_in_the_exact_bytes(proxy, published, rule, part):
    # A stalled transfer is given up after a second without a byte.
    st_reader.remote_options(low_speed_time_s=1)
    want = st_reader.numpy.load_file(published[0])
    servers.set_faults(proxy, "http", [dict(rule, part=part, path="model-00002")])
    got = st_reader.numpy.load_file(_proxy_url(proxy, published))
    assert {n: _raw(a) for n, a in got.items()} == {n: _raw(a) for n, a in want.items()}
    used = [r for r in servers.proxy_stats(proxy)["http"]["log"] if "model-00002" in r[1]]
    assert len(used) >= 2  # the fault was met, and retried


@pytest.mark.parametrize("part", ["header", "data"])
def test_a_truncated_body_is_never_taken(proxy, published, part):
    """A Content-Length short of the Content-Range: the server contradicts
    itself, which the reader may retry or refuse, but never takes as data."""
    want = st_reader.numpy.load_file(published[0])
    servers.set_faults(proxy, "http", [{"fault": "truncate", "at": 1000, "part": part,
                                        "path": "model-00002"}])
    url = _proxy_url(proxy, published)
    try:
        got = st_reader.numpy.load_file(url)
    except st_reader.Error as e:
        shard = url.replace("model.safetensors.index.json", "model-00002-of-00002.safetensors")
        assert "\n" not in str(e) and shard in str(e)
    else:
        assert {n: _raw(a) for n, a in got.items()} == {n: _raw(a) for n, a in want.items()}


def _one_error(call, url):
    with pytest.raises(st_reader.Error) as e:
        call()
    line = str(e.value)
    assert "\n" not in line and url in line, line
    return line


@pytest.mark.parametrize("part", ["header", "data"])
def test_a_changed_object_is_an_error_naming_it(proxy, published, part):
    servers.set_faults(proxy, "http", [{"fault": "change", "part": part, "path": "model-00002"}])
    url = _proxy_url(proxy, published)
    shard = url.replace("model.safetensors.index.json", "model-00002-of-00002.safetensors")
    _one_error(lambda: st_reader.numpy.load_file(url), shard)


def test_faults_that_last_end_in_one_error(proxy, published):
    st_reader.remote_options(retries=2)
    servers.set_faults(proxy, "http", [{"fault": "status", "status": 503, "part": "data",
                                        "times": -1}])
    url = _proxy_url(proxy, published)
    line = _one_error(lambda: st_reader.numpy.load_file(url), proxy["proxy"]["http"] + published[1])
    assert line.count("://") == 1, line  # the shard's URL in front, said once


def test_an_object_replaced_after_the_open(remote_servers, www):
    d, path = www
    name, dtype, shape = BIG
    write_shard(pathlib.Path(d) / "one.safetensors", [(name, dtype, shape, pattern(4 * 512 * 1024, 1))])
    url = remote_servers["http"] + path + "/one.safetensors"
    with st_reader.safe_open(url, "np") as f:
        # Same size, other bytes, as a new upload of the object.
        replacement = pathlib.Path(d) / "new.safetensors"
        write_shard(replacement, [(name, dtype, shape, pattern(4 * 512 * 1024, 2))])
        # nginx's ETag is the time (in seconds) and the size: a later upload
        # has a later time, which a test would otherwise share with the first.
        st = os.stat(pathlib.Path(d) / "one.safetensors")
        os.utime(replacement, (st.st_atime, st.st_mtime + 10))
        os.replace(replacement, pathlib.Path(d) / "one.safetensors")
        _one_error(lambda: f.get_tensor("big"), url)


@pytest.mark.parametrize("url, words", [
    ("http://127.0.0.1:1/m/model.safetensors", "http://127.0.0.1:1/m/model.safetensors"),
    # A NUL is refused as in every path the package takes (ValueError).
    ("https://127.0.0.1:1/a\0b.safetensors", "embedded null byte"),
])
@pytest.mark.parametrize("call", [st_reader.load_file, st_reader.check])
def test_unreachable_and_malformed_urls(url, words, call):
    st_reader.remote_options(retries=0)
    line = _one_error(lambda: call(url), "")
    assert words in line


@pytest.mark.parametrize("options, line", [
    ({"nope": 1}, "st_reader: no remote option is named nope"),
    ({"concurrency": "8"}, "st_reader: remote option concurrency must be an integer, not str"),
    ({"retries": -2}, "st_reader: remote option retries must be from -1 to 2147483647, not -2"),
    ({"ca_bundle": 3}, "st_reader: remote option ca_bundle must be a str, not int"),
])
def test_bad_remote_options(options, line):
    with pytest.raises(st_reader.Error) as e:
        st_reader.remote_options(**options)
    assert str(e.value) == line
