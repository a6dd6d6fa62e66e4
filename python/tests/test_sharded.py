"""load_sharded: each rank's tensors equal the numpy slices of the whole
tensors, byte for byte, with and without a gloo group of 1 to 4 ranks on
127.0.0.1; every rank raises the failing rank's line."""

import glob
import json
import os
import pickle
import re
import socket
import subprocess
import sys

import numpy as np
import pytest

from st_files import write_shard

torch = pytest.importorskip("torch")
dist = pytest.importorskip("torch.distributed")

import st_reader  # noqa: E402
from st_reader.torch import load_sharded  # noqa: E402

WORKER = os.path.join(os.path.dirname(__file__), "sharded_worker.py")


def _arr(dtype, shape, seed):
    """A numpy array of raw values for a dtype text: the bits the file holds."""
    rng = np.random.default_rng(seed)
    n = int(np.prod(shape)) if shape else 1
    if dtype == "BOOL":
        a = rng.integers(0, 2, n).astype(np.bool_)
    elif dtype == "F32":
        a = rng.standard_normal(n).astype("<f4")
    elif dtype == "I64":
        a = rng.integers(-2**62, 2**62, n, dtype=np.int64)
    elif dtype == "BF16" or dtype == "U16":
        a = rng.integers(0, 2**16, n, dtype=np.uint64).astype("<u2")
    elif dtype == "F8_E4M3":
        a = rng.integers(0, 256, n, dtype=np.uint8)
    else:
        raise AssertionError(dtype)
    return a.reshape(shape)


# name -> (dtype, shape, shard); the plan below splits them as their names say
TENSORS = {
    "layers.0.q.weight": ("F32", (10, 6), 0),      # dim 0, 10 rows over 3 or 4 ranks
    "layers.0.o.weight": ("BF16", (6, 10), 0),     # dim 1
    "layers.0.norm": ("F32", (6,), 0),             # replicated by the plan
    "layers.1.q.weight": ("F32", (9, 1000), 1),    # dim 0, rows of 4000 bytes
    "layers.1.o.weight": ("BF16", (33, 1025), 1),  # dim 1, runs off the block grid
    "layers.2.o.weight": ("F32", (3, 600000), 1),  # dim 1, long runs read as they are
    "emb": ("I64", (7, 3), 1),                     # dim -1: empty blocks on rank 3
    "f8": ("F8_E4M3", (8, 5), 1),                  # dim 0, raw bits
    "mask": ("BOOL", (3, 4), 1),                   # dim -2
    "last": ("F32", (2, 3, 5), 1),                 # dim 2, the last
    "zero": ("F32", (0, 4), 1),                    # no elements, dim 0
    "zero2": ("F32", (4, 0), 1),                   # no elements, dim 0
    "scalar": ("F32", (), 1),                      # unmatched: replicated
    "u16": ("U16", (4, 4), 1),                     # unmatched: replicated, raw bits
    "Emb2": ("F32", (4, 2), 1),                    # "emb*" does not match: replicated
}

PLAN = {
    "layers.*.q.weight": 0,
    "layers.*.q.*": None,      # never decides: the pattern before it matches first
    "layers.*.o.weight": 1,
    "*norm": None,
    "emb*": -1,
    "f8": 0,
    "mask": -2,
    "last": 2,
    "zero*": 0,
}

SPLIT = {"layers.0.q.weight": 0, "layers.1.q.weight": 0, "layers.0.o.weight": 1,
         "layers.1.o.weight": 1, "layers.2.o.weight": 1, "emb": 1, "f8": 0, "mask": 0, "last": 2, "zero": 0, "zero2": 0}


def _write(directory):
    directory.mkdir()
    arrays = {}
    shards = [[], []]
    for i, (name, (dtype, shape, shard)) in enumerate(TENSORS.items()):
        arrays[name] = _arr(dtype, shape, i)
        shards[shard].append((name, dtype, shape, arrays[name].tobytes()))
    for k, tensors in enumerate(shards):
        write_shard(directory / f"model-{k:05}.safetensors", tensors)
    return arrays


