#!/usr/bin/env python3
"""Remote loads side by side, in one run, from the test servers on loopback
(tests/remote/servers.py):

1. nginx over HTTP: st_reader.load_file(URL of the index) into memory,
   against aria2c with as many connections and curl (parallel, as many
   transfers) fetching the same shard files to /dev/null;
2. the S3 server (moto): st_reader from s3://, against the Run:ai streamer
   (runai-model-streamer with its S3 package) streaming the same objects,
   both with the same number of requests at once;
3. what opening a 100-shard model costs, counted at the fault proxy:
   requests and bytes for st_reader.safe_open, and for `st_inspect --check`
   where --inspect names a build of it.

    PYTHONPATH=build/python python3 bench/remote/bench_remote.py \\
        --gib 2 --s3-gib 1 --concurrency 16 --inspect build/tools/st_inspect

Every tool runs `--rounds` times, the tools taking turns within a round;
the table gives the median and best of each. The model is written once to
--dir (default: a temporary directory) and stays in the page cache, so the
servers serve it from memory; the figures are the client side's.
st_reader's and the streamer's times are taken inside their process (the
interpreter's start is not counted); curl's and aria2c's are the whole
command's. --python runs st_reader and the streamer (it needs both, and
torch): by default this interpreter.
"""

import argparse
import hashlib
import json
import os
import resource
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "remote"))
import servers  # noqa: E402

TENSOR = 64 << 20  # bytes of each tensor of the large model


