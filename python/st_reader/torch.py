"""Save and load dicts of torch tensors and the state of torch models, with
the names and signatures of the format's reference package
(`safetensors.torch`):

    from st_reader.torch import save_file, load_file, save_model, load_model
    save_file({"w": torch.zeros(2, 3)}, "model.safetensors")
    tensors = load_file("model.safetensors")

Every dtype of the format loads as a tensor whose type is known from the
header alone (the raw bits where the installed torch lacks the type, see
docs/python.md), so a model either loads whole or fails before a byte is
read.
"""

from typing import Dict, List, Optional, Tuple, Union

import torch as _torch

from ._device import moved as _moved, torch_device as _torch_device
from ._dtypes import (array_dtype as _array_dtype, pairs_values_shape as _pairs_values_shape,
                      torch_text as _torch_text, torch_type as _torch_type)
from ._frameworks import (PathLike as _PathLike, Progress as _Progress, check_dict as _check_dict,
                          check_metadata as _check_metadata, load_bytes as _load_bytes,
                          to_bytes as _to_bytes, to_file as _to_file)
from ._open import load_file as _load_model, safe_open
from ._serialize import deserialize, serialize, serialize_file
from ._sharded import load_sharded
from ._tensor_spec import TensorSpec

_Device = Union[str, int, _torch.device]

__all__ = ["save", "save_file", "load", "load_file", "save_model", "load_model",
           "storage_ptr", "storage_size", "load_sharded", "safe_open", "serialize",
           "serialize_file", "deserialize", "TensorSpec"]

_SHARED_DOCS = "https://huggingface.co/docs/safetensors/torch_shared_tensors"


def _storage(tensor):
    # untyped_storage() from torch 2.0; storage() before it.
    get = getattr(tensor, "untyped_storage", None)
    return get() if get is not None else tensor.storage()


def storage_ptr(tensor: _torch.Tensor) -> int:
    """The address of the storage that tensor views; 0 for a tensor without
    one."""
    try:
        return _storage(tensor).data_ptr()
    except (NotImplementedError, RuntimeError):
        return 0


def storage_size(tensor: _torch.Tensor) -> int:
    """The size in bytes of the storage that tensor views; 0 for a tensor
    without one."""
    try:
        return _storage(tensor).nbytes()
    except (NotImplementedError, RuntimeError):
        return 0


def _find_shared_tensors(state_dict):
    """The names of state_dict grouped by the storage their tensors view (one
    set per storage, in the order the storages first appear); tensors on the
    meta device and without storage are in no group."""
    groups = {}
    for name, tensor in state_dict.items():
        if tensor.device.type == "meta":
            continue
        ptr, size = storage_ptr(tensor), storage_size(tensor)
        if ptr != 0 and size != 0:
            groups.setdefault((tensor.device, ptr, size), set()).add(name)
    return list(groups.values())


def _covers_storage(tensor):
    return (tensor.is_contiguous() and tensor.data_ptr() == storage_ptr(tensor)
            and tensor.numel() * tensor.element_size() == storage_size(tensor))


def _remove_duplicate_names(state_dict, *, preferred_names=None, discard_names=None):
    """{kept name: [names removed]} for every storage several names of
    state_dict share: one name whose tensor covers the whole storage is kept
    (the first in sorted order, of preferred_names where one of them covers
    it, else of those not in discard_names), and the others go. RuntimeError
    when no tensor of a group covers its whole storage: saving any of them
    could not restore the others."""
    preferred = set(preferred_names or ())
    discard = set(discard_names or ())
    removed = {}
    for shared in _find_shared_tensors(state_dict):
        if len(shared) < 2:
            continue
        complete = {name for name in shared if _covers_storage(state_dict[name])}
        if not complete:
            raise RuntimeError(
                "Error while trying to find names to remove to save state dict, but found no "
                f"suitable name to keep for saving amongst: {sorted(shared)}. None is covering "
                "the entire storage. Refusing to save/load the model since you could be storing "
                f"much more memory than needed. Please refer to {_SHARED_DOCS} for more information.")
        keep = min(complete)
        if complete - discard:
            keep = min(complete - discard)
        if complete & preferred:
            keep = min(complete & preferred)
        removed[keep] = sorted(shared - {keep})
    return removed


