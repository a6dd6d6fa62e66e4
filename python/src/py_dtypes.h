// st_reader._native's dtype table: the library's facts of every dtype, for
// the package's own type names to be keyed by.
#pragma once

#include <pybind11/pybind11.h>

void py_register_dtypes(pybind11::module_ &mod);
