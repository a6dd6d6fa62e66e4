"""One rank of a gloo group for test_sharded.py: runs every case of a cases
file through load_sharded on the default group and pickles what each case
gave (raw bytes, dtype and shape of each tensor, or the error's text; and
for a case with a segment prefix, what the load did, see _watch).

    python3 sharded_worker.py CASES RANK WORLD_SIZE PORT OUT
"""

import contextlib
import datetime
import errno
import glob
import os
import pickle
import signal
import sys

import torch
import torch.distributed as dist

import st_reader
from st_reader import _exchange, _native, _segment, _sharded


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

            def shards(self):
                return opened.shards()

            def close(self):
                opened.close()

        return Model()


class _FailingRead:
    """The native model, whose n-th load of one run of dimension 0 of a
    named tensor (an exchange's read) fails as a device error would."""

    def __init__(self, native, n, names):
        self._native, self._n, self._names = native, n, set(names)

    def __call__(self, model_path):
        opened = self._native(model_path)
        left = [self._n]
        names = self._names

        class Model:
            def entries(self):
                return opened.entries()

            def load(self, items, threads, direct):
                if len(items) == 1 and items[0][1] == 0 and items[0][0] in names:
                    left[0] -= 1
                    if left[0] == 0:
                        raise OSError(errno.EIO, os.strerror(errno.EIO))
                return opened.load(items, threads, direct)

            def shards(self):
                return opened.shards()

            def close(self):
                opened.close()

        return Model()


@contextlib.contextmanager
def _patched(obj, name, value):
    old = getattr(obj, name)
    setattr(obj, name, value)
    try:
        yield
    finally:
        setattr(obj, name, old)


def _seams(case, rank):
    """The seams of the load the case asks for on this rank: a small stage,
    a shard cut or a read failing, the segments' prefix, another host's
    identity, a segment that cannot be made."""
    seams = {"stage": case.get("stage", _sharded._STAGE)}
    if case.get("cut_rank") == rank:
        seams["open_model"] = _CutAfterOpen(_native.Sliced, *case["cut"])
    if case.get("fail_read", (None,))[0] == rank:
        _, n, names = case["fail_read"]
        seams["open_model"] = _FailingRead(_native.Sliced, n, names)
    if "prefix" in case:
        seams["segment_prefix"] = case["prefix"]
    if rank in case.get("hosts", {}):
        identity = (case["hosts"][rank], "boot", 0, 0)
        seams["host_identity"] = lambda: identity
    if case.get("no_segment") == rank:
        seams["segment_dir"] = os.path.join(_segment._DIR, "nowhere")
    return _sharded._Seams(**seams)


def _watch(case, rank, stack):
    """What the case asks of this rank that no seam gives (a segment's pages
    refused, a failing copy), and counts of what the load did: exchanges
    through shared memory, all_to_all_single calls, and the segments' names
    still in the tmpfs when an exchange through shared memory ended."""
    counts = {"shared": 0, "net": 0, "left": []}
    if case.get("no_reserve") == rank:
        def refuse(self):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        stack.enter_context(_patched(_segment.Segment, "reserve", refuse))
    if case.get("fail_copy", (None,))[0] == rank:
        take, left = _exchange.Exchange.take, [case["fail_copy"][1]]

        def failing_take(self, *args):
            left[0] -= 1
            if left[0] == 0:
                raise ValueError("injected copy failure")
            return take(self, *args)
        stack.enter_context(_patched(_exchange.Exchange, "take", failing_take))
    shared = _exchange.exchange_shared

    def exchange_shared(*args, **kwargs):
        counts["shared"] += 1
        try:
            return shared(*args, **kwargs)
        finally:
            counts["left"] = sorted(glob.glob(os.path.join(_segment._DIR,
                                                           glob.escape(case["prefix"]) + "*")))
    stack.enter_context(_patched(_exchange, "exchange_shared", exchange_shared))
    all_to_all = dist.all_to_all_single

    def counted(*args, **kwargs):
        counts["net"] += 1
        return all_to_all(*args, **kwargs)
    stack.enter_context(_patched(dist, "all_to_all_single", counted))
    return counts


def main(cases_path, rank, world_size, port, out_path):
    with open(cases_path, "rb") as f:
        cases = pickle.load(f)
    dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}", rank=rank,
                            world_size=world_size,
                            timeout=datetime.timedelta(seconds=int(os.environ.get("ST_TEST_TIMEOUT",
                                                                                  "30"))))
    results = []
    for case in cases:
        if case.get("exit_rank") == rank:
            os._exit(0)  # a rank gone before the load: the others' load fails
        if case.get("stop_rank") == rank:
            os.kill(os.getpid(), signal.SIGSTOP)  # a rank stopped: the others time out
        path = case["paths"][rank] if "paths" in case else case["path"]
        plan = case["plans"][rank] if "plans" in case else case["plan"]
        with contextlib.ExitStack() as stack:
            counts = _watch(case, rank, stack) if "prefix" in case else None
            try:
                # load_sharded itself, with the case's seams.
                got = _sharded._load(path, plan, None, None, None, case.get("direct", False), 2,
                                     _seams(case, rank))
            except st_reader.Error as e:
                kind = ()
                if case.get("kind"):  # the OSError it is too, if any
                    kind = (next((k.__name__ for k in (FileNotFoundError, PermissionError)
                                  if isinstance(e, k)), None),)
                results.append(("error", str(e)) + kind +
                               ((counts,) if counts is not None else ()))
                if "exit_rank" in case or "stop_rank" in case:  # the group is broken
                    with open(out_path, "wb") as f:
                        pickle.dump(results, f)
                    os._exit(0)
                continue
        results.append(("ok", {name: (str(t.dtype), tuple(t.shape),
                                      t.contiguous().view(torch.uint8).numpy().tobytes()
                                      if t.dim() > 0 else t.reshape(1).view(torch.uint8)
                                      .numpy().tobytes())
                               for name, t in got.items()}) +
                       ((counts,) if counts is not None else ()))
    dist.destroy_process_group()
    with open(out_path, "wb") as f:
        pickle.dump(results, f)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
