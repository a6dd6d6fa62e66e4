import threading

import st_reader


def test_threads_read_one_model_at_once(model):
    directory, want = model
    names = list(want)
    failures = []
    with st_reader.safe_open(directory, "np") as f:
        def reader(k):
            try:
                for r in range(20):
                    name = names[(k + r) % len(names)]
                    a = f.get_tensor(name) if r % 2 else f.get_slice(name)[...]
                    if a.tobytes() != want[name].tobytes():
                        failures.append(name)
            except Exception as e:  # any failure in a thread fails the test
                failures.append(repr(e))

        threads = [threading.Thread(target=reader, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert failures == []


def test_threads_open_and_load_at_once(model):
    directory, want = model
    results = [None] * 6

    def load(k):
        try:
            results[k] = st_reader.load_file(directory, threads=2) if k % 2 else \
                list(st_reader.safe_open(directory, "np").keys())
        except Exception as e:
            results[k] = e

    threads = [threading.Thread(target=load, args=(k,)) for k in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k, r in enumerate(results):
        if k % 2:
            assert {n: a.tobytes() for n, a in r.items()} == {n: a.tobytes() for n, a in want.items()}
        else:
            assert r == list(want)


# Daemon threads inside every kind of native call (each releases the GIL)
# when the interpreter exits: CPython ends a daemon thread that takes the GIL
# back once it is finalizing, which aborted the process ("terminate called
# without an active exception") or crashed it.
_EXIT_WHILE_READING = r"""
import sys, threading, time
import numpy as np
import st_reader, st_reader.numpy as stnp
path, out = sys.argv[1], sys.argv[2]
f = st_reader.safe_open(path, "np")
calls = [
    lambda: f.get_tensor("t1"),
    lambda: f.get_slice("t2")[10:20000],
    lambda: f.metadata(),
    lambda: f.get_tensors(),
    lambda: st_reader.load_file(path, threads=3),
    lambda: st_reader.load_file(path, threads=3, progress=lambda done, total: None),
    lambda: st_reader.safe_open(path, "np").keys(),
    lambda: st_reader.check(path),
    lambda: stnp.save_file({"a": np.zeros(100000)}, out),
]
started = threading.Barrier(len(calls) * 2 + 1)
def loop(call):
    started.wait()
    while True:
        call()
for call in calls * 2:
    threading.Thread(target=loop, args=(call,), daemon=True).start()
started.wait()
time.sleep(0.2)
"""


def test_exit_while_daemon_threads_read_ends_the_process_cleanly(tmp_path):
    import subprocess
    import sys

    import numpy as np
    import st_reader.numpy as stnp

    path = tmp_path / "m.safetensors"
    stnp.save_file({f"t{i}": np.arange(300000, dtype=np.float32) for i in range(20)}, path,
                   {"format": "np"})
    for _ in range(4):  # each run a fresh race between the exit and the reads
        run = subprocess.run([sys.executable, "-c", _EXIT_WHILE_READING, str(path),
                              str(tmp_path / "out.safetensors")], capture_output=True, text=True,
                             timeout=120)
        assert (run.returncode, run.stderr) == (0, "")