def _byte_range(tensor):
    """[first, end) of the bytes tensor's elements occupy (strides in torch
    are never negative); None for a tensor of no elements."""
    if tensor.numel() == 0:
        return None
    last = sum((n - 1) * s for n, s in zip(tensor.shape, tensor.stride()))
    first = tensor.data_ptr()
    return first, first + (last + 1) * tensor.element_size()


def _overlapping(state_dict):
    """The groups of names whose tensors share bytes of one storage; views of
    disjoint parts of a storage save as separate tensors."""
    failing = []
    for shared in _find_shared_tensors(state_dict):
        if len(shared) < 2:
            continue
        spans = sorted((r, name) for name in shared
                       if (r := _byte_range(state_dict[name])) is not None)
        clash = set()
        end, end_name = None, None
        for (first, last), name in spans:
            if end is not None and first < end:
                clash.update((name, end_name))
            if end is None or last > end:
                end, end_name = last, name
        if clash:
            failing.append(clash)
    return failing


def _sharing(state_dict):
    """The entries of state_dict whose tensors share bytes with another's:
    what save_model stores once. Views of disjoint parts of one storage are
    left out, as save_file stores them apart."""
    names = set().union(*_overlapping(state_dict))
    return {name: t for name, t in state_dict.items() if name in names}


def _entry(name, tensor):
    if not tensor.is_contiguous():
        raise ValueError(
            f"You are trying to save a non contiguous tensor: `{name}` which is not allowed. "
            "It either means you are trying to save tensors which are reference of each other "
            "in which case it's recommended to save only the full tensors, and reslice at load "
            "time, or simply call `.contiguous()` on your tensor to pack it before saving.")
    text = _torch_text(_torch, tensor.dtype)
    if text is None:
        raise ValueError(f"Key `{name}`: dtype {tensor.dtype} has no safetensors dtype")
    tensor = tensor.detach().to("cpu").resolve_conj().resolve_neg()
    if tensor.numel() == 0:
        # No bytes, and numpy may have no array of its shape ([2**62, 0]).
        return (name, text, tuple(tensor.shape), b"")
    try:
        data = tensor.numpy()
    except TypeError:
        # bfloat16, the float8 and wide unsigned types have no numpy type:
        # their bits go as an integer type of the same width.
        bits = {1: _torch.uint8, 2: _torch.int16, 4: _torch.int32, 8: _torch.int64}
        data = tensor.view(bits[tensor.element_size()]).numpy()
    shape = tuple(tensor.shape)
    if text == "F4":
        # Two values a byte: the format's shape counts values.
        shape = _pairs_values_shape(shape)
        if shape is None:
            raise ValueError(f"Key `{name}`: a {tensor.dtype} tensor needs a dimension: the file "
                             "counts its values along the last one")
    return (name, text, shape, data)


def _entries(tensors):
    _check_dict(tensors, _torch.Tensor, "torch.Tensor")
    sparse = [name for name, value in tensors.items() if value.layout != _torch.strided]
    if sparse:
        raise ValueError(
            f"You are trying to save a sparse tensors: `{sparse}` which this library does not "
            "support. You can make it a dense tensor before saving with `.to_dense()` but be "
            "aware this might make a much larger file than needed.")
    failing = _overlapping(tensors)
    if failing:
        raise RuntimeError(
            "Some tensors share memory, this will lead to duplicate memory on disk and potential "
            f"differences when loading them again: {[sorted(g) for g in failing]}. A potential way "
            f"to correctly save your model is to use `save_model`. More information at {_SHARED_DOCS}")
    return [_entry(name, value) for name, value in tensors.items()]


def save(tensors: Dict[str, _torch.Tensor], metadata: Optional[Dict[str, str]] = None) -> bytes:
    """The bytes of a safetensors file.

    tensors: name -> dense, contiguous tensor, no two sharing bytes.
    metadata: None or str -> str, the header's __metadata__."""
    return _to_bytes(_entries(tensors), metadata)


def save_file(tensors: Dict[str, _torch.Tensor], filename: _PathLike,
              metadata: Optional[Dict[str, str]] = None, *, threads: int = 0,
              direct: Optional[bool] = None) -> None:
    """Writes a safetensors file, crash-safe.

    tensors, metadata: as save takes them. filename: the file's path.
    threads, direct: as st_reader.numpy.save_file takes them."""
    _to_file(_entries(tensors), metadata, filename, threads, direct)


