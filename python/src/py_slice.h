// st_reader._native.Sliced: a model whose tensors are loaded in slices along
// one dimension (the loader's slice plans), for st_reader's sharded loading.
#pragma once

#include <pybind11/pybind11.h>

void py_register_slice(pybind11::module_ &mod);
