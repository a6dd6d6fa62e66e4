"""The segments of the exchange through shared memory, in a directory of
their own: none left behind by a failure of its making, the segments of
owners that are gone reaped by the next one made (and nothing else), and a
FIFO at a segment's name refused at once."""

import os
import signal
import subprocess
import sys
import tempfile
import threading

import pytest

from st_reader import _segment

PREFIX = "st_reader_test_seg."


@pytest.fixture
def shm():
    """A fresh directory in the host's tmpfs (where a segment of 2**48 bytes
    can be sized, and only its mapping fails), removed afterwards."""
    if not os.path.isdir(_segment._DIR):
        pytest.skip(f"no {_segment._DIR}")
    d = tempfile.mkdtemp(prefix="st_reader_test_segdir.", dir=_segment._DIR)
    try:
        yield d
    finally:
        for name in os.listdir(d):
            os.unlink(os.path.join(d, name))
        os.rmdir(d)


@pytest.mark.parametrize("nbytes, failing", [
    (-1, "ftruncate"),  # a size the file system refuses
    (1 << 48, "mmap"),  # sized in the tmpfs, beyond the address space to map
])
def test_a_segment_that_cannot_be_made_leaves_nothing(shm, nbytes, failing):
    with pytest.raises(OSError):
        _segment.Segment.create(nbytes, shm, PREFIX)
    assert os.listdir(shm) == [], failing


# A process that makes a segment in DIR and prints its path, then is killed
# (before it could remove the name) or waits for its stdin to close.
_OWNER = """
import os, signal, sys
from st_reader import _segment
s = _segment.Segment.create(4096, sys.argv[1], sys.argv[2])
print(s.key[0], flush=True)
if sys.argv[3] == "kill":
    os.kill(os.getpid(), signal.SIGKILL)
sys.stdin.read()
"""


def _owner(shm, how):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    p = subprocess.Popen([sys.executable, "-c", _OWNER, shm, PREFIX, how], env=env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    path = p.stdout.readline().decode().strip()
    assert path.startswith(os.path.join(shm, PREFIX)), path
    return p, path


def test_the_segment_of_a_killed_owner_is_reaped_by_the_next_one(shm):
    killed, dead_path = _owner(shm, "kill")
    assert killed.wait() == -signal.SIGKILL
    assert os.path.exists(dead_path)  # it could not remove its name
    alive, live_path = _owner(shm, "wait")
    try:
        # Left alone: a live owner's; a name of another form; another
        # prefix's; a FIFO and a link at a dead owner's name.
        dead = os.path.basename(dead_path)[len(PREFIX):]
        fifo = os.path.join(shm, PREFIX + dead.replace(".", ".1", 1))  # another start time
        link = os.path.join(shm, PREFIX + dead[:-1] + ("0" if dead[-1] != "0" else "1"))
        others = [os.path.join(shm, PREFIX + "notes"), os.path.join(shm, "other." + dead)]
        os.mkfifo(fifo, 0o600)
        os.symlink(live_path, link)
        for o in others:
            open(o, "wb").close()
        # The live owner's process id at another start time: an earlier
        # process of that id, gone.
        pid, start, rest = os.path.basename(live_path)[len(PREFIX):].split(".", 2)
        reused = os.path.join(shm, f"{PREFIX}{pid}.{int(start) - 1}.{rest}")
        open(reused, "wb").close()
        own = _segment.Segment.create(4096, shm, PREFIX)
        try:
            left = sorted(os.listdir(shm))
            assert os.path.basename(dead_path) not in left
            assert os.path.basename(reused) not in left
            assert sorted([os.path.basename(live_path), os.path.basename(own.key[0]),
                           os.path.basename(fifo), os.path.basename(link)] +
                          [os.path.basename(o) for o in others]) == left
        finally:
            own.close()
    finally:
        alive.stdin.close()
        alive.wait()


def test_a_dead_owner_of_another_pid_namespace_or_user_is_left(shm):
    killed, dead_path = _owner(shm, "kill")
    killed.wait()
    pid, start, ns, hexpart = os.path.basename(dead_path)[len(PREFIX):].split(".")
    elsewhere = os.path.join(shm, f"{PREFIX}{pid}.{start}.{int(ns) + 1}.{hexpart}")
    os.rename(dead_path, elsewhere)
    kept = [elsewhere]
    if os.geteuid() == 0:  # a file of another user, at a dead owner's name
        other_user = os.path.join(shm, f"{PREFIX}{pid}.{start}.{ns}.{hexpart}")
        open(other_user, "wb").close()
        os.chown(other_user, 12345, 12345)
        kept.append(other_user)
    assert _segment.reap(shm, PREFIX) == []
    assert sorted(os.listdir(shm)) == sorted(os.path.basename(k) for k in kept)


def test_a_fifo_at_a_peers_segment_name_is_refused_at_once(shm):
    own = _segment.Segment.create(4096, shm, PREFIX)
    key = own.key
    own.close()  # its owner removed the name; a FIFO is put there
    os.mkfifo(key[0], 0o600)
    st = os.stat(key[0])
    outcome = []

    def attach():
        try:
            _segment.Segment.attach((key[0], st.st_dev, st.st_ino, key[3]), shm, PREFIX)
            outcome.append("attached")
        except OSError as e:
            outcome.append(str(e))

    t = threading.Thread(target=attach)
    t.start()
    t.join(60)
    if t.is_alive():  # blocked in open: a writer lets it go, and the test fails
        os.close(os.open(key[0], os.O_WRONLY | os.O_NONBLOCK))
        t.join()
        pytest.fail("attach blocked on a FIFO")
    assert outcome == [f"{key[0]} is not the segment its rank made"]
