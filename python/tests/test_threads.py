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
