"""One rank of a gloo group for test_sharded.py: runs every case of a cases
file through load_sharded on the default group and pickles what each case
gave (raw bytes, dtype and shape of each tensor, or the error's text).

    python3 sharded_worker.py CASES RANK WORLD_SIZE PORT OUT
"""

import datetime
import pickle
import sys

import torch
import torch.distributed as dist

import st_reader
from st_reader import _sharded
from st_reader.torch import load_sharded


class _CutAfterOpen:
    """The native model, with one file cut short once the model is open and
    before this rank reads: a shard that changes under a running load."""

    def __init__(self, native, path, size):
        self._native, self._path, self._size = native, path, size

    def __call__(self, model_path):
        opened = self._native(model_path)
        cut, size = self._path, self._size

        class Model:
            def entries(self):
                return opened.entries()

            def load(self, items, threads, direct):
                with open(cut, "r+b") as f:
                    f.truncate(size)
                return opened.load(items, threads, direct)

            def close(self):
                opened.close()

        return Model()


def main(cases_path, rank, world_size, port, out_path):
    with open(cases_path, "rb") as f:
        cases = pickle.load(f)
    dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}", rank=rank,
                            world_size=world_size, timeout=datetime.timedelta(seconds=30))
    results = []
    for case in cases:
        path = case["paths"][rank] if "paths" in case else case["path"]
        # A small staging buffer makes every exchange and broadcast take many steps.
        stage, native = _sharded._STAGE, _sharded._Sliced
        _sharded._STAGE = case.get("stage", stage)
        if case.get("cut_rank") == rank:
            _sharded._Sliced = _CutAfterOpen(native, *case["cut"])
        try:
            got = load_sharded(path, case["plan"], direct=case.get("direct", False), threads=2)
        except st_reader.Error as e:
            results.append(("error", str(e)))
            continue
        finally:
            _sharded._STAGE, _sharded._Sliced = stage, native
        results.append(("ok", {name: (str(t.dtype), tuple(t.shape),
                                      t.contiguous().view(torch.uint8).numpy().tobytes()
                                      if t.dim() > 0 else t.reshape(1).view(torch.uint8)
                                      .numpy().tobytes())
                               for name, t in got.items()}))
    dist.destroy_process_group()
    with open(out_path, "wb") as f:
        pickle.dump(results, f)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
