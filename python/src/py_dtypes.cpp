// dtypes(): one DtypeRow(text, bits, itemsize) per dtype of the format, in
// the library's table order (entry i is its st_format_dtype i); the element
// size is 0 for the packed types of fewer than 8 bits.
#include "py_dtypes.h"
#include "py_records.h"

#include "st/st_dtype.h"

#include <pybind11/stl.h>

namespace py = pybind11;

void py_register_dtypes(py::module_ &mod) {
    mod.def("dtypes", [] {
        py::list rows;
        for (int i = 0; i < st_n_dtype_texts; i++) {
            const st_dtype_text &d = st_dtype_texts[i];
            rows.append(py_dtype_row(d.text, d.bits, st_internal::st_format_dtype_size(d.format)));
        }
        return rows;
    });
}
