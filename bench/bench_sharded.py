"""Tensor-parallel loading, cold: 4 gloo ranks reading a model of several
shards with load_sharded (exchanging through shared memory, as ranks on one
host do, and over the network, as the ranks would across hosts), against
(a) one process reading the whole model with load_file(direct=True), and
(b) 4 ranks each reading the whole model with load_file(direct=True) and
narrowing it to their blocks.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_sharded.py [--gib 1.25] [--dir /var/tmp]

The model goes under --dir (not a tmpfs: O_DIRECT needs a real file
system) and is deleted at the end. Before every run each shard is dropped
from the page cache (posix_fadvise DONTNEED). Reported per run: the wall
time (first rank's start to last rank's end, the ranks starting together
after a barrier), and the bytes all processes read from storage
(/proc/self/io read_bytes), against the model's bytes.
"""

import argparse
import datetime
import fnmatch
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

PLAN = {"*.q.weight": 0, "*.o.weight": 1, "embed": 0}


def write_model(directory, gib):
    """Layers of an F32 [4096, 4096] split on dimension 0, a BF16 [4096, 8192]
    split on dimension 1 and a replicated F32 [4096] norm, plus a BF16
    embedding split on dimension 0, in 4 shards. Data regions begin on a
    4096-byte boundary (the header is padded) and every tensor's size is a
    multiple of 4096."""
    import numpy as np

    layer_bytes = 4096 * 4096 * 4 + 4096 * 8192 * 2 + 4096 * 4
    embed_rows = 32768
    embed_bytes = embed_rows * 4096 * 2
    layers = max(1, int((gib * (1 << 30) - embed_bytes) // layer_bytes))
    tensors = [("embed", "BF16", [embed_rows, 4096])]
    for i in range(layers):
        tensors += [(f"layers.{i}.q.weight", "F32", [4096, 4096]),
                    (f"layers.{i}.o.weight", "BF16", [4096, 8192]),
                    (f"layers.{i}.norm", "F32", [4096])]
    shards = [tensors[k::4] for k in range(4)]
    rng = np.random.default_rng(0)
    block = rng.integers(0, 256, 64 << 20, dtype=np.uint8).tobytes()
    total = 0
    for k, group in enumerate(shards):
        header, at = {}, 0
        for name, dtype, shape in group:
            n = int(np.prod(shape)) * (4 if dtype == "F32" else 2)
            header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [at, at + n]}
            at += n
        text = json.dumps(header).encode()
        text += b" " * (-(8 + len(text)) % 4096)
        with open(os.path.join(directory, f"model-{k:05}-of-00004.safetensors"), "wb") as f:
            f.write(struct.pack("<Q", len(text)) + text)
            left = at
            while left > 0:
                f.write(block[:min(left, len(block))])
                left -= min(left, len(block))
        total += at
    return total


def drop_cache(directory):
    for name in os.listdir(directory):
        fd = os.open(os.path.join(directory, name), os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def read_bytes():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("read_bytes:"):
                return int(line.split()[1])
    return 0


def worker(mode, directory, rank, world_size, port, threads):
    import torch
    import torch.distributed as dist

    import st_reader
    from st_reader import _segment
    from st_reader._sharded import load_sharded

    if mode == "sharded_net":
        # No host identity to match: the ranks exchange as across hosts.
        _segment.host_identity = lambda: None

    if world_size > 1:
        dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}", rank=rank,
                                world_size=world_size, timeout=datetime.timedelta(seconds=300))
        dist.barrier()
    before = read_bytes()
    t0 = time.time()
    if mode in ("sharded", "sharded_net"):
        out = load_sharded(directory, PLAN, direct=True, threads=threads)
    else:
        whole = st_reader.load_file(directory, framework="pt", direct=True, threads=threads)
        if mode == "narrow":
            out = {}
            for name, t in whole.items():
                d = next((d for p, d in PLAN.items()
                          if fnmatch.fnmatchcase(name, p)), None)
                if d is None:
                    out[name] = t
                    continue
                b = -(-t.shape[d] // world_size)
                start = min(rank * b, t.shape[d])
                out[name] = t.narrow(d, start, min(b, t.shape[d] - start)).clone()
            del whole
    t1 = time.time()
    got = read_bytes() - before
    if world_size > 1:
        dist.barrier()
        dist.destroy_process_group()
    print(json.dumps({"t0": t0, "t1": t1, "read_bytes": got}))


def run(mode, directory, world_size, threads):
    drop_cache(directory)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = dict(os.environ, GLOO_SOCKET_IFNAME="lo")
    procs = [subprocess.Popen([sys.executable, __file__, "--worker", mode, directory, str(r),
                               str(world_size), str(port), str(threads)],
                              env=env, stdout=subprocess.PIPE) for r in range(world_size)]
    results = [json.loads(p.communicate()[0].decode().strip().splitlines()[-1]) for p in procs]
    for p in procs:
        if p.returncode != 0:
            raise SystemExit(f"{mode}: a rank failed")
    wall = max(r["t1"] for r in results) - min(r["t0"] for r in results)
    return wall, sum(r["read_bytes"] for r in results)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        mode, directory, rank, world_size, port, threads = sys.argv[2:8]
        worker(mode, directory, int(rank), int(world_size), int(port), int(threads))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--gib", type=float, default=1.25)
    ap.add_argument("--dir", default="/var/tmp")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", type=int, default=4, help="loader threads per rank")
    args = ap.parse_args()
    directory = tempfile.mkdtemp(prefix="st_bench_sharded.", dir=args.dir)
    try:
        model_bytes = write_model(directory, args.gib)
        print(f"model: {model_bytes / (1 << 30):.2f} GiB of tensor data in 4 shards, "
              f"{args.threads} loader threads per rank")
        runs = [("(a) 1 process, load_file(direct=True)", "whole", 1, 4 * args.threads),
                ("4 ranks, load_sharded(direct=True)", "sharded", 4, args.threads),
                ("4 ranks, load_sharded, over the network", "sharded_net", 4, args.threads),
                ("(b) 4 ranks, load_file(direct=True) + narrow", "narrow", 4, args.threads)]
        best = {}
        for _ in range(args.repeat):
            for label, mode, n, threads in runs:
                wall, got = run(mode, directory, n, threads)
                if label not in best or wall < best[label][0]:
                    best[label] = (wall, got)
        print(f"{'run':48} {'wall s':>8} {'read GiB':>9} {'x model':>8}")
        for label, _, _, _ in runs:
            wall, got = best[label]
            print(f"{label:48} {wall:8.3f} {got / (1 << 30):9.3f} {got / model_bytes:8.3f}")
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
