"""One file read by st_reader and by the reference package the same way, and
the verdict on the two readings."""

import re

import st_reader
from peers import ROOT

# Files st_reader refuses where the reference reads them: each class by the
# name docs/python.md lists it under, and the line st_reader refuses it with.
REFUSED_MORE = {
    "A name or text of the header that holds a NUL byte": r" holds a NUL byte \(\\u0000\)",
    "A header that does not begin with '{'": r": header does not begin with '\{'",
    "A header whose parse needs more memory than its length allows":
        r": safetensors header needs more than \d+ bytes of memory to parse \u2014 refusing",
}


def reading(lib, path):
    """("ok", what the file holds) or ("refused", the exception's type and
    line). What it holds: the metadata, and per tensor in name order its
    dtype text and shape as the open gives them and its dtype, shape and raw
    bytes as deserialize gives them."""
    try:
        with lib.safe_open(str(path), "pt") as f:
            metadata = f.metadata()
            opened = {k: (f.get_slice(k).get_dtype(), list(f.get_slice(k).get_shape()))
                      for k in f.keys()}
        held = {name: (t["dtype"], list(t["shape"]), bytes(t["data"]))
                for name, t in lib.deserialize(path.read_bytes())}
    except Exception as e:  # any refusal at all is the verdict
        return "refused", f"{type(e).__name__}: {e}"
    return "ok", (metadata, sorted(opened.items()), sorted(held.items()))


def disagreement(ref, path):
    """None where both readers take the file to the same contents, or both
    refuse it, or st_reader alone refuses it in a listed class; else what
    differs, in one line."""
    theirs, ours = reading(ref, path), reading(st_reader, path)
    if theirs[0] == ours[0] == "refused":
        return None
    if theirs[0] == ours[0] == "ok":
        if theirs[1] == ours[1]:
            return None
        return f"{path.name}: read differently: reference {theirs[1]!r:.300} st_reader {ours[1]!r:.300}"
    if ours[0] == "ok":
        return f"{path.name}: st_reader takes what the reference refuses ({theirs[1]:.300})"
    if any(re.search(p, ours[1]) for p in REFUSED_MORE.values()):
        return None
    return f"{path.name}: st_reader refuses, in no listed class, what the reference reads ({ours[1]:.300})"


def documented_classes():
    """The class names docs/python.md lists under its refusals heading."""
    text = (ROOT / "docs" / "python.md").read_text()
    section = text.split("## Files st_reader refuses that the reference reads", 1)
    assert len(section) == 2, "docs/python.md has no section on the files only st_reader refuses"
    body = section[1].split("\n## ", 1)[0]
    return re.findall(r"^- \*\*(.+?)\*\*", body, re.M)
