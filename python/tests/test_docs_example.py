import pathlib
import re

import st_reader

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
