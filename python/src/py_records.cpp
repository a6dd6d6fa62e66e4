#include "py_records.h"

#include "py_convert.h"

#include "st_reader/st.h"

#include <cstddef>
#include <span>

namespace py = pybind11;

namespace {

// Held for the life of the process: the types outlive every module object
// that refers to them, and are never released while the interpreter ends.
py::object *entry_type = nullptr;
py::object *dtype_row_type = nullptr;

// Not put on the module: the package's Python side only reads the records.
py::object *record_type(py::module_ &mod, const char *name, const char *fields) {
    auto *type = new py::object(py::module_::import("collections").attr("namedtuple")(name, fields));
    type->attr("__module__") = mod.attr("__name__");
    return type;
}

} // namespace

void py_register_records(py::module_ &mod) {
    // The package's Entry (st_reader/_records.py), where the Python side
    // declares it. Taken while the module is made, never later: an import
    // from a thread still reading while the interpreter ends would crash it.
    entry_type = new py::object(py::module_::import("st_reader._records").attr("Entry"));
    dtype_row_type = record_type(mod, "DtypeRow", "text bits itemsize");
}

py::object py_entry(const py_model &m, int pos) {
    const st_tensor &t = m.model.tensors[pos];
    const std::span<const std::int64_t> dims = st_shape(t);
    py::tuple shape(dims.size());
    for (std::size_t i = 0; i < dims.size(); i++) shape[i] = dims[i];
    return (*entry_type)(py_text(t.name.data(), t.name.size()), st_format_dtype_text(t.format_dtype),
                          shape, t.nbytes, m.span(pos));
}

py::object py_dtype_row(const char *text, int bits, int itemsize) {
    return (*dtype_row_type)(text, bits, itemsize);
}
