#!/usr/bin/env python3
"""The loaders a user would pick instead of st_reader, side by side in one run.

Loading, warm (the model in the page cache) and cold (its pages dropped with
posix_fadvise(POSIX_FADV_DONTNEED) per file, checked with mincore), on
openai-community/gpt2 from the hub and on a sharded BF16 model this program
writes (--gib, 3 by default, 4 shards, written by the reference package as
a user's files would be):

  st_reader             st_reader.torch.load_file(dir), and with direct=True
                        (--st-mmap: and with backend="mmap")
  safetensors load_file safetensors.torch.load_file of every shard
  safetensors safe_open safe_open + get_tensor of every tensor
  fastsafetensors       SafeTensorsFileLoader(nogds=True) on the CPU
  runai streamer        SafetensorsStreamer.stream_files of the shards
  torch.load mmap       torch.load(mmap=True) of the same weights, torch.save'd

Every load ends with one byte read from every 4 KiB page of every tensor:
loaders that map the file (the reference, torch.load) hand back tensors
whose pages are read only when touched, and a model is loaded when its
bytes are in memory. Each load runs in a process of its own (its peak RSS,
VmHWM, is its own; the imports are before the clock starts, and the RSS
they leave is printed as "base"). The ways take turns within each
repetition; figures are medians of --reps, in GB/s (10^9 bytes of tensor
data a second).

Saving, each way in its own process, ending with the file synced: st_reader
.torch.save_file; the reference's save_file, then fsync; the header and
numpy tofile per tensor, then fsync.

--memory: peak resident and anonymous memory of opening a --memory-gib model
(one file) and reading every tensor, keeping them all: st_reader safe_open
with backend="mmap" and with the pread default, beside the reference's
torch safe_open.

    python bench/bench_peers.py --dir DIR [--gib 3] [--reps 5] [--st-mmap] [--memory]

DIR must be on a disk (not tmpfs); the models stay there and are reused.
"""

import argparse
import ctypes
import ctypes.util
import json
import mmap
import os
import pathlib
import statistics
import subprocess
import sys
import time

PAGE = 4096


# --- the page cache ---------------------------------------------------------

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_load_py import drop_pages  # noqa: E402


_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.mmap.restype = ctypes.c_void_p
_libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                       ctypes.c_long]
_libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
_libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p]


