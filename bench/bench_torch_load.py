#!/usr/bin/env python3
"""Loading a whole model into torch tensors, side by side in one run:
st_reader.torch.load_file (through the page cache and with direct=True)
against torch's best own reads of the same bytes: readinto a torch.empty per
tensor, and one readinto per shard into one torch.empty whose slices become
the tensors. Warm (the model in the page cache) and cold (its pages dropped
with posix_fadvise before every repetition).

    python3 bench/bench_torch_load.py --dir DIR [--size-gb 1.074] [--reps 3]

The model is bench_load_py.py's (4 shards of F16 tensors of 48 MiB with small
F32 ones between them, 1 GiB by default), written under DIR once; DIR must
be on a disk, not tmpfs. Each figure is the best of --reps, in GB/s (10^9
bytes); the ways take turns within each repetition.
"""

import argparse
import os
import pathlib
import sys
import time

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_load_py import drop_pages, tensors_of, write_model  # noqa: E402

import st_reader.torch as stt  # noqa: E402

TORCH_TYPES = {"float16": torch.float16, "float32": torch.float32}


def read_fully(f, view):
    got = 0
    while got < len(view):
        n = f.readinto(view[got:])
        if not n:
            raise SystemExit(f"{f.name}: short read")
        got += n


def via_readinto(paths):
    """A torch.empty per tensor, filled by readinto."""
    out = {}
    for p in paths:
        with open(p, "rb", buffering=0) as f:
            for name, dtype, shape, off, n in tensors_of(p):
                t = torch.empty(shape, dtype=TORCH_TYPES[dtype.__name__])
                f.seek(off)
                read_fully(f, memoryview(t.numpy()).cast("B"))
                out[name] = t
    return out


def via_one_readinto(paths):
    """One torch.empty per shard holding its whole data section, read by one
    readinto; the tensors are views of it."""
    out = {}
    for p in paths:
        entries = tensors_of(p)
        start = min(off for *_, off, _ in entries)
        end = max(off + n for *_, off, n in entries)
        block = torch.empty(end - start, dtype=torch.uint8)
        with open(p, "rb", buffering=0) as f:
            f.seek(start)
            read_fully(f, memoryview(block.numpy()))
        for name, dtype, shape, off, n in entries:
            out[name] = block[off - start:off - start + n].view(TORCH_TYPES[dtype.__name__]).view(shape)
    return out


def timed(load, total):
    """Seconds one load takes, checked for the bytes it gave."""
    t0 = time.perf_counter()
    out = load()
    dt = time.perf_counter() - t0
    got = sum(t.numel() * t.element_size() for t in out.values())
    if got != total:
        raise SystemExit(f"a load gave {got} bytes, not {total}")
    return dt


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dir", required=True, type=pathlib.Path)
    ap.add_argument("--size-gb", type=float, default=2**30 / 1e9)
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()

    paths = write_model(args.dir, args.size_gb)
    total = sum(n for p in paths for *_, n in tensors_of(p))
    print(f"model: {total / 2**30:.2f} GiB in {len(paths)} shards under {args.dir}; "
          f"torch {torch.__version__}, {os.cpu_count()} cores, reps {args.reps}")
    ways = [
        ("st_reader.torch.load_file", lambda: stt.load_file(args.dir)),
        ("load_file direct", lambda: stt.load_file(args.dir, direct=True)),
        ("readinto per tensor", lambda: via_readinto(paths)),
        ("one readinto per shard", lambda: via_one_readinto(paths)),
    ]
    rates = {}
    for cold in (False, True):
        if not cold:
            ways[0][1]()  # the first pass puts the model in the page cache
        best = {}
        for _ in range(args.reps):
            for name, load in ways:  # round robin: a busy moment falls on all alike
                if cold:
                    drop_pages(paths)
                dt = timed(load, total)
                best[name] = min(best.get(name, dt), dt)
        for name, _ in ways:
            rates[name, cold] = total / best[name] / 1e9
            print(f"{'cold' if cold else 'warm'}  {name:26s} {rates[name, cold]:6.2f} GB/s", flush=True)
    for cold in (False, True):
        torch_best = max(rates[w, cold] for w in ("readinto per tensor", "one readinto per shard"))
        mine = max(rates[w, cold] for w in ("st_reader.torch.load_file", "load_file direct"))
        print(f"{'cold' if cold else 'warm'}: the faster load_file is {mine / torch_best:.2f}x "
              f"torch's best own read ({torch_best:.2f} GB/s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
