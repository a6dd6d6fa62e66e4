// Conversions between Python objects and the reader's bytes (py_convert.h).
#include "py_convert.h"

#include "st/st_fatal.h"

#include <climits>

using namespace st_internal;

namespace py = pybind11;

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
    const py::buffer_info bi = buf.request(true);
    size = bi.itemsize;
    py::ssize_t stride = bi.itemsize;
    for (std::size_t i = static_cast<std::size_t>(bi.ndim); i-- > 0;) {
        if (bi.shape[i] > 1 && bi.strides[i] != stride)
            st_fatal("st_reader: the buffer for '%s' is not contiguous\n",
                     st_nul_visible(name).c_str());
        stride *= bi.shape[i];
        size *= bi.shape[i];
    }
    return bi.ptr;
}

// The one rule for a thread count the package is given (loads, the group
// load, writes): a Python int that fits the library's option (which
// refuses the values it cannot take, a negative one among them). A bool is refused, though
// Python counts it an int: threads=True is a slip, not one thread.
int py_threads(const py::handle &threads) {
    if (PyBool_Check(threads.ptr()) || !PyLong_Check(threads.ptr()))
        st_fatal("st_reader: threads must be an integer, not %s\n",
                 Py_TYPE(threads.ptr())->tp_name);
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(threads.ptr(), &overflow);
    if (overflow != 0 || n < INT_MIN || n > INT_MAX)
        st_fatal("st_reader: threads must be 0 (one per core) or more, at most %d, not %s\n",
                 INT_MAX, py::str(threads).cast<std::string>().c_str());
    return static_cast<int>(n);
}
