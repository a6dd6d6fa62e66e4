// st_reader._native's writer: serialize and serialize_file.
#pragma once

#include <pybind11/pybind11.h>

void py_register_write(pybind11::module_ &mod);
