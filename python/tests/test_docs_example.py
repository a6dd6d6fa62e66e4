import math
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

import pytest

import st_reader
from peers import REQUIRED

ROOT = pathlib.Path(__file__).resolve().parents[2]


def example():
    """The Python example of the README, the one a newcomer runs first."""
    for page in (ROOT / "README.md",):
        if page.exists():
            found = re.search(r"```python\n(import st_reader\n.*?)```", page.read_text(), re.S)
            if found:
                return found.group(1)
    raise AssertionError("no ```python block that begins with 'import st_reader' in the README")


def test_the_documented_example_runs(model):
    directory, want = model
    code = example().replace('"path/to/model"', repr(str(directory)))
    scope = {}
    exec(compile(code, "docs example", "exec"), scope)
    assert scope["st_reader"] is st_reader
    assert scope["names"] == list(want) and scope["meta"]["format"] == "np"
    first = want[scope["names"][0]]
    assert scope["w"].tobytes() == first.tobytes() and scope["rows"].tobytes() == first[0:2].tobytes()
    assert {n: a.tobytes() for n, a in scope["tensors"].items()} == {n: a.tobytes() for n, a in want.items()}


def torchrun_example():
    """The load_sharded program of docs/python.md and the torchrun line that
    runs it."""
    page = (ROOT / "docs" / "python.md").read_text()
    program = re.search(r"```python\n(# load_tp\.py.*?)```", page, re.S)
    line = re.search(r"```sh\n(torchrun .*? load_tp\.py path/to/model)\n```", page)
    assert program and line, "docs/python.md has no load_tp.py program and torchrun line"
    return program.group(1), line.group(1)


def test_the_documented_torchrun_example_runs(tmp_path):
    torch = pytest.importorskip("torch")
    if int(torch.__version__.split(".")[0]) < 2:
        pytest.skip(f"torch {torch.__version__}: torchrun of torch 1.x does not start its workers "
                    "on this Python; the example is for torch 2")
    torchrun = shutil.which("torchrun", path=os.path.dirname(sys.executable))
    if torchrun is None:
        why = f"no torchrun beside {sys.executable}"
        if REQUIRED:
            pytest.fail(why)
        pytest.skip(why)
    program, line = torchrun_example()
    (tmp_path / "load_tp.py").write_text(program)
    import st_reader.torch

    model = tmp_path / "model"
    model.mkdir()
    shapes = {"layer.weight": [5, 3], "layer.bias": [3], "head.weight": [3, 2]}
    st_reader.torch.save_file({n: torch.zeros(s) for n, s in shapes.items()}, model / "model.safetensors")
    command = shlex.split(line.replace("path/to/model", str(model)))
    command[0] = torchrun
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(st_reader.__file__)))
    done = subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    world = int(command[command.index("--nproc-per-node") + 1])
    # The ranks write to one pipe, and torchrun may pass their lines on in
    # pieces: two ranks' lines can share a line of the output, so each rank's
    # record is found wherever it lies.
    got = dict(re.findall(r"rank (\d+): (\{[^{}]*\})", done.stdout))
    for rank in range(world):
        want = {}
        for name, shape in sorted(shapes.items()):
            if name.endswith(".weight"):  # the plan splits them on dimension 0
                block = math.ceil(shape[0] / world)
                shape = [max(0, min((rank + 1) * block, shape[0]) - rank * block)] + shape[1:]
            want[name] = shape
        assert got.get(str(rank)) == str(want), done.stdout