def write_shard(path, tensors):
    """tensors: (name, nbytes, bytes source); F32 vectors, stored in order."""
    header, at = {}, 0
    for name, nbytes, _ in tensors:
        header[name] = {"dtype": "F32", "shape": [nbytes // 4], "data_offsets": [at, at + nbytes]}
        at += nbytes
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text)
        for _, _, data in tensors:
            f.write(data())


def write_model(d, total, shards, tensor=TENSOR):
    """A model of about total bytes over shards files and its index; returns
    the shard file names. Tensors of `tensor` bytes (a whole number of MiB),
    each beginning with a byte of its own, so that a misplaced range would
    not pass for the right one."""
    os.makedirs(d, exist_ok=True)
    per_shard = max(1, total // shards // tensor)
    mib = os.urandom(1 << 20)
    weight_map, names = {}, []
    for s in range(shards):
        name = f"model-{s + 1:05}-of-{shards:05}.safetensors"
        tensors = [(f"layers.{s}.w{k}", tensor,
                    lambda k=k: bytes([(s * per_shard + k) % 251]) + mib[1:] + mib * ((tensor >> 20) - 1))
                   for k in range(per_shard)]
        write_shard(os.path.join(d, name), tensors)
        weight_map.update({t[0]: name for t in tensors})
        names.append(name)
    with open(os.path.join(d, "model.safetensors.index.json"), "w") as f:
        json.dump({"metadata": {}, "weight_map": weight_map}, f)
    return names


def model_bytes(d, names):
    return sum(os.path.getsize(os.path.join(d, n)) for n in names)


ST_LOAD = """
import json, resource, sys, time, st_reader
opts = json.loads(sys.argv[2])
st_reader.remote_options(**opts)
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
c, t = cpu(), time.perf_counter()
d = st_reader.load_file(sys.argv[1])
dt, dc = time.perf_counter() - t, cpu() - c
print(json.dumps({"seconds": dt, "cpu": dc, "bytes": sum(a.nbytes for a in d.values())}))
"""

RUNAI_LOAD = """
import json, resource, sys, time
from runai_model_streamer import SafetensorsStreamer
urls = json.loads(sys.argv[1])
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
c, t = cpu(), time.perf_counter()
n = 0
with SafetensorsStreamer() as s:
    s.stream_files(urls)
    for name, tensor in s.get_tensors():
        n += tensor.numel() * tensor.element_size()
dt, dc = time.perf_counter() - t, cpu() - c
print(json.dumps({"seconds": dt, "cpu": dc, "bytes": n}))
"""


def run_inside(python, code, args, env=None):
    r = subprocess.run([python, "-c", code, *args], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, env=env)
    if r.returncode != 0:
        raise RuntimeError(f"{code.split()[1]}...: {r.stderr.strip().splitlines()[-1:]}")
    return json.loads(r.stdout.strip().splitlines()[-1])


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run_command(cmd, nbytes):
    c, t = children_cpu(), time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    dt, dc = time.perf_counter() - t, children_cpu() - c
    if r.returncode != 0:
        raise RuntimeError(f"{cmd[0]}: status {r.returncode}: {r.stderr.strip()[:300]}")
    return {"seconds": dt, "cpu": dc, "bytes": nbytes}


def run_commands(cmds, nbytes):
    """The commands one after the other, timed together."""
    t = time.perf_counter()
    cpu = sum(run_command(cmd, 0)["cpu"] for cmd in cmds)
    return {"seconds": time.perf_counter() - t, "cpu": cpu, "bytes": nbytes}


def rounds(tools, n):
    """tool name -> list of results, the tools taking turns."""
    out = {name: [] for name in tools}
    for _ in range(n):
        for name, call in tools.items():
            out[name].append(call())
    return out


def table(title, results, expect_bytes):
    print(f"\n{title}\n")
    print("| tool | median s | best s | median GB/s | best GB/s | median CPU s |")
    print("| --- | ---: | ---: | ---: | ---: | ---: |")
    for name, rs in results.items():
        for r in rs:
            if r["bytes"] < expect_bytes:
                raise RuntimeError(f"{name} moved {r['bytes']} bytes, not {expect_bytes}")
        secs = [r["seconds"] for r in rs]
        nbytes = rs[0]["bytes"]
        med, best = statistics.median(secs), min(secs)
        cpu = statistics.median(r["cpu"] for r in rs)
        print(f"| {name} | {med:.3f} | {best:.3f} | {nbytes / med / 1e9:.2f} | "
              f"{nbytes / best / 1e9:.2f} | {cpu:.2f} |")


def bench_http(state, args, d, urlpath, names):
    base = state["http"] + urlpath
    urls = [f"{base}/{n}" for n in names]
    nbytes = model_bytes(d, names)
    c = args.concurrency
    tools = {
        f"st_reader (concurrency {c})": lambda: run_inside(
            args.python, ST_LOAD, [f"{base}/model.safetensors.index.json", json.dumps({"concurrency": c})]),
        # aria2c writes downloads running side by side to files of their own
        # (it would rename all but one /dev/null into real files in /dev), so
        # it fetches one file after another, each over c connections.
        f"aria2c (-x {c} -s {c}, file by file)": lambda: run_commands(
            [["aria2c", "-q", "-x", str(min(c, 16)), "-s", str(c), "-k", "1M",
              "--file-allocation=none", "--allow-overwrite=true", "--auto-file-renaming=false",
              "-d", "/dev", "-o", "null", u] for u in urls], nbytes),
        f"curl (--parallel-max {c})": lambda: run_command(
            ["curl", "-s", "--parallel", "--parallel-max", str(c)] +
            sum((["-o", "/dev/null", u] for u in urls), []), nbytes),
        "curl (one transfer at a time)": lambda: run_command(
            ["curl", "-s"] + sum((["-o", "/dev/null", u] for u in urls), []), nbytes),
    }
    # st_reader counts tensor bytes, the others whole files: the tensors are
    # nearly all of them (headers are a few KB).
    results = rounds(tools, args.rounds)
    table(f"nginx over loopback, {nbytes / 2**30:.2f} GiB in {len(names)} shards", results,
          nbytes - 64 * 1024 * len(names))
    return results


def bench_s3(state, args):
    s3 = state["s3"]
    d = os.path.join(args.work, "s3model")
    names = write_model(d, int(args.s3_gib * 2**30), args.s3_shards)
    prefix = "bench/s3model"
    t = time.perf_counter()
    for n in names + ["model.safetensors.index.json"]:
        with open(os.path.join(d, n), "rb") as f:
            servers.s3_put(state, f"{prefix}/{n}", f.read())
    print(f"\n(upload to the S3 server: {time.perf_counter() - t:.1f} s)")
    nbytes = model_bytes(d, names)
    c = args.concurrency
    env = dict(os.environ, AWS_ACCESS_KEY_ID=s3["access_key_id"],
               AWS_SECRET_ACCESS_KEY=s3["secret_access_key"], AWS_REGION=s3["region"],
               AWS_DEFAULT_REGION=s3["region"], AWS_ENDPOINT_URL=s3["endpoint"],
               AWS_EC2_METADATA_DISABLED="true", RUNAI_STREAMER_S3_USE_VIRTUAL_ADDRESSING="0",
               RUNAI_STREAMER_CONCURRENCY=str(c),
               # moto answers a range request only once it has read the
               # whole object: slower than the streamer's client accepts by
               # default, which then gives up ("failure to meet throughput
               # minimum"). Its limits are lifted for the measurement.
               RUNAI_STREAMER_S3_LOW_SPEED_LIMIT="1", RUNAI_STREAMER_S3_REQUEST_TIMEOUT_MS="600000")
    urls = [f"s3://{s3['bucket']}/{prefix}/{n}" for n in names]
    opts = {"concurrency": c, "endpoint_url": s3["endpoint"], "aws_region": s3["region"],
            "aws_access_key_id": s3["access_key_id"],
            "aws_secret_access_key": s3["secret_access_key"]}
    tools = {
        f"st_reader (concurrency {c})": lambda: run_inside(
            args.python, ST_LOAD, [f"s3://{s3['bucket']}/{prefix}/model.safetensors.index.json",
                                   json.dumps(opts)]),
        f"Run:ai streamer (RUNAI_STREAMER_CONCURRENCY={c})": lambda: run_inside(
            args.python, RUNAI_LOAD, [json.dumps(urls)], env=env),
    }
    if args.s3_range_mib:
        # Larger ranges for both: fewer whole-object reads inside moto.
        big = args.s3_range_mib << 20
        tools[f"st_reader (concurrency {c}, range {args.s3_range_mib} MiB)"] = lambda: run_inside(
            args.python, ST_LOAD, [f"s3://{s3['bucket']}/{prefix}/model.safetensors.index.json",
                                   json.dumps(dict(opts, range=big))])
        tools[f"Run:ai streamer (CHUNK_BYTESIZE {args.s3_range_mib} MiB)"] = lambda: run_inside(
            args.python, RUNAI_LOAD, [json.dumps(urls)],
            env=dict(env, RUNAI_STREAMER_CHUNK_BYTESIZE=str(big)))
    # The server's own pace: curl signing its requests, the objects fetched
    # whole, as many at once.
    http_urls = [f"{s3['endpoint']}/{s3['bucket']}/{prefix}/{n}" for n in names]
    tools[f"curl --aws-sigv4 (--parallel-max {c})"] = lambda: run_command(
        ["curl", "-sf", "--aws-sigv4", f"aws:amz:{s3['region']}:s3",
         "-H", "x-amz-content-sha256: " + hashlib.sha256(b"").hexdigest(),
         "--user", f"{s3['access_key_id']}:{s3['secret_access_key']}",
         "--parallel", "--parallel-max", str(c)] +
        sum((["-o", "/dev/null", u] for u in http_urls), []), nbytes)
    results = rounds(tools, args.rounds)
    table(f"S3 server (moto) over loopback, {nbytes / 2**30:.2f} GiB in {len(names)} shards",
          results, nbytes - 64 * 1024 * len(names))
    shutil.rmtree(d, ignore_errors=True)
    return results


OPEN_ONLY = """
import json, sys, st_reader
st_reader.remote_options(**json.loads(sys.argv[2]))
with st_reader.safe_open(sys.argv[1], "np") as f:
    print(len(f.keys()))
"""


def count(state, listener, call):
    servers.reset_proxy(state)
    call()
    s = servers.proxy_stats(state)[listener]
    return s["requests"], s["bytes"], s["body_bytes"]


def bench_open_counts(state, args):
    d = os.path.join(state["root"], "hundred")
    names = write_model(d, 100 * (1 << 20), 100, tensor=1 << 20)
    url = state["proxy"]["http"] + "/hundred/model.safetensors.index.json"
    rows = []

    def py_open(u, opts):
        subprocess.run([args.python, "-c", OPEN_ONLY, u, json.dumps(opts)], check=True,
                       stdout=subprocess.DEVNULL)

    rows.append(("st_reader.safe_open, http", *count(state, "http", lambda: py_open(url, {}))))
    # The first range's size is what an open's bytes are made of; a smaller
    # one costs a second request wherever a header is longer.
    rows.append(("st_reader.safe_open, http, first_range 16 KiB",
                 *count(state, "http", lambda: py_open(url, {"first_range": 16384}))))
    s3 = state["s3"]
    s3opts = None
    if s3 is not None:
        for n in names + ["model.safetensors.index.json"]:
            with open(os.path.join(d, n), "rb") as f:
                servers.s3_put(state, f"hundred/{n}", f.read())
        s3opts = {"endpoint_url": state["proxy"]["s3"], "aws_region": s3["region"],
                  "aws_access_key_id": s3["access_key_id"],
                  "aws_secret_access_key": s3["secret_access_key"]}
        s3url = f"s3://{s3['bucket']}/hundred/model.safetensors.index.json"
        rows.append(("st_reader.safe_open, s3", *count(state, "s3", lambda: py_open(s3url, s3opts))))
    if args.inspect:
        def inspect(u, env=None):
            subprocess.run([args.inspect, "--check", u], check=True, stdout=subprocess.DEVNULL,
                           env=env)
        rows.append(("st_inspect --check, http", *count(state, "http", lambda: inspect(url))))
        if s3opts is not None:
            env = dict(os.environ, AWS_ENDPOINT_URL=state["proxy"]["s3"], AWS_REGION=s3["region"],
                       AWS_ACCESS_KEY_ID=s3["access_key_id"],
                       AWS_SECRET_ACCESS_KEY=s3["secret_access_key"])
            rows.append(("st_inspect --check, s3", *count(state, "s3", lambda: inspect(s3url, env))))
    print(f"\nOpening a model of 100 shards and its index ({model_bytes(d, names) / 2**20:.0f} MiB), "
          "counted at the proxy\n")
    print("| what | requests | bytes (with HTTP headers) | body bytes |")
    print("| --- | ---: | ---: | ---: |")
    for what, n, b, body in rows:
        print(f"| {what} | {n} | {b} | {body} |")
    shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--gib", type=float, default=2.0, help="size of the nginx model")
    ap.add_argument("--shards", type=int, default=4)
    ap.add_argument("--s3-gib", type=float, default=1.0, help="size of the S3 model (0: none)")
    ap.add_argument("--s3-shards", type=int, default=16)
    ap.add_argument("--s3-range-mib", type=int, default=0,
                    help="also both S3 readers with ranges of this many MiB")
    ap.add_argument("--concurrency", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dir", help="where the model and the servers' files go")
    ap.add_argument("--python", default=sys.executable)
    ap.add_argument("--moto-python", help="the interpreter that runs moto")
    ap.add_argument("--inspect", help="st_inspect, for the counts of --check")
    args = ap.parse_args()
    args.work = args.dir or tempfile.mkdtemp(prefix="st_bench_remote_")
    os.makedirs(args.work, exist_ok=True)
    www = os.path.join(args.work, "www")
    state_dir = os.path.join(args.work, "servers")
    model_dir = os.path.join(www, "model")
    t = time.perf_counter()
    names = write_model(model_dir, int(args.gib * 2**30), args.shards)
    print(f"model written in {time.perf_counter() - t:.1f} s")
    state = servers.start(state_dir, www, args.moto_python)
    try:
        bench_http(state, args, model_dir, "/model", names)
        if args.s3_gib > 0 and state["s3"] is not None:
            bench_s3(state, args)
        bench_open_counts(state, args)
    finally:
        servers.stop(state_dir)
        if not args.dir:
            shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
