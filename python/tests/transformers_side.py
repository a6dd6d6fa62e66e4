"""One side of the transformers comparison, run in an interpreter of its own:

    python transformers_side.py SIDE MODEL_DIR OUT_DIR [MAX_SHARD_SIZE]

SIDE is "reference" (transformers with the reference package) or
"st_reader" (st_reader.use_as_safetensors() called before transformers is
imported). Loads the model with from_pretrained, runs it on a fixed input
and writes its outputs to OUT_DIR/outputs.pt (torch.save, so that the
reader under test writes none of them); with MAX_SHARD_SIZE, save_pretrained
the model into OUT_DIR/saved in shards of at most that size. Prints, as
one JSON line, which module served `safetensors.torch`.
"""

import json
import sys

side, model_dir, out_dir = sys.argv[1:4]
max_shard_size = sys.argv[4] if len(sys.argv) > 4 else None
if side == "st_reader":
    import st_reader

    st_reader.use_as_safetensors()
elif side != "reference":
    sys.exit(f"transformers_side.py: unknown side {side!r}")

import torch  # noqa: E402
import transformers  # noqa: E402

torch.manual_seed(0)
torch.use_deterministic_algorithms(True)
model = transformers.AutoModel.from_pretrained(model_dir)
model.eval()
config = model.config
inputs = {}
if config.model_type == "whisper":
    inputs["input_features"] = torch.randn(1, config.num_mel_bins, 2 * config.max_source_positions)
else:
    inputs["input_ids"] = torch.randint(0, config.vocab_size, (1, 12))
if config.is_encoder_decoder:
    inputs["decoder_input_ids"] = torch.randint(0, config.vocab_size, (1, 5))
with torch.no_grad():
    outputs = model(**inputs)
tensors = {}


def collect(name, value):
    if isinstance(value, torch.Tensor):
        tensors[name] = value
    elif isinstance(value, (tuple, list)):
        for i, v in enumerate(value):
            collect(f"{name}.{i}", v)
    elif hasattr(value, "to_legacy_cache"):  # a cache of past keys and values
        collect(name, value.to_legacy_cache())


for key, value in outputs.items():
    collect(key, value)
torch.save(tensors, f"{out_dir}/outputs.pt")
if max_shard_size is not None:
    model.save_pretrained(f"{out_dir}/saved", max_shard_size=max_shard_size)
# Which package served the file format: on st_reader's side its own
# st_reader.torch, and the reference's native module never loaded.
print(json.dumps({"safetensors.torch": sys.modules["safetensors.torch"].__name__,
                  "reference_native": "safetensors._safetensors_rust" in sys.modules}))