def _getdtype(dtype_str: str) -> _torch.dtype:
    """The torch type a tensor of dtype text dtype_str loads as, where that
    is a type of its own (not raw bits); KeyError otherwise. Under the
    reference's name, which code outside this package (torch's distributed
    checkpoints) imports."""
    try:
        target, raw_bits = _torch_type(_torch, dtype_str)
    except KeyError:
        raise KeyError(dtype_str) from None
    if raw_bits or (_array_dtype(dtype_str)[1] and dtype_str != "F4"):
        raise KeyError(dtype_str)
    return target


def _device(device):
    return _torch_device(_torch, device)


def load(data: bytes) -> Dict[str, _torch.Tensor]:
    """name -> tensor (on the CPU) of every tensor of a file.

    data: the file's bytes, checked as a file is."""
    return _load_bytes(data, "pt")


def load_file(filename: _PathLike, device: _Device = "cpu", *, backend: Optional[str] = None,
              threads: int = 0, direct: bool = False,
              progress: _Progress = None) -> Dict[str, _torch.Tensor]:
    """name -> tensor of every tensor, read by the bulk loader.

    filename: a file or a model directory. device: where the tensors go
    once read (checked first). backend, threads, direct, progress: as
    st_reader.numpy.load_file takes them."""
    target = _device(device)
    tensors = _load_model(filename, "pt", threads=threads, direct=direct, progress=progress,
                          backend=backend)
    return _moved(tensors, target)


def save_model(model: _torch.nn.Module, filename: _PathLike,
               metadata: Optional[Dict[str, str]] = None, force_contiguous: bool = True) -> None:
    """Saves model.state_dict(), each storage that several names share once.

    model: the module saved. filename: the file's path. metadata: None or
    str -> str; the names left out are added to it as name -> the name
    kept. force_contiguous (the default, as the reference package has it):
    save non-contiguous tensors as contiguous copies; False refuses them."""
    state_dict = model.state_dict()
    # Checked as save_file checks it, before the names removed are added.
    metadata = dict(_check_metadata(metadata)) if metadata is not None else None
    for kept, names in _remove_duplicate_names(_sharing(state_dict)).items():
        for name in names:
            if metadata is None:
                metadata = {}
            metadata.setdefault(name, kept)
            del state_dict[name]
    if force_contiguous:
        state_dict = {name: t.contiguous() for name, t in state_dict.items()}
    try:
        save_file(state_dict, filename, metadata=metadata)
    except ValueError as e:
        raise ValueError(f"{e} Or use save_model(..., force_contiguous=True), read the docs for "
                         "potential caveats.") from None


def load_model(model: _torch.nn.Module, filename: _PathLike, strict: bool = True,
               device: _Device = "cpu", *,
               backend: Optional[str] = None) -> Tuple[List[str], List[str]]:
    """Loads a file into model; names of the model that share a storage with
    a name in the file count as loaded.

    model: the module loaded into. filename: a file or a model directory.
    strict: raise RuntimeError when a name is missing or unexpected.
    device, backend: as load_file takes them. Returns (missing, unexpected):
    the model's names the file did not set and the file's names the model
    did not take, sorted."""
    state_dict = load_file(filename, device=device, backend=backend)
    removed = _remove_duplicate_names(_sharing(model.state_dict()), preferred_names=state_dict.keys())
    missing, unexpected = model.load_state_dict(state_dict, strict=False)
    missing, unexpected = set(missing), list(unexpected)
    for names in removed.values():
        for name in names:
            if name in missing:
                missing.remove(name)
            else:
                # The file holds it beside the name kept: both were written
                # into the one storage and only one of them stays.
                unexpected.append(name)
    missing, unexpected = sorted(missing), sorted(unexpected)
    if strict and (missing or unexpected):
        problems = []
        if missing:
            problems.append("Missing key(s) in state_dict: " + ", ".join(f'"{k}"' for k in missing))
        if unexpected:
            problems.append("Unexpected key(s) in state_dict: " + ", ".join(f'"{k}"' for k in unexpected))
        raise RuntimeError(f"Error(s) in loading state_dict for {model.__class__.__name__}: "
                           + "; ".join(problems))
    return missing, unexpected
