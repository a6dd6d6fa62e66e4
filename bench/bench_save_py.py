#!/usr/bin/env python3
"""Saving a whole model from Python, side by side in one run: st_reader's
writer (st_reader._native.serialize_file, through the page cache and with
direct=True) against numpy's own writing of the same bytes (the header, then
tofile per tensor, then fsync) and fio's sequential write of a file of the
same size (buffered and direct, --end_fsync=1). Every way ends with the data
synced to the device; fio is timed by the wall clock around its process
(its own clock leaves the final fsync out, and is printed beside).

    python3 bench/bench_save_py.py --dir DIR [--size-gib 1] [--reps 3] [--threads 0]

DIR must be on a disk (fsync and O_DIRECT mean nothing on tmpfs). Each
figure is the best (and the median) of --reps repetitions, in GB/s (10^9
bytes); the ways take turns within each repetition, each repetition starting
with the next way, and each writes a file that does not exist yet
(the previous one is removed, untimed).
"""

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

import numpy as np

from st_reader import _native

BIG = 48 << 20  # a large weight, as in a transformer's projections
SMALL = [4096, 16384, 65536]  # norms and biases between them


def make_model(size):
    """(entries for serialize_file, the same as (name, array) pairs)."""
    rng = np.random.default_rng(1)
    block = rng.integers(0, 256, BIG, dtype=np.uint8)
    entries, off, k = [], 0, 0
    while off < size:
        n = min(BIG if k % 4 == 0 else SMALL[k % 3], size - off)
        if n >= BIG // 2:
            a = block[:n].view(np.float16).reshape(-1, 64)
            entries.append((f"layers.{k}.weight", "F16", a.shape, a.copy()))
        else:
            a = block[:n - n % 4].view(np.float32)
            entries.append((f"layers.{k}.bias", "F32", a.shape, a.copy()))
            n -= n % 4
        off += max(n, 4)
        k += 1
    return entries


def fresh(path):
    if path.exists():
        path.unlink()
    return path


def save_st(path, entries, threads, direct):
    _native.serialize_file(entries, {"format": "pt"}, str(path), threads=threads, direct=direct)


def save_numpy(path, entries, head):
    """What a numpy user writes by hand: the header bytes, each array's
    tofile, then fsync (the layout is st_reader's, so the bytes are equal)."""
    with open(path, "wb") as f:
        f.write(head)
        for _, _, _, a in entries:
            a.tofile(f)
        f.flush()
        os.fsync(f.fileno())


def run_fio(path, size, direct):
    """fio's sequential write of size bytes in 1 MiB blocks, synced at the
    end, in GB/s: (by the wall clock around the process, which counts the
    final fsync and the process's start; by fio's own clock, the job's
    runtime)."""
    t0 = time.perf_counter()
    out = subprocess.run(
        ["fio", "--name=seq", f"--filename={path}", "--rw=write", "--bs=1M", f"--size={size}",
         "--ioengine=psync", "--end_fsync=1", f"--direct={int(direct)}", "--output-format=json"],
        check=True, capture_output=True, text=True).stdout
    wall = time.perf_counter() - t0
    job = json.loads(out[out.index("{"):])["jobs"][0]
    return size / wall / 1e9, size / (job["job_runtime"] / 1e3) / 1e9


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True, type=pathlib.Path)
    ap.add_argument("--size-gib", type=float, default=1.0)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--threads", type=int, default=0)
    args = ap.parse_args()
    args.dir.mkdir(parents=True, exist_ok=True)
    size = int(args.size_gib * (1 << 30))
    entries = make_model(size)
    total = sum(a.nbytes for _, _, _, a in entries)
    # The header numpy's way writes is st_reader's, so that both ways write
    # the same bytes.
    whole = _native.serialize(entries, {"format": "pt"})
    head_len = len(whole) - total
    head = whole[:head_len]
    del whole
    file_size = head_len + total

    path = args.dir / "bench_save.safetensors"
    ways = {
        "st_reader serialize_file": lambda: save_st(path, entries, args.threads, False),
        "st_reader serialize_file direct": lambda: save_st(path, entries, args.threads, True),
        "numpy tofile + fsync": lambda: save_numpy(path, entries, head),
    }
    runs = {w: [] for w in ways}
    fio = {"fio seq write buffered": False, "fio seq write direct": True}
    fio_own = {w: [] for w in fio}
    have_fio = shutil.which("fio") is not None
    for w in fio:
        runs[w] = []
    def fio_way(w, direct):
        def fn():
            wall, own = run_fio(path, file_size, direct)
            runs[w].append(wall)
            fio_own[w].append(own)
        return fn

    order = [(w, fn, True) for w, fn in ways.items()]
    if have_fio:
        order += [(w, fio_way(w, direct), False) for w, direct in fio.items()]
    for r in range(args.reps):
        # The ways take turns, each repetition starting one further, so that
        # no way always follows the same other.
        for w, fn, timed in order[r % len(order):] + order[:r % len(order)]:
            fresh(path)
            t0 = time.perf_counter()
            fn()
            if timed:
                runs[w].append(file_size / (time.perf_counter() - t0) / 1e9)
    fresh(path)
    best = {w: max(v, default=0.0) for w, v in runs.items()}
    print(f"{len(entries)} tensors, {file_size / 1e9:.3f} GB, best of {args.reps}")
    for w, v in best.items():
        if v > 0:
            med = sorted(runs[w])[len(runs[w]) // 2]
            print(f"{w:34s} {v:6.2f} GB/s best, {med:5.2f} median"
                  f"   (each: {' '.join(f'{x:.2f}' for x in runs[w])})")
    for w, v in fio_own.items():
        if v:
            print(f"{w + ' (fio clock)':34s} {max(v):6.2f} GB/s   (without the final fsync)")
    def ratio(pick):
        val = {w: pick(v) for w, v in runs.items() if v}
        ours = max(val["st_reader serialize_file"], val["st_reader serialize_file direct"])
        return ours / max(v for w, v in val.items() if not w.startswith("st_reader"))

    print(f"{'st_reader / best other, best':34s} {ratio(max):6.2f}x")
    print(f"{'st_reader / best other, median':34s} {ratio(lambda v: sorted(v)[len(v) // 2]):6.2f}x")


if __name__ == "__main__":
    sys.exit(main())
