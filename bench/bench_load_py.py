#!/usr/bin/env python3
"""Loading a whole model from Python, side by side in one run: st_reader.load_file
(through the page cache and with direct=True) against the ways Python code
reads the same bytes today: numpy.memmap + a copy per tensor, numpy.fromfile
per tensor and readinto per tensor. Warm (the model in the page cache) and
cold (its pages dropped with posix_fadvise before every repetition). With
--cpp, the C++ loader (st_bench_load_dir) on the same model as well. Then,
warm, a model of --many small tensors (F32, 4 KiB each, one shard, under
DIR/many), as mixtures of experts have them, where the cost per tensor rules.

    python3 bench/bench_load_py.py --dir DIR [--size-gb 1.25] [--reps 3] [--cpp PATH]
                                   [--many 20000]

DIR must be on a disk (O_DIRECT and dropping pages mean nothing on tmpfs);
the model is written there once (4 shards) and reused while its size
matches. Each figure is the best of --reps repetitions, in GB/s (10^9 bytes);
the ways take turns within each repetition.
"""

import argparse
import json
import os
import pathlib
import struct
import subprocess
import sys
import time

import numpy as np

import st_reader

N_SHARDS = 4
BIG = 48 << 20  # a large weight, as in a transformer's projections
SMALL = [4096, 16384, 65536]  # norms and biases between them


