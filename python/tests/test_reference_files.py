"""Every file of the fuzz corpora and of the tests' tables of corrupt and
hostile shards, opened by st_reader and by the reference package: both take
it to the same contents or both refuse it, except where st_reader refuses a
class docs/python.md lists; nothing the reference refuses is taken."""

import os
import struct
import subprocess

import pytest

import test_check
import test_errors
from peers import ROOT, build_output, reference
from reference_reading import REFUSED_MORE, disagreement, documented_classes

CORPUS = ROOT / "fuzz" / "corpus"


def header_file(text, data=b""):
    return struct.pack("<Q", len(text)) + text + data


class fields:
    """A fuzz input read field by field as the targets read it: past the end
    every byte reads as 0, and a run of bytes is cut where the input ends."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def byte(self):
        self.at += 1
        return self.data[self.at - 1] if self.at <= len(self.data) else 0

    def take(self, n):
        out = self.data[self.at:self.at + n]
        self.at = min(len(self.data), self.at + n)
        return out

    def rest(self):
        return self.data[min(self.at, len(self.data)):]


def fast_path_files(data):
    # Byte 0: the data region's size (high four bits, in 16 bytes) and, in
    # bit 0, whether bytes 1 and 2 give a budget; the rest is the header.
    if not data:
        return {}
    skip = 3 if data[0] & 1 and len(data) >= 3 else 1
    return {"m.safetensors": header_file(data[skip:], bytes((data[0] >> 4) * 16))}


def inspect_files(data):
    # Byte 0: bit 0 an index, bit 1 a second shard, each a 16-bit length and
    # its bytes; the rest is the first shard.
    if not data:
        return {}
    f = fields(data)
    flags = f.byte()
    out = {}
    for bit, name in ((1, "model.safetensors.index.json"), (2, "b.safetensors")):
        if flags & bit:
            if len(f.data) - f.at < 2:
                f.at = len(f.data)
                out[name] = b""
            else:
                n = f.byte() | f.byte() << 8
                out[name] = f.take(n)
    out["a.safetensors"] = f.rest()
    return {k: v for k, v in out.items() if k.endswith(".safetensors")}


def slices_files(data):
    # Byte 0 the options, byte 1 the number of slices (mod 5), 7 bytes a
    # slice and the name its first byte may announce; the rest is the shard.
    f = fields(data)
    f.byte()
    for _ in range(f.byte() % 5):
        tensor = f.byte()
        f.take(6)
        if tensor != 0xFF and tensor & 0x80:
            f.take(tensor & 0x0F)
    return {"m.safetensors": f.rest()}


# Each target's input as the shard files it stands for.
TARGET_FILES = {
    "fuzz_shard": lambda data: {"m.safetensors": data},
    "fuzz_json": lambda data: {"m.safetensors": header_file(data)},
    "fuzz_fast_path": fast_path_files,
    "fuzz_inspect": inspect_files,
    "fuzz_slices": slices_files,
}
# Targets whose inputs are no files.
NOT_FILES = {"fuzz_write": "its inputs describe tensors and metadata for the writer",
             "fuzz_answer": "its inputs are a server's answers to range requests"}


def test_every_corpus_is_read_as_files_or_said_to_be_none():
    assert sorted(p.name for p in CORPUS.iterdir()) == sorted({**TARGET_FILES, **NOT_FILES})


def compare(ref, directory):
    """The disagreements over every shard file below directory."""
    found = []
    for path in sorted(directory.rglob("*.safetensors")):
        if path.is_file():
            d = disagreement(ref, path)
            if d:
                found.append(f"{path.relative_to(directory)}: {d}")
    return found


def said(found):
    return f"{len(found)} files read differently:\n" + "\n".join(found[:40])


@pytest.mark.parametrize("target", sorted(TARGET_FILES))
def test_corpus_files_read_as_the_reference_reads_them(tmp_path, target):
    ref = reference()
    inputs = sorted((CORPUS / target).iterdir())
    assert inputs, target
    for seed in inputs:
        for name, data in TARGET_FILES[target](seed.read_bytes()).items():
            (tmp_path / seed.name).mkdir(exist_ok=True)
            (tmp_path / seed.name / name).write_bytes(data)
    found = compare(ref, tmp_path)
    assert not found, said(found)


# The test binaries that hold the C++ tables of files, and the tables:
# every open that ends in a refusal, the classes a strict open refuses that
# the lenient one takes, the headers over budget, and the models of the
# checker's problems.
TABLE_BINARIES = ["tests/st_unit_tests", "tests/st_inspect_tests"]
TABLES = ["open_refused", "strict_refused", "over_budget", "check_problems"]


@pytest.fixture(scope="module")
def table_files(tmp_path_factory):
    """The files of the C++ tests' tables, as their test binaries write them."""
    out = tmp_path_factory.mktemp("tables")
    for binary in TABLE_BINARIES:
        subprocess.run([str(build_output(binary))], env={**os.environ, "ST_TEST_WRITE_CASES": str(out)},
                       check=True, stdout=subprocess.DEVNULL)
    return out


@pytest.mark.parametrize("table", TABLES)
def test_the_cpp_tables_files_read_as_the_reference_reads_them(table_files, table):
    ref = reference()
    cases = table_files / table
    assert cases.is_dir() and any(cases.iterdir()), f"the test binary wrote no {table} table"
    found = compare(ref, cases)
    assert not found, said(found)


def nested(levels):
    """A sound one-tensor shard whose header nests levels containers deep
    (the root object and the entry are two of them)."""
    arrays = levels - 2
    text = ('{"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1],"x":' + "[" * arrays +
            "]" * arrays + "}}")
    return header_file(text.encode(), b"x")


# Files at the reference's own limits: the depth of nesting it parses, and
# the length of header it reads.
EDGES = {
    "nested_127": lambda: nested(127),
    "nested_128": lambda: nested(128),
    "nested_129": lambda: nested(129),
    "header_100000001_bytes": lambda: header_file(b"{}" + b" " * (100_000_001 - 2)),
}


def test_files_at_the_references_limits_read_as_the_reference_reads_them(tmp_path):
    ref = reference()
    for name, make in EDGES.items():
        (tmp_path / name).mkdir()
        (tmp_path / name / "m.safetensors").write_bytes(make())
    found = compare(ref, tmp_path)
    assert not found, said(found)


def python_tables(tmp_path):
    """The Python tests' tables of refused models, made into tmp_path."""
    for make, _ in test_errors.OPEN_FAILURES:
        d = tmp_path / f"errors_{make.__name__}"
        d.mkdir()
        make(d)
    for make in test_check.BROKEN:
        d = tmp_path / f"check_{make.__name__}"
        d.mkdir()
        make(d)


def test_the_python_tables_files_read_as_the_reference_reads_them(tmp_path):
    ref = reference()
    python_tables(tmp_path)
    found = compare(ref, tmp_path)
    assert not found, said(found)


def test_the_classes_only_st_reader_refuses_are_the_documented_ones():
    assert documented_classes() == list(REFUSED_MORE)
