// st_reader._native's writer: tensors given as (name, dtype text, shape,
// buffer) tuples and an optional dict of str to str, written by the
// library's writer with the GIL released. Every failure is st_reader.Error
// carrying one line.
#include "py_write.h"

#include "py_convert.h"
#include "py_gil.h"

#include "st_reader/st_header.h"
#include "st_reader/st_write.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// The UTF-8 bytes of a str. Lone surrogates (as surrogateescape makes of
// bytes that are no UTF-8) are kept as their encoded form, which the writer
// refuses as invalid UTF-8 with its own line.
std::string py_utf8(const py::handle &text, const char *what) {
    if (!PyUnicode_Check(text.ptr()))
        throw st_error(std::string("st_write: ") + what + " must be a str, not " +
                       std::string(py::str(py::type::handle_of(text).attr("__name__"))));
    PyObject *b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (b == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(b).cast<std::string>();
}

// A buffer held for the length of one write: released under the GIL.
struct py_view {
    Py_buffer view{};
    bool held = false;
    py_view() = default;
    py_view(const py_view &) = delete;
    py_view &operator=(const py_view &) = delete;
    ~py_view() {
        if (held) PyBuffer_Release(&view);
    }
};

// Everything one write needs, taken from the Python objects under the GIL,
// so that the write itself touches no Python object.
struct py_write_input {
    std::vector<std::string> names;
    std::vector<std::vector<std::int64_t>> shapes;
    std::vector<py_view> views;
    std::vector<st_write_tensor> tensors;
    st_write_metadata metadata;
    bool has_metadata = false;

    py_write_input(const py::list &entries, const py::object &meta)
        : names(entries.size()), shapes(entries.size()), views(entries.size()) {
        tensors.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); i++) {
            const py::handle e = entries[i];
            if (!PyTuple_Check(e.ptr()) || PyTuple_GET_SIZE(e.ptr()) != 4)
                throw st_error("st_write: each entry must be a tuple (name, dtype, shape, data)");
            const py::tuple t = py::reinterpret_borrow<py::tuple>(e);
            names[i] = py_utf8(t[0], "a tensor name");
            const std::string shown = py::repr(t[0]).cast<std::string>();
            st_write_tensor w;
            w.name = names[i];
            const std::string dtype = py_utf8(t[1], "a dtype");
            if (!st_format_dtype_parse(dtype, w.dtype))
                throw st_error("st_write: tensor " + shown + " has the unknown dtype " +
                               py::repr(t[1]).cast<std::string>());
            const py::handle shape = t[2];
            if (!PyTuple_Check(shape.ptr()) && !PyList_Check(shape.ptr()))
                throw st_error("st_write: the shape of tensor " + shown + " must be a tuple of int");
            for (const py::handle d : py::reinterpret_borrow<py::sequence>(shape)) {
                if (!PyLong_Check(d.ptr()) || PyBool_Check(d.ptr()))
                    throw st_error("st_write: the shape of tensor " + shown + " must be a tuple of int");
                int overflow = 0;
                const long long v = PyLong_AsLongLongAndOverflow(d.ptr(), &overflow);
                if (overflow != 0)
                    throw st_error("st_write: tensor " + shown + " has a dimension that does not fit 64 bits");
                shapes[i].push_back(v);
            }
            w.shape = shapes[i];
            if (PyObject_GetBuffer(t[3].ptr(), &views[i].view, PyBUF_C_CONTIGUOUS) != 0) {
                PyErr_Clear();
                throw st_error("st_write: the data of tensor " + shown + " is not a C-contiguous buffer");
            }
            views[i].held = true;
            w.data = views[i].view.buf;
            w.nbytes = static_cast<std::size_t>(views[i].view.len);
            tensors.push_back(w);
        }
        if (meta.is_none()) return;
        if (!PyDict_Check(meta.ptr()))
            throw st_error("st_write: metadata must be None or a dict of str to str");
        has_metadata = true;
        for (const auto &[k, v] : py::reinterpret_borrow<py::dict>(meta)) {
            if (!PyUnicode_Check(k.ptr()) || !PyUnicode_Check(v.ptr()))
                throw st_error("st_write: metadata must map str to str, not " +
                               std::string(py::str(py::type::handle_of(k).attr("__name__"))) +
                               " to " +
                               std::string(py::str(py::type::handle_of(v).attr("__name__"))));
            metadata.emplace(py_utf8(k, "a metadata key"), py_utf8(v, "a metadata value"));
        }
    }

    const st_write_metadata *meta() const { return has_metadata ? &metadata : nullptr; }
};

py::bytes py_serialize(const py::list &entries, const py::object &meta) {
    const py_write_input in(entries, meta);
    st_write_layout layout;
    {
        const py_nogil nogil;
        layout = st_write_plan(in.tensors, in.meta());
    }
    PyObject *b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(layout.file_size()));
    if (b == nullptr) throw py::error_already_set();
    auto out = py::reinterpret_steal<py::bytes>(b);
    {
        const py_nogil nogil;
        st_write_fill(layout, in.tensors, PyBytes_AS_STRING(b));
    }
    return out;
}

// Through the page cache a file system takes one file's writes one at a
// time, and the fsync that makes the file safe then writes it all again:
// from this size on, O_DIRECT from several threads is the faster way (the
// writer falls back to the page cache where the file system refuses it).
// Measured in bench/bench_save_py.py; docs/writing.md has the figures.
constexpr std::size_t PY_WRITE_DIRECT_FROM = std::size_t{64} << 20;

void py_serialize_file(const py::list &entries, const py::object &meta, const py::object &path,
                       const py::handle &threads, const py::object &direct) {
    const py::bytes encoded = py::module_::import("os").attr("fsencode")(path);
    const std::string p = encoded.cast<std::string>();
    if (p.find('\0') != std::string::npos)
        throw st_error("st_write: the file name holds a NUL byte");
    const py_write_input in(entries, meta);
    st_write_opts opts;
    opts.threads = py_threads(threads);
    if (direct.is_none()) {
        // None: the way that is faster for this much data.
        std::size_t total = 0;
        for (const st_write_tensor &t : in.tensors)
            total += std::min(t.nbytes, PY_WRITE_DIRECT_FROM - total);
        opts.direct = total >= PY_WRITE_DIRECT_FROM;
    } else {
        opts.direct = direct.cast<bool>();
    }
    const py_nogil nogil;
    st_save_file(p.c_str(), in.tensors, in.meta(), opts);
}

} // namespace

void py_register_write(py::module_ &mod) {
    mod.def("serialize", &py_serialize, py::arg("entries"), py::arg("metadata"),
            "The bytes of a safetensors file of entries (name, dtype text, shape, buffer).");
    mod.def("serialize_file", &py_serialize_file, py::arg("entries"), py::arg("metadata"),
            py::arg("path"), py::arg("threads") = 0, py::arg("direct") = py::none(),
            "Writes a safetensors file of entries (name, dtype text, shape, buffer), crash-safe.");
}
