"""transformers end to end, on real models downloaded from the hub by name:
st_reader loads their weights as the reference package does; with st_reader
standing in for safetensors, from_pretrained computes the same outputs and
save_pretrained writes shards and an index that each package loads equal to
the other's; st_inspect --check and a strict open find nothing in any of
them.

The hub may be out of reach: the tests then skip, saying so, except where
ST_TEST_REQUIRE_HUB=1 (CI) makes that a failure."""

import json
import os
import subprocess
import sys

import pytest

import st_reader
from peers import build_output, reference, require

# Each model, and a shard size that splits its weights into a few shards.
MODELS = {
    "openai-community/gpt2": "200MB",
    "google-bert/bert-base-uncased": "200MB",
    "google-t5/t5-small": "100MB",
    "openai/whisper-tiny": "60MB",
}
# Only what from_pretrained of the weights needs: no tokenizer (the inputs
# are token ids and features made here), no other formats of the weights.
FILES = ["config.json", "*.safetensors", "*.safetensors.index.json"]
SIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "transformers_side.py")


def hub_missing(why):
    if os.environ.get("ST_TEST_REQUIRE_HUB") == "1":
        pytest.fail(f"ST_TEST_REQUIRE_HUB=1: {why}", pytrace=False)
    pytest.skip(why)


def download(name):
    hub = require("huggingface_hub")
    try:
        return hub.snapshot_download(name, allow_patterns=FILES)
    except Exception as e:  # whatever keeps the hub out of reach: no network, no such model
        hub_missing(f"the hub is not reachable for {name} ({type(e).__name__}: {e})")


@pytest.fixture(scope="module", params=sorted(MODELS), ids=lambda n: n.split("/")[1])
def model(request):
    """(name, the downloaded snapshot's directory)."""
    reference()
    require("transformers")
    return request.param, download(request.param)


def run_side(side, directory, out, shard_size):
    """One side in a fresh interpreter, so that the two never share modules;
    the JSON line it prints."""
    out.mkdir()
    done = subprocess.run([sys.executable, SIDE, side, directory, str(out), shard_size],
                          capture_output=True, text=True, env=os.environ)
    assert done.returncode == 0, f"{side} side failed:\n{done.stderr[-3000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def runs(model, tmp_path_factory):
    """Both sides run on the model: {side: (the directory it wrote, what it
    printed)}."""
    name, directory = model
    work = tmp_path_factory.mktemp(name.split("/")[1])
    return {side: (work / side, run_side(side, directory, work / side, MODELS[name]))
            for side in ("reference", "st_reader")}


def weights(directory):
    found = sorted(p for p in os.listdir(directory) if p.endswith(".safetensors"))
    assert found, f"no weights in {directory}"
    return [os.path.join(directory, p) for p in found]


def as_bytes(t):
    return t.contiguous().reshape(-1).view(require("torch").uint8).numpy().tobytes()


def assert_same_tensors(got, want):
    assert sorted(got) == sorted(want)
    for k, w in want.items():
        g = got[k]
        assert (g.dtype, g.shape) == (w.dtype, w.shape), k
        assert as_bytes(g) == as_bytes(w), k


def test_load_file_gives_the_references_tensors(model):
    ref_torch, ours = require("safetensors.torch"), require("st_reader.torch")
    for path in weights(model[1]):
        assert_same_tensors(ours.load_file(path), ref_torch.load_file(path))


def test_from_pretrained_through_st_reader_gives_the_references_outputs(runs):
    torch = require("torch")
    # Each side was served by its own package.
    assert runs["reference"][1] == {"safetensors.torch": "safetensors.torch", "reference_native": True}
    assert runs["st_reader"][1] == {"safetensors.torch": "st_reader.torch", "reference_native": False}
    want = torch.load(runs["reference"][0] / "outputs.pt")
    got = torch.load(runs["st_reader"][0] / "outputs.pt")
    assert want and sorted(got) == sorted(want)
    for k in want:
        assert torch.equal(got[k], want[k]), k


def test_save_pretrained_shards_load_equal_in_either_package(runs):
    ref_torch, st_torch = require("safetensors.torch"), require("st_reader.torch")
    ours, theirs = runs["st_reader"][0] / "saved", runs["reference"][0] / "saved"
    index = "model.safetensors.index.json"
    assert json.loads((ours / index).read_text()) == json.loads((theirs / index).read_text())
    shards = [os.path.basename(p) for p in weights(theirs)]
    assert len(shards) > 1 and [os.path.basename(p) for p in weights(ours)] == shards
    for shard in shards:
        want = ref_torch.load_file(theirs / shard)
        # The reference reads what st_reader wrote, and st_reader what the
        # reference wrote, as the reference reads its own.
        assert_same_tensors(ref_torch.load_file(ours / shard), want)
        assert_same_tensors(st_torch.load_file(theirs / shard), want)
        with st_reader.safe_open(theirs / shard, "pt") as f:
            assert f.metadata() == ref_torch.safe_open(ours / shard, "pt").metadata()


def test_check_and_a_strict_open_find_nothing(model, runs):
    inspect = build_output("st_inspect")
    directories = [model[1], runs["reference"][0] / "saved", runs["st_reader"][0] / "saved"]
    for directory in directories:
        for target in [directory, *weights(directory)]:
            done = subprocess.run([str(inspect), "--check", str(target)], capture_output=True,
                                  text=True)
            assert (done.returncode, done.stderr) == (0, ""), target
            assert done.stdout.startswith("no problems: "), (target, done.stdout)
            assert st_reader.check(target) == []
            with st_reader.safe_open(target, "pt", strict=True) as f:
                assert f.keys()
