// st_reader._native: the reader's model, reads and bulk loads for the Python
// package. Arrays are made in Python (numpy allocates them, so they own their
// memory); this module fills their buffers with the GIL released. Every
// failure is st_reader.Error carrying the reader's one line.
#include "py_model.h"
#include "py_slice.h"

#include "st_reader/st_check.h"
#include "st_reader/st_load.h"

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// Names are UTF-8 as the header decodes them, but a hostile header may hold
// any bytes: surrogateescape keeps every name round-trippable, and paths
// that os.fsdecode made of bytes that are no UTF-8 go back as those bytes.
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

// A writable, C-contiguous buffer (as numpy.empty gives); anything else is
// the caller's mistake, reported before any read. Its size in bytes goes to
// size.
void *py_dest(const py::buffer &buf, const std::string &name, std::int64_t &size) {
    const py::buffer_info bi = buf.request(true);
    size = bi.itemsize;
    py::ssize_t stride = bi.itemsize;
    for (std::size_t i = static_cast<std::size_t>(bi.ndim); i-- > 0;) {
        if (bi.shape[i] > 1 && bi.strides[i] != stride)
            throw st_error("st_reader: the buffer for '" + name + "' is not contiguous");
        stride *= bi.shape[i];
        size *= bi.shape[i];
    }
    return bi.ptr;
}

// The handle Python holds. Calls take a reference under the GIL and keep it
// while they read without it, so that close() in one thread never pulls the
// model from under a read in another.
class py_handle {
  public:
    py_handle(const py::str &path_text, bool all_dtypes, bool strict) {
        const std::string path = py_bytes(path_text);
        auto m = std::make_shared<py_model>();
        {
            py::gil_scoped_release nogil;
            st_open_opts opts;
            opts.all_dtypes = all_dtypes;
            opts.strict = strict;
            py_open(*m, path, opts);
        }
        model_ = std::move(m);
    }

    std::shared_ptr<const py_model> get() const {
        if (!model_) throw st_error("st_reader: the file is closed");
        return model_;
    }

    void close() { model_.reset(); }

  private:
    std::shared_ptr<const py_model> model_;
};

int py_pos(const py_model &m, const std::string &name) {
    const int pos = m.find(name.c_str());
    if (pos < 0 || name.find('\0') != std::string::npos) throw st_error("missing tensor: " + name);
    return pos;
}

py::tuple py_info_of(const py_model &m, int pos) {
    const st_tensor &t = m.model.tensors[pos];
    const std::span<const std::int64_t> dims = st_shape(t);
    py::tuple shape(dims.size());
    for (std::size_t i = 0; i < dims.size(); i++) shape[i] = dims[i];
    return py::make_tuple(py_text(t.name.data(), t.name.size()),
                          st_format_dtype_text(t.format_dtype), shape, t.nbytes, m.span(pos));
}

py::list py_keys(const py_handle &h) {
    const auto m = h.get();
    py::list out;
    for (int i = 0; i < m->model.n_tensors; i++)
        out.append(py_text(m->model.tensors[i].name.data(), m->model.tensors[i].name.size()));
    return out;
}

py::list py_entries(const py_handle &h) {
    const auto m = h.get();
    py::list out;
    for (int i = 0; i < m->model.n_tensors; i++) out.append(py_info_of(*m, i));
    return out;
}

py::object py_meta(const py_handle &h) {
    const auto m = h.get();
    bool has_any = false;
    std::vector<std::pair<std::string, std::string>> members;
    {
        py::gil_scoped_release nogil;
        members = py_metadata(*m, has_any);
    }
    if (!has_any) return py::none();
    py::list out;
    for (const auto &[k, v] : members)
        out.append(py::make_tuple(py_text(k.data(), k.size()), py_text(v.data(), v.size())));
    return out;
}

