// The records the module hands to the package's Python side, each built in
// one function: named tuples, so that Python reads entry.nbytes rather
// than entry[3], and code that unpacks them as tuples still works.
#pragma once

#include "py_model.h"

#include <pybind11/pybind11.h>

#include <cstdint>

// Makes the record types the module declares (DtypeRow); Entry is the
// package's, st_reader._records.Entry.
void py_register_records(pybind11::module_ &mod);

// Entry(name, dtype, shape, nbytes, span) of the tensor at table position
// pos: its name, its dtype text, its shape as a tuple, the bytes its
// data_offsets hold, and the bytes its dtype and shape need (-1 when they
// cannot be counted in 64 bits).
pybind11::object py_entry(const py_model &m, int pos);

// DtypeRow(text, bits, itemsize) of one dtype of the format; itemsize is 0
// for the packed types of fewer than 8 bits.
pybind11::object py_dtype_row(const char *text, int bits, int itemsize);