def _want(arrays, rank, world_size):
    """What rank must get: numpy's slice of each whole array."""
    out = {}
    for name, a in arrays.items():
        d = SPLIT.get(name)
        if d is None:
            out[name] = a
            continue
        b = -(-a.shape[d] // world_size)
        index = [slice(None)] * a.ndim
        index[d] = slice(min(rank * b, a.shape[d]), min((rank + 1) * b, a.shape[d]))
        out[name] = a[tuple(index)]
    return out


# torch's own type where the torch under test has it (float8 and uint16
# came after 1.13), else the raw bits in an integer of the same width.
TORCH_OF = {"F32": "torch.float32", "BF16": "torch.bfloat16", "I64": "torch.int64",
            "F8_E4M3": ("torch.float8_e4m3fn" if hasattr(torch, "float8_e4m3fn")
                        else "torch.uint8"),
            "BOOL": "torch.bool",
            "U16": "torch.uint16" if hasattr(torch, "uint16") else "torch.int16"}


def _same(got, want):
    """got: name -> (torch dtype text, shape, raw bytes)."""
    assert sorted(got) == sorted(want)
    for name, a in want.items():
        dtype, shape, raw = got[name]
        assert dtype == TORCH_OF[TENSORS[name][0]], name
        assert shape == a.shape, name
        assert raw == np.ascontiguousarray(a).tobytes(), name


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    directory = tmp_path_factory.mktemp("sharded") / "model"
    return directory, _write(directory)


@pytest.mark.parametrize("world_size", [1, 2, 3, 4])
def test_without_a_group_each_rank_gets_its_blocks(model, world_size):
    directory, arrays = model
    for rank in range(world_size):
        got = load_sharded(directory, PLAN, rank=rank, world_size=world_size)
        _same({n: (str(t.dtype), tuple(t.shape),
                   t.contiguous().reshape(-1).view(torch.uint8).numpy().tobytes())
               for n, t in got.items()}, _want(arrays, rank, world_size))


def test_one_file_and_direct_reads(tmp_path):
    arrays = {"w": _arr("BF16", (64, 4097), 1)}
    write_shard(tmp_path / "one.safetensors", [("w", "BF16", (64, 4097), arrays["w"].tobytes())])
    for direct in (False, True):
        got = load_sharded(tmp_path / "one.safetensors", {"w": 1}, rank=2, world_size=3,
                           direct=direct)
        assert got["w"].view(torch.int16).numpy().view("<u2").tobytes() == \
            np.ascontiguousarray(arrays["w"][:, 2732:]).tobytes()


@pytest.mark.parametrize("plan, line", [
    ({"scalar": 0}, "st_reader: tensor 'scalar' has 0 dimensions: dimension 0 of pattern "
                    "'scalar' is out of range"),
    ({"emb": 2}, "st_reader: tensor 'emb' has 2 dimensions: dimension 2 of pattern 'emb' is "
                 "out of range"),
    ({"emb": -3}, "st_reader: tensor 'emb' has 2 dimensions: dimension -3 of pattern 'emb' is "
                  "out of range"),
    ({"emb": "0"}, "st_reader: plan pattern 'emb': dimension '0' is not an integer or None"),
    ([("emb", 0)], "st_reader: plan must map patterns to a dimension or None, not list"),
])
def test_a_bad_plan_is_one_line(model, plan, line):
    with pytest.raises(st_reader.Error) as e:
        load_sharded(model[0], plan, rank=0, world_size=2)
    assert str(e.value) == line


@pytest.mark.parametrize("kwargs, line", [
    ({"rank": 2, "world_size": 2}, "st_reader: rank 2 is not a rank of a group of 2"),
    ({"rank": 0}, "st_reader: load_sharded needs world_size with rank"),
    ({"rank": 0, "world_size": 0}, "st_reader: rank 0 is not a rank of a group of 0"),
    ({}, "st_reader: load_sharded needs rank and world_size, or an initialised "
         "torch.distributed"),
    ({"group": object()}, "st_reader: load_sharded was given a group, but torch.distributed "
                          "is not initialised"),
    ({"group": object(), "rank": 0, "world_size": 2},
     "st_reader: give load_sharded a group or rank and world_size, not both"),
    ({"rank": True, "world_size": 2}, "st_reader: rank must be an integer, not bool"),
    ({"rank": 0, "world_size": 2, "threads": -1},
     "st_load: threads must be 0 (one per core) or more, not -1"),
])
def test_ranks_without_a_group(model, kwargs, line):
    with pytest.raises(st_reader.Error) as e:
        load_sharded(model[0], PLAN, **kwargs)
    assert str(e.value) == line


def _with_index(tmp_path, directory):
    """A copy of the model whose index also maps a tensor to a shard that is
    not there."""
    copy = tmp_path / "indexed"
    copy.mkdir()
    weight_map = {}
    for f in sorted(directory.iterdir()):
        (copy / f.name).write_bytes(f.read_bytes())
    for name, (_, _, shard) in TENSORS.items():
        weight_map[name] = f"model-{shard:05}.safetensors"
    weight_map["extra"] = "model-00002.safetensors"
    (copy / "model.safetensors.index.json").write_text(
        json.dumps({"metadata": {}, "weight_map": weight_map}))
    line = (f"st_reader: {copy / 'model.safetensors.index.json'}: shard "
            "'model-00002.safetensors' is missing, yet tensor 'extra' is mapped to it")
    return copy, line


def test_an_index_naming_a_missing_shard(model, tmp_path):
    copy, line = _with_index(tmp_path, model[0])
    with pytest.raises(st_reader.Error) as e:
        load_sharded(copy, PLAN, rank=0, world_size=2)
    assert str(e.value) == line
    # The same index without the missing shard loads.
    index = copy / "model.safetensors.index.json"
    doc = json.loads(index.read_text())
    del doc["weight_map"]["extra"]
    index.write_text(json.dumps(doc))
    assert sorted(load_sharded(copy, PLAN, rank=0, world_size=2)) == sorted(TENSORS)


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _run_group(tmp_path, world_size, cases, gone=(), timeout=30):
    """Every case on a gloo group of world_size processes, timeout seconds
    the group's: per rank, the list of what each case gave (None for the
    ranks gone, which leave early or stop, and are killed once the others
    ended)."""
    cases_file = tmp_path / f"cases{world_size}.pkl"
    cases_file.write_bytes(pickle.dumps(cases))
    port = _free_port()
    env = dict(os.environ, GLOO_SOCKET_IFNAME="lo", ST_TEST_TIMEOUT=str(timeout))
    outs = [tmp_path / f"out{world_size}.{r}.pkl" for r in range(world_size)]
    procs = [subprocess.Popen([sys.executable, WORKER, str(cases_file), str(r), str(world_size),
                               str(port), str(outs[r])], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
             for r in range(world_size)]
    logs = []
    try:
        for r, p in enumerate(procs):
            if r in gone:
                logs.append("")
                continue
            # A hang fails the test here rather than holding CI.
            logs.append(p.communicate(timeout=90)[0].decode(errors="replace"))
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    for r, (p, log) in enumerate(zip(procs, logs)):
        assert r in gone or p.returncode == 0, log
    return [None if r in gone else pickle.loads(o.read_bytes()) for r, o in enumerate(outs)]


@pytest.mark.parametrize("world_size", [1, 2, 3, 4])
def test_a_gloo_group_reads_and_shares_out_every_tensor(model, tmp_path, world_size):
    directory, arrays = model
    cut = tmp_path / "cut"
    cut.mkdir()
    for f in sorted(directory.iterdir()):
        (cut / f.name).write_bytes(f.read_bytes())
    last = sorted(cut.iterdir())[-1]
    last.write_bytes(last.read_bytes()[:-40])  # the last tensors' bytes are gone
    indexed, index_line = _with_index(tmp_path, directory)
    # Each rank its own copy; the last rank's is cut short after it opened it.
    copies = []
    for r in range(world_size):
        copies.append(tmp_path / f"copy{r}")
        copies[-1].mkdir()
        for f in sorted(directory.iterdir()):
            (copies[-1] / f.name).write_bytes(f.read_bytes())
    late_cut = sorted(copies[-1].iterdir())[-1]
    missing = [str(directory)] * world_size
    missing[world_size - 1] = str(tmp_path / "nowhere")
    cases = [
        {"path": str(directory), "plan": PLAN},
        {"path": str(directory), "plan": PLAN, "direct": True, "stage": 100},
        {"path": str(cut), "plan": PLAN},
        {"path": str(directory), "plan": {"scalar": 0}},
        {"paths": missing, "plan": PLAN},
        {"path": str(indexed), "plan": PLAN},
        {"paths": [str(c) for c in copies], "plan": PLAN, "cut_rank": world_size - 1,
         "cut": (str(late_cut), 4096)},
    ]
    per_rank = _run_group(tmp_path, world_size, cases)
    for rank, results in enumerate(per_rank):
        for case in (0, 1):
            kind, got = results[case]
            assert kind == "ok", got
            _same(got, _want(arrays, rank, world_size))
        # Failures: every rank raises the failing rank's line.
        kind, line = results[2]
        assert kind == "error"
        # The open finds it (data_offsets beyond the file) on every rank; rank 0's
        # line is the one all of them raise.
        assert re.fullmatch(rf"rank 0: {re.escape(str(last))}: tensor '\w+' data_offsets "
                            r"\[\d+,\d+\] out of file bounds \(\d+\)", line), line
        assert results[3] == ("error", "rank 0: st_reader: tensor 'scalar' has 0 dimensions: "
                                       "dimension 0 of pattern 'scalar' is out of range")
        assert results[4] == ("error", f"rank {world_size - 1}: {tmp_path / 'nowhere'}: "
                                       "No such file or directory")
        assert results[5] == ("error", f"rank 0: {index_line}")
        # A read that fails on one rank: the others raise its line too.
        kind, line = results[6]
        assert kind == "error"
        assert line.startswith(f"rank {world_size - 1}: pread raw: short read at EOF (off "), line
    # The same failure line on every rank.
    assert len({results[2] for results in per_rank}) == 1
    assert len({results[6] for results in per_rank}) == 1


EXCHANGED = ["layers.0.o.weight", "layers.1.o.weight", "emb", "last"]


@pytest.mark.parametrize("world_size", [2, 3, 4])
def test_ranks_on_one_host_exchange_through_shared_memory(model, tmp_path, world_size):
    directory, arrays = model
    prefix = f"st_reader_test.{os.getpid()}.{world_size}."
    last = world_size - 1
    base = {"path": str(directory), "plan": PLAN, "prefix": prefix}
    cases = [
        # (case, the way the parts move: through shared memory or the network)
        (dict(base), "shared"),
        (dict(base, direct=True, stage=100), "shared"),  # a step per index: slots reused
        (dict(base, hosts={last: "elsewhere"}), "net"),  # two hosts
        (dict(base, stage=100, hosts={0: "elsewhere"}), "net"),
        (dict(base, no_segment=last), "net"),  # a rank that cannot make its segment
        (dict(base, no_reserve=0), "net"),  # nor reserve its pages
    ]
    failing = [
        (dict(base, stage=100, fail_read=(last, 3, EXCHANGED)),
         f"rank {last}: st_reader: OSError: [Errno 5] Input/output error"),
        (dict(base, stage=100, fail_copy=(0, 5)),
         "rank 0: st_reader: ValueError: injected copy failure"),
        (dict(base, fail_read=(0, 1, EXCHANGED)),
         "rank 0: st_reader: OSError: [Errno 5] Input/output error"),
    ]
    per_rank = _run_group(tmp_path, world_size, [c for c, _ in cases] + [c for c, _ in failing])
    for rank, results in enumerate(per_rank):
        for (_, way), (kind, got, counts) in zip(cases, results):
            assert kind == "ok", got
            _same(got, _want(arrays, rank, world_size))
            if way == "shared":
                assert (counts["shared"], counts["net"]) == (1, 0)
                assert counts["left"] == []  # every name gone while the segments are in use
            else:
                assert counts["shared"] == 0 and counts["net"] > 0
        for (_, line), (kind, got, counts) in zip(failing, results[len(cases):]):
            assert (kind, got) == ("error", line)
            assert counts["shared"] == 1
    assert glob.glob(f"/dev/shm/{glob.escape(prefix)}*") == []


def test_a_missing_or_forbidden_path_is_the_oserror_of_its_kind(model, tmp_path):
    with pytest.raises(FileNotFoundError) as e:
        load_sharded(tmp_path / "nowhere", PLAN, rank=0, world_size=2)
    assert isinstance(e.value, st_reader.Error)
    assert str(e.value) == f"{tmp_path / 'nowhere'}: No such file or directory"
    assert e.value.filename == str(tmp_path / "nowhere")
    forbidden = tmp_path / "forbidden"
    forbidden.mkdir(mode=0)
    # Run as another user where this is root, whom no mode keeps out: in a
    # child that has the package loaded already and only opens.
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            if os.geteuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            try:
                load_sharded(forbidden, PLAN, rank=0, world_size=2)
                said = "loaded"
            except st_reader.Error as e:
                said = f"{isinstance(e, PermissionError)} {e.filename} {e}"
            os.write(w, said.encode())
        finally:
            os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        said = f.read().decode()
    os.waitpid(pid, 0)
    assert said == f"True {forbidden} {forbidden}: Permission denied"


def _other_bytes(directory, target):
    """A checkpoint of the same architecture as directory's: the same
    headers, other bytes in every tensor."""
    target.mkdir()
    shards = [[], []]
    for i, (name, (dtype, shape, shard)) in enumerate(TENSORS.items()):
        shards[shard].append((name, dtype, shape, _arr(dtype, shape, 100 + i).tobytes()))
    for k, tensors in enumerate(shards):
        write_shard(target / f"model-{k:05}.safetensors", tensors)
    for k in range(2):
        name = f"model-{k:05}.safetensors"
        mine, theirs = (target / name).read_bytes(), (directory / name).read_bytes()
        n = int.from_bytes(mine[:8], "little") + 8
        assert mine[:n] == theirs[:n] and mine != theirs
    return target


DIFFER = "st_reader: the ranks of the group see different models or plans: "


@pytest.mark.parametrize("world_size", [2, 3])
def test_ranks_that_see_different_models_or_plans(model, tmp_path, world_size):
    directory, arrays = model
    last = world_size - 1
    other = _other_bytes(directory, tmp_path / "other")
    copy = tmp_path / "copy"
    copy.mkdir()
    for f in sorted(directory.iterdir()):
        (copy / f.name).write_bytes(f.read_bytes())
    fewer = tmp_path / "fewer"
    fewer.mkdir()
    write_shard(fewer / "model-00000.safetensors",
                [(n, TENSORS[n][0], TENSORS[n][1], arrays[n].tobytes())
                 for n in TENSORS if TENSORS[n][2] == 0 and n != "layers.0.norm"])
    (fewer / "model-00001.safetensors").write_bytes(
        (directory / "model-00001.safetensors").read_bytes())
    mixed = [str(directory)] * world_size
    mixed[last] = str(other)
    copied = [str(directory)] * world_size
    copied[last] = str(copy)
    short = [str(directory)] * world_size
    short[last] = str(fewer)
    plans = [PLAN] * world_size
    plans[last] = dict(PLAN, **{"layers.*.q.weight": 1})
    missing = [str(directory)] * world_size
    missing[last] = str(tmp_path / "nowhere")
    cases = [
        {"paths": copied, "plan": PLAN},  # copies of the same bytes: one model
        {"paths": mixed, "plan": PLAN},  # same headers, other bytes
        {"paths": short, "plan": PLAN},  # a tensor fewer
        {"path": str(directory), "plans": plans},
        {"paths": missing, "plan": PLAN, "kind": True},
    ]
    per_rank = _run_group(tmp_path, world_size, cases)
    shard = "model-00000.safetensors"
    for rank, results in enumerate(per_rank):
        kind, got = results[0]
        assert kind == "ok", got
        _same(got, _want(arrays, rank, world_size))
        assert results[1] == ("error", f"{DIFFER}rank {last}'s shard '{other / shard}' holds "
                                       f"other bytes than rank 0's '{directory / shard}' (in "
                                       "the blocks sampled)")
        assert results[2] == ("error", f"{DIFFER}rank {last} has no tensor 'layers.0.norm', "
                                       "rank 0 has")
        assert results[3] == ("error", f"{DIFFER}rank {last}'s plan gives pattern 0 as "
                                       "'layers.*.q.weight': 1, rank 0's as "
                                       "'layers.*.q.weight': 0")
        assert results[4] == ("error", f"rank {last}: {tmp_path / 'nowhere'}: No such file or "
                                       "directory", "FileNotFoundError")


@pytest.mark.parametrize("how", ["exit_rank", "stop_rank"])
def test_a_rank_gone_or_stopped_before_the_load(model, tmp_path, how):
    """The others raise st_reader.Error, with gloo's first line, not its
    RuntimeError: at once for a rank gone, after the group's timeout (a
    short one here) for a rank stopped."""
    per_rank = _run_group(tmp_path, 2, [{"path": str(model[0]), "plan": PLAN, how: 1}],
                          gone=(1,), timeout=5)
    kind, line = per_rank[0][0]
    assert kind == "error"
    assert line.startswith("st_reader: agreeing on the load with the ranks of the group "
                           "failed: "), line
    assert "\n" not in line