void py_read(const py_handle &h, const py::str &name_text, std::int64_t byte_offset,
             const py::buffer &dst) {
    const auto m = h.get();
    const std::string name = py_bytes(name_text);
    py_pos(*m, name); // a missing name is told as the reader tells it
    std::int64_t nbytes = 0;
    void *p = py_dest(dst, name, nbytes);
    // The range check (inside the tensor) is the reader's.
    py::gil_scoped_release nogil;
    st_read_range(m->model, name.c_str(), byte_offset, nbytes, p);
}

// Loads (name, buffer) pairs with the loader's pool. The GIL is released
// while the threads read and taken again only to call progress, in this
// thread; an exception it raises unwinds the load, which joins every thread
// before it propagates.
void py_load(const py_handle &h, const py::list &items, int threads, bool direct,
             const py::object &progress) {
    const auto m = h.get();
    std::vector<std::string> names;
    std::vector<st_load_item> list;
    names.reserve(items.size());
    list.reserve(items.size());
    for (const py::handle item : items) {
        const auto pair = item.cast<py::tuple>();
        names.push_back(py_bytes(pair[0]));
        const int pos = py_pos(*m, names.back());
        std::int64_t size = 0;
        void *dst = py_dest(pair[1].cast<py::buffer>(), names.back(), size);
        if (size != m->model.tensors[pos].nbytes)
            throw st_error("st_reader: the buffer for '" + names.back() + "' holds " +
                           std::to_string(size) + " bytes, the tensor " +
                           std::to_string(m->model.tensors[pos].nbytes));
        list.push_back({names.back().c_str(), dst});
    }
    st_load_opts opts;
    opts.threads = threads;
    opts.direct = direct;
    if (!progress.is_none()) {
        opts.progress = [&progress](std::int64_t done, std::int64_t total) {
            py::gil_scoped_acquire gil;
            progress(done, total);
        };
    }
    py::gil_scoped_release nogil;
    st_load(m->model, list, opts);
}

// Every problem of a model directory or file, as (file, tensor or None, text).
py::list py_check(const py::str &path_text) {
    const std::string path = py_bytes(path_text);
    st_check_report report;
    {
        py::gil_scoped_release nogil;
        const std::lock_guard<std::mutex> lock(py_open_lock());
        report = st_check(path.c_str());
    }
    py::list out;
    for (const st_check_problem &p : report.problems) {
        py::object tensor = py::none();
        if (p.has_tensor) tensor = py_text(p.tensor.data(), p.tensor.size());
        out.append(py::make_tuple(py_text(p.file.data(), p.file.size()), tensor,
                                  py_text(p.text.data(), p.text.size())));
    }
    return out;
}

} // namespace

PYBIND11_MODULE(_native, mod) {
    mod.doc() = "The hardened safetensors reader behind st_reader";
    static py::exception<st_error> error(mod, "Error", PyExc_Exception);
    // Running out of memory in the module's own bookkeeping is a failure
    // like any other: st_reader.Error, not a MemoryError from somewhere else.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const st_error &e) {
            error(e.what());
        } catch (const std::bad_alloc &) {
            error("st_reader: out of memory");
        }
    });

    py::class_<py_handle>(mod, "Model")
        .def(py::init<const py::str &, bool, bool>(), py::arg("path"), py::arg("all_dtypes"),
             py::arg("strict"))
        .def("keys", &py_keys)
        .def("entries", &py_entries)
        .def("info",
             [](const py_handle &h, const py::str &name) {
                 const auto m = h.get();
                 return py_info_of(*m, py_pos(*m, py_bytes(name)));
             })
        .def("metadata", &py_meta)
        .def("read", &py_read, py::arg("name"), py::arg("byte_offset"), py::arg("dst"))
        .def("load", &py_load, py::arg("items"), py::arg("threads"), py::arg("direct"),
             py::arg("progress"))
        .def("close", &py_handle::close);
    mod.def("check", &py_check, py::arg("path"));
    py_register_slice(mod);
}
