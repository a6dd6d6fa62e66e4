// Conversions between Python objects and the reader's bytes (py_convert.h).
#include "py_convert.h"

#include "st/st_fatal.h"

using namespace st_internal;

namespace py = pybind11;

// Bytes that are not valid UTF-8 become lone surrogates (0xFF is U+DCFF) instead of an error, and
// py_bytes turns them back into the same bytes.
py::str py_text(const char *p, std::size_t n) {
    PyObject *s = PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), "surrogateescape");
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

std::string py_bytes(const py::handle &text) {
    PyObject *b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
    if (b == nullptr) throw py::error_already_set();
    const auto owned = py::reinterpret_steal<py::bytes>(b);
    return owned.cast<std::string>();
}

std::string py_path(const py::handle &text) {
    std::string out = py_bytes(text);
    // As Python's own open: a path cut at its NUL would open another file.
    if (out.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    return out;
}

void *py_dest(const py::buffer &buf, const std::string &name, std::int64_t &size) {
    // The argument true asks for a writable view, so a read-only object raises here.
    const py::buffer_info bi = buf.request(true);
    size = bi.itemsize;
    py::ssize_t stride = bi.itemsize;
    // From the last dimension outwards, stride is the bytes the inner ones span: shape {2, 3} of
    // 4-byte items needs strides {12, 4} and gives size 24. A dimension of length 1 is never
    // stepped along, so its stride may be anything.
    for (std::size_t i = static_cast<std::size_t>(bi.ndim); i-- > 0;) {
        if (bi.shape[i] > 1 && bi.strides[i] != stride)
            st_fatal("st_reader: the buffer for '%s' is not contiguous\n",
                     st_nul_visible(name).c_str());
        stride *= bi.shape[i];
        size *= bi.shape[i];
    }
    return bi.ptr;
}