def write_model(directory, size_gb):
    """Shards of BIG F16 tensors with small F32 ones between them; returns the
    shard paths. Reused when a model of the same size is already there."""
    directory.mkdir(parents=True, exist_ok=True)
    stamp = directory / "size"
    paths = [directory / f"model-{s + 1:05d}-of-{N_SHARDS:05d}.safetensors" for s in range(N_SHARDS)]
    if stamp.exists() and stamp.read_text() == str(size_gb) and all(p.exists() for p in paths):
        return paths
    per_shard = int(size_gb * 1e9) // N_SHARDS
    rng = np.random.default_rng(1)
    block = rng.integers(0, 256, BIG, dtype=np.uint8).tobytes()
    for s, path in enumerate(paths):
        header, sizes, off, k = {"__metadata__": {"format": "pt"}}, [], 0, 0
        while off < per_shard:
            n = BIG if k % 4 == 0 else SMALL[k % 3]
            dtype, elem = ("F16", 2) if n == BIG else ("F32", 4)
            header[f"layers.{s}.{k}.weight"] = {"dtype": dtype, "shape": [n // elem // 64, 64],
                                                "data_offsets": [off, off + n]}
            sizes.append(n)
            off += n
            k += 1
        text = json.dumps(header).encode()
        text += b" " * (-(8 + len(text)) % 8)
        with open(path, "wb") as f:
            f.write(struct.pack("<Q", len(text)) + text)
            for n in sizes:
                f.write(block[:n])
            os.fsync(f.fileno())
    stamp.write_text(str(size_gb))
    return paths


MANY_BYTES = 4096  # each small tensor's size in the --many model


def write_many(directory, n):
    """One shard of n F32 tensors of MANY_BYTES each; reused while it holds n."""
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / "model.safetensors"
    stamp = directory / "count"
    if stamp.exists() and stamp.read_text() == str(n) and path.exists():
        return [path]
    header = {f"experts.{k // 64}.{k % 64}.weight": {
        "dtype": "F32", "shape": [MANY_BYTES // 4 // 16, 16],
        "data_offsets": [k * MANY_BYTES, (k + 1) * MANY_BYTES]} for k in range(n)}
    text = json.dumps(header).encode()
    text += b" " * (-(8 + len(text)) % 8)
    data = np.random.default_rng(2).integers(0, 256, n * MANY_BYTES, dtype=np.uint8).tobytes()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + data)
        os.fsync(f.fileno())
    stamp.write_text(str(n))
    return [path]


def tensors_of(path):
    """(name, numpy dtype, shape, absolute offset, nbytes) as a Python reader
    finds them from the header."""
    with open(path, "rb") as f:
        (n,) = struct.unpack("<Q", f.read(8))
        header = json.loads(f.read(n))
    types = {"F16": np.float16, "F32": np.float32}
    out = []
    for name, t in header.items():
        if name == "__metadata__":
            continue
        begin, end = t["data_offsets"]
        out.append((name, types[t["dtype"]], tuple(t["shape"]), 8 + n + begin, end - begin))
    return out


def via_memmap(paths):
    out = {}
    for p in paths:
        mm = np.memmap(p, dtype=np.uint8, mode="r")
        for name, dtype, shape, off, n in tensors_of(p):
            out[name] = np.array(mm[off:off + n]).view(dtype).reshape(shape)
        del mm
    return out


def via_fromfile(paths):
    out = {}
    for p in paths:
        with open(p, "rb") as f:
            for name, dtype, shape, off, n in tensors_of(p):
                f.seek(off)
                out[name] = np.fromfile(f, dtype=dtype, count=n // np.dtype(dtype).itemsize).reshape(shape)
    return out


def via_readinto(paths):
    out = {}
    for p in paths:
        with open(p, "rb", buffering=0) as f:
            for name, dtype, shape, off, n in tensors_of(p):
                a = np.empty(shape, dtype=dtype)
                f.seek(off)
                view = memoryview(a).cast("B")
                got = 0
                while got < n:
                    got += f.readinto(view[got:])
                out[name] = a
    return out


def drop_pages(paths):
    for p in paths:
        fd = os.open(p, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def timed(load, total):
    """Seconds one load takes, checked for the bytes it gave."""
    t0 = time.perf_counter()
    out = load()
    dt = time.perf_counter() - t0
    got = sum(a.nbytes for a in out.values())
    if got != total:
        raise SystemExit(f"a load gave {got} bytes, not {total}")
    return dt


def cpp_way(path, model, cold, direct):
    """One run of the C++ loader in its own process; seconds from its rate."""
    def run(total):
        cmd = [path, str(model), "1", "cold" if cold else "warm", "direct" if direct else "buffered"]
        return total / 1e9 / float(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
    return run


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dir", required=True, type=pathlib.Path)
    ap.add_argument("--size-gb", type=float, default=1.25)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--cpp", help="path of st_bench_load_dir, to measure the C++ loader too")
    ap.add_argument("--many", type=int, default=20000,
                    help="tensors of the small-tensor model (0: leave it out)")
    args = ap.parse_args()

    paths = write_model(args.dir, args.size_gb)
    model = args.dir
    total = sum(n for p in paths for *_, n in tensors_of(p))
    n_tensors = sum(len(tensors_of(p)) for p in paths)
    print(f"model: {total / 2**30:.2f} GiB, {n_tensors} tensors in {len(paths)} shards under {model}; "
          f"{os.cpu_count()} cores, reps {args.reps}")

    ways = [
        ("load_file", lambda: st_reader.load_file(model)),
        ("load_file direct", lambda: st_reader.load_file(model, direct=True)),
        ("memmap + copy", lambda: via_memmap(paths)),
        ("fromfile", lambda: via_fromfile(paths)),
        ("readinto", lambda: via_readinto(paths)),
    ]
    # Round robin: every way once per repetition, so that a busy moment of a
    # shared machine falls on all of them alike.
    rates = {}
    for cold in (False, True):
        runs = [(name, lambda load=load: timed(load, total)) for name, load in ways]
        if args.cpp:
            runs += [("C++ loader", cpp_way(args.cpp, model, cold, False)),
                     ("C++ loader direct", cpp_way(args.cpp, model, cold, True))]
        if not cold:
            ways[0][1]()  # the first pass puts the model in the page cache
        best = {}
        for _ in range(args.reps):
            for name, run in runs:
                if cold:
                    drop_pages(paths)
                dt = run(total) if name.startswith("C++") else run()
                best[name] = min(best.get(name, dt), dt)
        for name, _ in runs:
            rates[name, cold] = total / best[name] / 1e9
            print(f"{'cold' if cold else 'warm'}  {name:18s} {rates[name, cold]:6.2f} GB/s", flush=True)

    base = ("memmap + copy", "fromfile", "readinto")
    for cold in (False, True):
        best = max(rates[b, cold] for b in base)
        mine = rates["load_file direct" if cold else "load_file", cold]
        label = "cold, load_file direct" if cold else "warm, load_file"
        print(f"{label}: {mine / best:.2f}x the best numpy way ({best:.2f} GB/s)")
        if args.cpp:
            cpp = rates["C++ loader direct" if cold else "C++ loader", cold]
            print(f"{label}: {mine / cpp:.2f}x the C++ loader ({cpp:.2f} GB/s)")
    if args.many:
        many(args.dir / "many", args.many, args.reps)
    return 0


def many(directory, n, reps):
    """The warm load of n small tensors: seconds of each way, best of reps."""
    paths = write_many(directory, n)
    total = n * MANY_BYTES
    print(f"model: {n} F32 tensors of {MANY_BYTES} bytes ({total / 1e6:.1f} MB) under {directory}, warm")
    ways = [
        ("load_file", lambda: st_reader.load_file(directory)),
        ("memmap + copy", lambda: via_memmap(paths)),
        ("fromfile", lambda: via_fromfile(paths)),
        ("readinto", lambda: via_readinto(paths)),
    ]
    ways[0][1]()  # into the page cache
    best = {}
    for _ in range(reps):
        for name, load in ways:
            dt = timed(load, total)
            best[name] = min(best.get(name, dt), dt)
    for name, _ in ways:
        print(f"warm  {name:18s} {best[name]:7.4f} s", flush=True)
    numpy_best = min(best[name] for name, _ in ways[1:])
    print(f"warm, {n} tensors: load_file {numpy_best / best['load_file']:.2f}x as fast as "
          f"the best numpy way ({numpy_best:.4f} s)")


if __name__ == "__main__":
    sys.exit(main())
