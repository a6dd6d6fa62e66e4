"""Shard files written by the tests themselves."""

import json
import struct

import numpy as np


def shard_bytes(header_text, data=b""):
    """A shard: the 8-byte little-endian header length, the header, the data."""
    head = header_text.encode() if isinstance(header_text, str) else header_text
    return struct.pack("<Q", len(head)) + head + data


def write_shard(path, tensors, metadata=None):
    """tensors: (name, dtype text, shape, raw bytes), stored in that order."""
    header, data = {}, b""
    if metadata is not None:
        header["__metadata__"] = metadata
    for name, dtype, shape, raw in tensors:
        header[name] = {"dtype": dtype, "shape": list(shape),
                        "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
    path.write_bytes(shard_bytes(json.dumps(header), data))
    return path


def pattern(nbytes, seed=0):
    """nbytes of repeatable random bytes."""
    return np.random.default_rng(seed).integers(0, 256, nbytes, dtype=np.uint8).tobytes()


def write_model(directory, n_shards=3, seed=0):
    """A model of F32, F16, I8 and U8 tensors over n_shards shards; returns
    {name: numpy array} as numpy reads the same bytes."""
    directory.mkdir(exist_ok=True)
    want = {}
    kinds = [("F32", "<f4", (64, 33)), ("F16", "<f2", (5, 7, 3)), ("I8", "int8", (1000,)),
             ("U8", "uint8", (0, 4)), ("F32", "<f4", ())]
    for s in range(n_shards):
        tensors = []
        for k, (text, np_type, shape) in enumerate(kinds):
            name = f"layer.{s}.t{k}"
            n = int(np.prod(shape, dtype=np.int64)) * np.dtype(np_type).itemsize
            raw = pattern(n, seed * 1000 + s * 10 + k)
            tensors.append((name, text, shape, raw))
            want[name] = np.frombuffer(raw, np_type).reshape(shape)
        write_shard(directory / f"model-{s:05d}-of-{n_shards:05d}.safetensors", tensors,
                    {"format": "np", f"shard{s}": str(s)})
    return want