def cached_bytes(paths):
    """Bytes of paths that mincore finds in the page cache."""
    total = 0
    for p in paths:
        size = os.path.getsize(p)
        if size == 0:
            continue
        fd = os.open(p, os.O_RDONLY)
        try:
            addr = _libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
            if addr in (None, ctypes.c_void_p(-1).value):
                raise OSError(ctypes.get_errno(), f"{p}: mmap")
            vec = ctypes.create_string_buffer((size + PAGE - 1) // PAGE)
            try:
                if _libc.mincore(addr, size, vec) != 0:
                    raise OSError(ctypes.get_errno(), f"{p}: mincore")
                total += sum(b & 1 for b in vec.raw) * PAGE
            finally:
                _libc.munmap(addr, size)
        finally:
            os.close(fd)
    return total


def warm_up(paths):
    for p in paths:
        with open(p, "rb", buffering=0) as f:
            while f.read(64 << 20):
                pass


def status(key):
    """A line of /proc/self/status in bytes (VmHWM, VmRSS, RssAnon, ...)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


# --- the loaders (run in the child) -----------------------------------------

def touch(tensors):
    """One byte of every page of every tensor read; the bytes the tensors hold."""
    import torch
    total = 0
    for t in tensors.values():
        n = t.numel() * t.element_size()
        if n:
            u8 = t.reshape(-1).view(torch.uint8)
            u8[::PAGE].sum()
        total += n
    return total


def load_st(model, direct, backend=None):
    import st_reader.torch as stt
    if backend is None:
        return lambda: stt.load_file(model["dir"], direct=direct)
    return lambda: stt.load_file(model["dir"], backend=backend)


def load_ref_file(model):
    from safetensors.torch import load_file

    def run():
        out = {}
        for p in model["shards"]:
            out.update(load_file(p))
        return out
    return run


def load_ref_open(model):
    from safetensors import safe_open

    def run():
        out = {}
        for p in model["shards"]:
            with safe_open(p, framework="pt") as f:
                for k in f.keys():
                    out[k] = f.get_tensor(k)
        return out
    return run


def load_fastsafe(model):
    from fastsafetensors import SafeTensorsFileLoader, SingleGroup

    def run():
        loader = SafeTensorsFileLoader(SingleGroup(), device="cpu", nogds=True)
        loader.add_filenames({0: list(model["shards"])})
        buf = loader.copy_files_to_device()
        # Tensors share the buffer's storage and outlive its close.
        out = {k: buf.get_tensor(k) for k in loader.get_keys()}
        buf.close()
        loader.close()
        return out
    return run


def load_runai(model):
    from runai_model_streamer import SafetensorsStreamer

    def run():
        out = {}
        with SafetensorsStreamer() as s:
            # owned (the default): every tensor stays valid after the stream.
            s.stream_files(list(model["shards"]))
            for name, t in s.get_tensors():
                out[name] = t
        return out
    return run


def load_torch_mmap(model):
    import torch

    def run():
        out = {}
        for p in model["pt"]:
            out.update(torch.load(p, mmap=True, weights_only=True))
        return out
    return run


LOADERS = {
    "st_reader": lambda m: load_st(m, False),
    "st_reader direct": lambda m: load_st(m, True),
    "safetensors load_file": load_ref_file,
    "safetensors safe_open": load_ref_open,
    "fastsafetensors": load_fastsafe,
    "runai streamer": load_runai,
    "torch.load mmap": load_torch_mmap,
}


# With --st-mmap: st_reader.torch.load_file(dir, backend="mmap") as well.
ST_MMAP = ("st_reader mmap", lambda m: load_st(m, False, "mmap"))


def child_load(args):
    model = json.loads(args.child_model)
    run = dict(LOADERS, **dict([ST_MMAP]))[args.child](model)
    files = model["pt"] if args.child == "torch.load mmap" else model["shards"]
    import torch  # noqa: F401 (imported before the clock by every way)
    if args.cold:
        drop_pages(files)
        left = cached_bytes(files)
    else:
        left = None
    base = status("VmRSS")
    t0 = time.perf_counter()
    tensors = run()
    got = touch(tensors)
    dt = time.perf_counter() - t0
    print(json.dumps({"s": dt, "bytes": got, "peak": status("VmHWM"), "base": base,
                      "cached_before": left}))


# --- the savers (run in the child) ------------------------------------------

def save_tensors(gib):
    """BF16 tensors of about gib GiB: 64 MiB weights with small norms between."""
    import torch
    g = torch.Generator().manual_seed(1)
    out, total, k = {}, 0, 0
    while total < gib * 2**30:
        shape = (8192, 4096) if k % 2 == 0 else (4096,)
        out[f"model.layers.{k // 2}.{'mlp.weight' if k % 2 == 0 else 'norm.weight'}"] = \
            torch.randint(-2**15, 2**15, shape, dtype=torch.int16, generator=g).view(torch.bfloat16)
        total += out[next(reversed(out))].numel() * 2
        k += 1
    return out


def fsync_path(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def save_st(tensors, path):
    import st_reader.torch as stt
    stt.save_file(tensors, path)


def save_ref(tensors, path):
    from safetensors.torch import save_file
    save_file(tensors, path)
    fsync_path(path)


def save_numpy(tensors, path):
    import torch
    names = sorted(tensors)
    header, off = {}, 0
    for k in names:
        n = tensors[k].numel() * 2
        header[k] = {"dtype": "BF16", "shape": list(tensors[k].shape), "data_offsets": [off, off + n]}
        off += n
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(len(text).to_bytes(8, "little") + text)
        for k in names:
            tensors[k].view(torch.int16).numpy().tofile(f)
        f.flush()
        os.fsync(f.fileno())


SAVERS = {"st_reader save_file": save_st, "safetensors save_file + fsync": save_ref,
          "numpy tofile + fsync": save_numpy}


def child_save(args):
    path = pathlib.Path(args.child_model)
    tensors = save_tensors(args.save_gib)
    nbytes = sum(t.numel() * t.element_size() for t in tensors.values())
    if path.exists():
        path.unlink()
    os.sync()
    base = status("VmRSS")
    t0 = time.perf_counter()
    SAVERS[args.child](tensors, path)
    dt = time.perf_counter() - t0
    peak = status("VmHWM")
    path.unlink()
    print(json.dumps({"s": dt, "bytes": nbytes, "peak": peak, "base": base}))


# --- memory of a lazily used model (run in the child) -----------------------

MEMORY_WAYS = ("st_reader mmap", "st_reader pread", "safetensors safe_open")


def child_memory(args):
    import torch
    path = args.child_model
    if args.child == "safetensors safe_open":
        from safetensors import safe_open

        def opened():
            return safe_open(path, framework="pt")
    else:
        import st_reader
        backend = "mmap" if args.child == "st_reader mmap" else "pread"

        def opened():
            return st_reader.safe_open(path, framework="pt", backend=backend)
    warm_up([path])
    base_rss, base_anon = status("VmRSS"), status("RssAnon")
    peak_anon = base_anon
    kept = {}
    with opened() as f:
        for k in f.keys():
            t = f.get_tensor(k)
            t.reshape(-1).view(torch.uint8)[::PAGE].sum()
            kept[k] = t
            peak_anon = max(peak_anon, status("RssAnon"))
    print(json.dumps({"peak": status("VmHWM"), "base": base_rss, "peak_anon": peak_anon,
                      "base_anon": base_anon, "bytes": touch(kept)}))


# --- the models ---------------------------------------------------------------

def gpt2_model(root):
    from huggingface_hub import hf_hub_download
    st = hf_hub_download("openai-community/gpt2", "model.safetensors")
    d = root / "gpt2"
    d.mkdir(parents=True, exist_ok=True)
    link = d / "model.safetensors"
    if not link.exists():
        link.symlink_to(os.path.realpath(st))
    return with_pt({"name": "gpt2", "dir": str(d), "shards": [str(link)]}, root / "gpt2-pt")


def sharded_model(root, gib, shards=4):
    """Llama-like BF16 layers in shards written by the reference's save_file."""
    import torch
    from safetensors.torch import save_file
    d = root / f"bf16-{gib}g"
    paths = [d / f"model-{s + 1:05d}-of-{shards:05d}.safetensors" for s in range(shards)]
    if not (d / "done").exists():
        d.mkdir(parents=True, exist_ok=True)
        hidden, inter, vocab = 2048, 5632, 32000
        layer = [("self_attn.q_proj", (hidden, hidden)), ("self_attn.k_proj", (hidden, hidden)),
                 ("self_attn.v_proj", (hidden, hidden)), ("self_attn.o_proj", (hidden, hidden)),
                 ("mlp.gate_proj", (inter, hidden)), ("mlp.up_proj", (inter, hidden)),
                 ("mlp.down_proj", (hidden, inter)), ("input_layernorm", (hidden,)),
                 ("post_attention_layernorm", (hidden,))]
        size = lambda s: (s[0] * (s[1] if len(s) > 1 else 1)) * 2  # noqa: E731
        per_layer = sum(size(s) for _, s in layer)
        tensors = [("model.embed_tokens.weight", (vocab, hidden))]
        budget = gib * 2**30 - 2 * vocab * hidden * 2
        for i in range(max(1, int(budget // per_layer))):
            tensors += [(f"model.layers.{i}.{n}.weight", s) for n, s in layer]
        tensors += [("model.norm.weight", (hidden,)), ("lm_head.weight", (vocab, hidden))]
        g = torch.Generator().manual_seed(2)
        target = sum(size(s) for _, s in tensors) / shards
        weight_map, k = {}, 0
        for s, path in enumerate(paths):
            part, n = {}, 0
            while k < len(tensors) and (n < target or s == shards - 1):
                name, shape = tensors[k]
                part[name] = torch.randint(-2**15, 2**15, shape, dtype=torch.int16,
                                           generator=g).view(torch.bfloat16)
                weight_map[name] = path.name
                n += size(shape)
                k += 1
            save_file(part, str(path), metadata={"format": "pt"})
            fsync_path(path)
        total = sum(size(s) for _, s in tensors)
        (d / "model.safetensors.index.json").write_text(json.dumps(
            {"metadata": {"total_size": total}, "weight_map": weight_map}))
        (d / "done").write_text("")
    return with_pt({"name": f"BF16 {gib} GiB, {shards} shards", "dir": str(d),
                    "shards": [str(p) for p in paths]}, root / f"bf16-{gib}g-pt")


def with_pt(model, pt_dir):
    """The model's shards torch.save'd under pt_dir, once."""
    pts = [pt_dir / (pathlib.Path(p).stem + ".pt") for p in model["shards"]]
    if not all(p.exists() for p in pts):
        import torch
        from safetensors.torch import load_file
        pt_dir.mkdir(parents=True, exist_ok=True)
        for src, dst in zip(model["shards"], pts):
            torch.save({k: v.clone() for k, v in load_file(src).items()}, dst)
            fsync_path(dst)
    model["pt"] = [str(p) for p in pts]
    return model


def single_file_model(root, gib):
    """One file of gib GiB of BF16 weights for the memory measurement."""
    import torch
    from safetensors.torch import save_file
    path = root / f"one-{gib}g.safetensors"
    if not path.exists():
        g = torch.Generator().manual_seed(3)
        n = int(gib * 2**30) // (32 << 20)
        save_file({f"w.{i}": torch.randint(-2**15, 2**15, (4096, 4096), dtype=torch.int16,
                                           generator=g).view(torch.bfloat16) for i in range(n)},
                  str(path))
        fsync_path(path)
    return path


# --- the parent ---------------------------------------------------------------

def run_child(kind, name, arg, cold=False, save_gib=0.0):
    cmd = [sys.executable, os.path.abspath(__file__), "--child-kind", kind, "--child", name,
           "--child-model", arg, "--save-gib", str(save_gib)]
    if cold:
        cmd.append("--cold")
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=os.environ)
    return json.loads(out.stdout.strip().splitlines()[-1])


def load_avg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def versions():
    from importlib.metadata import version
    import platform
    names = ["torch", "safetensors", "fastsafetensors", "runai-model-streamer", "numpy"]
    return f"Python {platform.python_version()}, " + ", ".join(f"{n} {version(n)}" for n in names)


def bench_load(models, reps, loaders):
    rows = []
    for model in models:
        files = model["shards"] + model["pt"]
        total = None
        for cold in (False, True):
            if not cold:
                warm_up(files)
            runs = {name: [] for name in loaders}
            for r in range(reps):
                names = list(loaders)
                names = names[r % len(names):] + names[:r % len(names)]
                for name in names:
                    res = run_child("load", name, json.dumps(model), cold)
                    if total is None:
                        total = res["bytes"]
                    if res["bytes"] != total:
                        raise SystemExit(f"{name} gave {res['bytes']} bytes, not {total}")
                    if cold and res["cached_before"]:
                        raise SystemExit(f"{name}: {res['cached_before']} bytes still cached")
                    runs[name].append(res)
            print(f"\n{model['name']}, {total / 1e9:.3f} GB, {'cold' if cold else 'warm'} "
                  f"(load average {load_avg()})")
            for name, rs in runs.items():
                gbs = [total / x["s"] / 1e9 for x in rs]
                peak = statistics.median(x["peak"] for x in rs)
                base = statistics.median(x["base"] for x in rs)
                rows.append((model["name"], cold, name, statistics.median(gbs), peak, base))
                print(f"  {name:24s} {statistics.median(gbs):7.2f} GB/s  (runs "
                      f"{' '.join(f'{g:.2f}' for g in gbs)})  peak RSS {peak / 2**20:7.0f} MiB, "
                      f"base {base / 2**20:5.0f} MiB", flush=True)
    print("\nst_reader against the best peer in each cell:")
    for model in {r[0] for r in rows}:
        for cold in (False, True):
            cell = [r for r in rows if r[0] == model and r[1] == cold]
            peers = [r for r in cell if not r[2].startswith("st_reader")]
            best = max(peers, key=lambda r: r[3])
            mine = max((r for r in cell if r[2].startswith("st_reader")), key=lambda r: r[3])
            ref = max(r[3] for r in cell if r[2].startswith("safetensors"))
            print(f"  {model}, {'cold' if cold else 'warm'}: {mine[2]} {mine[3]:.2f} GB/s = "
                  f"{mine[3] / best[3]:.2f}x {best[2]} ({best[3]:.2f}), {mine[3] / ref:.2f}x the reference")


def bench_save(root, gib, reps):
    path = str(root / "save-bench.safetensors")
    runs = {name: [] for name in SAVERS}
    for r in range(reps):
        names = list(SAVERS)
        for name in names[r % len(names):] + names[:r % len(names)]:
            runs[name].append(run_child("save", name, path, save_gib=gib))
    print(f"\nsaving {runs[name][0]['bytes'] / 1e9:.3f} GB, synced (load average {load_avg()})")
    med = {}
    for name, rs in runs.items():
        gbs = [x["bytes"] / x["s"] / 1e9 for x in rs]
        med[name] = statistics.median(gbs)
        print(f"  {name:30s} {med[name]:6.2f} GB/s  (runs {' '.join(f'{g:.2f}' for g in gbs)})  "
              f"peak RSS {statistics.median(x['peak'] for x in rs) / 2**20:6.0f} MiB, base "
              f"{statistics.median(x['base'] for x in rs) / 2**20:5.0f} MiB")
    best = max((n for n in med if not n.startswith("st_reader")), key=med.get)
    print(f"  st_reader = {med['st_reader save_file'] / med[best]:.2f}x {best}")


def bench_memory(root, gib, reps):
    path = str(single_file_model(root, gib))
    runs = {name: [] for name in MEMORY_WAYS}
    for _ in range(reps):
        for name in MEMORY_WAYS:
            runs[name].append(run_child("memory", name, path))
    print(f"\nmemory: open {os.path.getsize(path) / 2**30:.2f} GiB (one file, warm) and read every "
          f"tensor, keeping them (load average {load_avg()})")
    for name, rs in runs.items():
        m = lambda k: statistics.median(x[k] for x in rs) / 2**20  # noqa: E731
        print(f"  {name:22s} peak RSS {m('peak'):6.0f} MiB (base {m('base'):4.0f}), peak anonymous "
              f"{m('peak_anon'):6.0f} MiB (base {m('base_anon'):4.0f})")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dir", type=pathlib.Path)
    ap.add_argument("--gib", type=float, default=3)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--save-gib", type=float, default=1)
    ap.add_argument("--memory", action="store_true", help="the memory measurement only")
    ap.add_argument("--memory-gib", type=float, default=2)
    ap.add_argument("--only", choices=["load", "save"], help="one part of the run")
    ap.add_argument("--st-mmap", action="store_true",
                    help='also st_reader.torch.load_file(dir, backend="mmap")')
    ap.add_argument("--child-kind", help=argparse.SUPPRESS)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--child-model", help=argparse.SUPPRESS)
    ap.add_argument("--cold", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child_kind:
        {"load": child_load, "save": child_save, "memory": child_memory}[args.child_kind](args)
        return 0
    if args.dir is None:
        ap.error("--dir is required")
    args.dir.mkdir(parents=True, exist_ok=True)
    print(f"{versions()}; {os.cpu_count()} cores, load average {load_avg()}; reps {args.reps}")
    if args.memory:
        bench_memory(args.dir, args.memory_gib, args.reps)
        return 0
    if args.only in (None, "load"):
        gib = int(args.gib) if args.gib == int(args.gib) else args.gib
        loaders = list(LOADERS) + ([ST_MMAP[0]] if args.st_mmap else [])
        bench_load([gpt2_model(args.dir), sharded_model(args.dir, gib)], args.reps, loaders)
    if args.only in (None, "save"):
        bench_save(args.dir, args.save_gib, args.reps)
    return 0


if __name__ == "__main__":
    sys.exit(main())
