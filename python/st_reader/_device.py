"""The device argument of safe_open and load_file, taken as the format's
reference package takes it: a torch.device, its text ("cpu", "cpu:0",
"cuda:1"), or an int for that CUDA device."""

# The spellings of the CPU that need no torch to be told apart.
_CPU_TEXTS = ("cpu", "cpu:0")


def is_cpu(device):
    """Whether device names the CPU (str() of torch.device("cpu", 0) is "cpu:0")."""
    return str(device) in _CPU_TEXTS


def torch_device(torch, device):
    """torch.device of a device argument, checked to be usable before anything
    is read: a device this torch lacks raises torch's own error (AssertionError
    for CUDA in a build without it, RuntimeError for an unknown name)."""
    cuda_index = isinstance(device, int) and not isinstance(device, bool)
    target = torch.device("cuda", device) if cuda_index else torch.device(device)
    if target.type != "cpu":
        torch.empty(0, device=target)
    return target


def moved(tensors, target):
    """name -> tensor moved to target (a torch.device, or None for where they
    are): the one move of a whole model's tensors, for st_reader.load_file
    and st_reader.torch.load_file alike."""
    if target is None or target.type == "cpu":
        return tensors
    return {name: t.to(target) for name, t in tensors.items()}
