// st_reader._native: the reader's model, reads and bulk loads for the Python
// package. Reads fill buffers made in Python; load_all makes the arrays of a
// whole model itself (py_pool.h) and fills them with the GIL released. Every
// failure is st_reader.Error carrying the reader's one line.
#include "py_convert.h"
#include "py_dtypes.h"
#include "py_gil.h"
#include "py_model.h"
#include "py_pool.h"
#include "py_populate.h"
#include "py_records.h"
#include "py_remote.h"
#include "py_slice.h"
#include "py_write.h"

#include "st/load/st_load_internal.h"
#include "st/st_fatal.h"
#include "st/st_read_tensor.h"
#include "st/st_span_check.h"
#include "st/st_text.h"

#include "st_reader/st_check.h"
#include "st_reader/st_load.h"

#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using namespace st_internal;

namespace py = pybind11;

namespace {

// A message line as text: UTF-8 where it is, and every byte that is not
// UTF-8 as \xHH (uppercase, the reader's form). Null with the Python error
// set when memory runs out.
PyObject *py_line_text(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    const auto *s = reinterpret_cast<const unsigned char *>(line.data());
    std::size_t i = 0;
    while (i < line.size()) {
        const std::size_t n = st_utf8_len(s + i, line.size() - i);
        if (n == 0) {
            static constexpr char hex[] = "0123456789ABCDEF";
            out += "\\x";
            out += hex[s[i] >> 4];
            out += hex[s[i] & 15];
            i++;
        } else {
            out.append(line.substr(i, n));
            i += n;
        }
    }
    return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "strict");
}

// The handle Python holds. Calls take a reference under the GIL and keep it
// while they read without it, so that close() in one thread never pulls the
// model from under a read in another.
class py_handle {
  public:
    py_handle(const py::str &path_text, bool all_dtypes, bool strict, bool each_shard) {
        const std::string path = py_path(path_text);
        auto m = std::make_shared<py_model>();
        {
            const py_nogil nogil;
            st_open_opts opts;
            opts.all_dtypes = all_dtypes;
            opts.strict = strict;
            opts.each_shard_strict = each_shard;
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

// The table position of name; a name that is not there is told as the
// reader tells it, whole and escaped as its lines are (a name holding a NUL
// is no tensor's, though the bytes before the NUL may be one's).
int py_pos(const py_model &m, const std::string &name) {
    const int pos = name.find('\0') != std::string::npos ? -1 : m.find(name.c_str());
    if (pos < 0) st_fatal("missing tensor: %s\n", st_nul_visible(name).c_str());
    return pos;
}

st_load_opts py_load_opts(const py::handle &threads, bool direct, const py::object &progress) {
    st_load_opts opts;
    opts.threads = py_threads(threads);
    opts.direct = direct;
    if (!progress.is_none()) {
        opts.progress = [&progress](std::int64_t done, std::int64_t total) {
            py_stop_if_exiting();
            py::gil_scoped_acquire gil;
            progress(done, total);
        };
    }
    return opts;
}


py::list py_keys(const py_handle &h) {
    const auto m = h.get();
    py::list out;
    for (int i = 0; i < m->model.n_tensors; i++)
        out.append(py_text(m->model.tensors[i].name.data(), m->model.tensors[i].name.size()));
    return out;
}

// The names in file order: shard after shard (in table order), each shard's
// by data offset, a name repeated in the table listed once, at its first
// position (where a lookup finds it).
py::list py_offset_keys(const py_handle &h) {
    const auto m = h.get();
    std::vector<int> shard_of(static_cast<std::size_t>(m->model.n_tensors), 0);
    for (int i = 0; i < m->model.n_tensors; i++) {
        int s = 0;
        while (s < m->model.n_shards && m->model.fds[s] != m->model.tensors[i].fd) s++;
        shard_of[static_cast<std::size_t>(i)] = s;
    }
    std::vector<int> order;
    order.reserve(shard_of.size());
    std::unordered_set<std::string_view> seen;
    for (int i = 0; i < m->model.n_tensors; i++)
        if (seen.insert(m->model.tensors[i].name).second) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const auto sa = shard_of[static_cast<std::size_t>(a)];
        const auto sb = shard_of[static_cast<std::size_t>(b)];
        return sa != sb ? sa < sb : m->model.tensors[a].offset < m->model.tensors[b].offset;
    });
    py::list out;
    for (const int i : order)
        out.append(py_text(m->model.tensors[i].name.data(), m->model.tensors[i].name.size()));
    return out;
}

py::list py_entries(const py_handle &h) {
    const auto m = h.get();
    py::list out;
    for (int i = 0; i < m->model.n_tensors; i++) out.append(py_entry(*m, i));
    return out;
}

py::object py_meta(const py_handle &h) {
    const auto m = h.get();
    bool has_any = false;
    std::vector<std::pair<std::string, std::string>> members;
    {
        const py_nogil nogil;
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
    const int pos = py_pos(*m, name); // a missing name is told as the reader tells it
    std::int64_t nbytes = 0;
    void *p = py_dest(dst, name, nbytes);
    // The range check (inside the tensor) is the reader's.
    const py_nogil nogil;
    try {
        st_read_tensor_range(m->model.tensors[pos], byte_offset, nbytes, p);
    } catch (const st_error &e) {
        throw st_error(py_read_failure(*m, pos, e.what()));
    }
}

// The tensors at table positions listed[i] into dst[i] with the loader's
// pool, names looked up once already; a failed read told with the shard and
// the tensor in front of the reader's line (the loader says which item
// failed).
void py_load_items(const py_model &m, const std::vector<int> &listed,
                   const std::vector<void *> &dst, const st_load_opts &opts) {
    try {
        st_load_positions(m.model, listed, dst, opts);
    } catch (const st_read_error &e) {
        if (e.item < 0 || static_cast<std::size_t>(e.item) >= listed.size()) throw;
        throw st_error(py_read_failure(m, listed[static_cast<std::size_t>(e.item)], e.what()));
    }
}

// Loads (name, buffer) pairs with the loader's pool. The GIL is released
// while the threads read and taken again only to call progress, in this
// thread; an exception it raises unwinds the load, which joins every thread
// before it propagates.
void py_load(const py_handle &h, const py::list &items, const py::object &threads, bool direct,
             const py::object &progress) {
    const auto m = h.get();
    std::vector<void *> dst;
    std::vector<int> listed;
    dst.reserve(items.size());
    listed.reserve(items.size());
    for (const py::handle item : items) {
        const auto pair = item.cast<py::tuple>();
        const std::string name = py_bytes(pair[0]);
        const int pos = py_pos(*m, name);
        listed.push_back(pos);
        std::int64_t size = 0;
        dst.push_back(py_dest(pair[1].cast<py::buffer>(), name, size));
        if (size != m->model.tensors[pos].nbytes)
            st_fatal("st_reader: the buffer for '%s' holds %lld bytes, the tensor %lld\n",
                     st_nul_visible(name).c_str(), static_cast<long long>(size),
                     static_cast<long long>(m->model.tensors[pos].nbytes));
    }
    const st_load_opts opts = py_load_opts(threads, direct, progress);
    const py_nogil nogil;
    py_load_items(*m, listed, dst, opts);
}

// The shape as a Python list shows it, for messages: [2, 3].
std::string py_shape_text(const py_model &m, int pos) {
    return st_shape_text(st_shape(m.model.tensors[pos]));
}

// Hands out the arrays of small tensors from shared chunks (py_pool.h).
class py_carver {
  public:
    // An array of dtype and shape over the next nbytes of the current chunk
    // (a new one when they do not fit), keeping the chunk alive.
    py::array carve(const py::dtype &dtype, const std::vector<py::ssize_t> &shape,
                    std::size_t nbytes) {
        if (!chunk_ || used_ + nbytes > PY_POOL_CHUNK) {
            void *p = py_chunk_new();
            if (p == nullptr) throw std::bad_alloc();
            try {
                chunk_ = py::capsule(p, py_chunk_free);
            } catch (...) {
                py_chunk_free(p);
                throw;
            }
            base_ = static_cast<unsigned char *>(p);
            used_ = 0;
        }
        unsigned char *at = base_ + used_;
        used_ = (used_ + nbytes + PY_POOL_ALIGN - 1) & ~(PY_POOL_ALIGN - 1);
        // numpy's own constructor, without the copies of shape and strides
        // that py::array's makes: this runs once per tensor.
        auto &api = py::detail::npy_api::get();
        auto a = py::reinterpret_steal<py::array>(api.PyArray_NewFromDescr_(
            api.PyArray_Type_, dtype.inc_ref().ptr(), static_cast<int>(shape.size()),
            shape.data(), nullptr, at, py::detail::npy_api::NPY_ARRAY_WRITEABLE_, nullptr));
        if (!a) throw py::error_already_set();
        if (api.PyArray_SetBaseObject_(a.ptr(), chunk_.inc_ref().ptr()) != 0)
            throw py::error_already_set();
        return a;
    }

  private:
    py::capsule chunk_;
    unsigned char *base_ = nullptr;
    std::size_t used_ = 0;
};

// Every tensor of the model as (name, dtype text, array), in table order, a
// name shadowed by an earlier one left out as lookups leave it. array_dtype
// (the package's dtype table) gives (numpy dtype, packed) for a dtype text;
// a packed tensor's array is its bytes. Each array is made here, before
// anything is read: those of tensors up to PY_POOL_TENSOR_MAX bytes carved
// from shared chunks, the others numpy's own. Then the loader fills them all
// in one call with the GIL released.
py::list py_load_all(const py_handle &h, const py::object &array_dtype, const py::object &threads,
                     bool direct, const py::object &progress) {
    const auto m = h.get();
    const st_load_opts opts = py_load_opts(threads, direct, progress);
    // What each st_format_dtype's arrays are made of, and the most elements
    // such an array may hold for its bytes to fit int64.
    struct array_type {
        py::dtype dtype;
        bool packed;
        std::int64_t itemsize, max_numel;
    };
    std::map<int, array_type> dtypes;
    std::vector<void *> dst;
    std::vector<int> listed;
    std::vector<py::ssize_t> shape;
    py_carver carver;
    py::list out;
    for (int pos = 0; pos < m->model.n_tensors; pos++) {
        const st_tensor &t = m->model.tensors[pos];
        const std::string_view name = t.name;
        if (name.find('\0') != std::string_view::npos)
            st_fatal("missing tensor: %s\n", st_nul_visible(name).c_str());
        if (m->find(t.name.c_str()) != pos) continue; // shadowed
        const char *text = st_format_dtype_text(t.format_dtype);
        // The table accepts any data range; arrays need the one the shape says.
        if (const std::string problem = st_span_problem(t); !problem.empty())
            st_fatal("st_reader: tensor '%s': %s\n", st_nul_visible(name).c_str(), problem.c_str());
        auto it = dtypes.find(t.format_dtype);
        if (it == dtypes.end()) {
            const auto pair = array_dtype(text).cast<py::tuple>();
            auto dtype = py::dtype::from_args(pair[0]);
            // The loader writes the file's bytes into the array: a type that
            // holds Python objects would take them for pointers.
            if (dtype.attr("hasobject").cast<bool>())
                st_fatal("st_reader: dtype %s cannot be read into an array of %s\n", text,
                         py::str(dtype).cast<std::string>().c_str());
            const bool packed = pair[1].cast<bool>();
            const auto itemsize = static_cast<std::int64_t>(dtype.itemsize());
            const std::int64_t max_numel =
                itemsize > 0 ? std::numeric_limits<std::int64_t>::max() / itemsize : 0;
            it = dtypes.emplace(t.format_dtype,
                                array_type{std::move(dtype), packed, itemsize, max_numel})
                     .first;
        }
        const auto &[dtype, packed, itemsize, max_numel] = it->second;
        shape.clear();
        std::int64_t numel = 1; // fits: the reader checked the shape's count and bytes
        if (packed) {
            shape.push_back(static_cast<py::ssize_t>(t.nbytes));
            numel = t.nbytes;
        } else {
            for (const std::int64_t d : st_shape(t)) {
                shape.push_back(static_cast<py::ssize_t>(d));
                numel *= d;
            }
        }
        const auto nbytes = static_cast<std::size_t>(t.nbytes);
        // The array must be exactly the tensor's bytes, which the loader
        // writes whole (numel <= max_numel first, so the product cannot
        // overflow).
        if (numel > max_numel || numel * itemsize != t.nbytes)
            st_fatal("st_reader: tensor '%s': an array of %s and shape %s is not its %lld bytes\n",
                     st_nul_visible(name).c_str(),
                     py::str(py::handle(dtype)).cast<std::string>().c_str(),
                     py_shape_text(*m, pos).c_str(), static_cast<long long>(t.nbytes));
        py::array a;
        if (nbytes > 0 && nbytes <= PY_POOL_TENSOR_MAX) {
            a = carver.carve(dtype, shape, nbytes);
        } else {
            try {
                a = py::array(dtype, shape);
            } catch (const py::error_already_set &e) {
                if (!e.matches(PyExc_MemoryError) && !e.matches(PyExc_ValueError)) throw;
                if (nbytes == 0) {
                    // No element, yet numpy cannot shape it ([2**62, 0] of
                    // F32: it counts the bytes of the other dimensions). Its
                    // shape goes in place of the array, and the package
                    // makes the tensor; nothing is read for it.
                    const std::span<const std::int64_t> dims = st_shape(t);
                    py::tuple dims_tuple(dims.size());
                    for (std::size_t k = 0; k < dims.size(); k++) dims_tuple[k] = dims[k];
                    out.append(py::make_tuple(py_text(name.data(), name.size()), text, dims_tuple));
                    continue;
                }
                st_fatal("st_reader: tensor '%s': cannot allocate %lld bytes: %s\n",
                         st_nul_visible(name).c_str(), static_cast<long long>(t.nbytes),
                         py::str(e.value()).cast<std::string>().c_str());
            }
        }
        dst.push_back(a.mutable_data());
        listed.push_back(pos);
        out.append(py::make_tuple(py_text(name.data(), name.size()), text, std::move(a)));
    }
    const py_nogil nogil;
    py_load_items(*m, listed, dst, opts);
    return out;
}

// Every problem of a model directory or file, as (file, tensor or None, text).
py::list py_check(const py::str &path_text) {
    const std::string path = py_path(path_text);
    st_check_report report;
    {
        const py_nogil nogil;
        const std::lock_guard<std::mutex> lock(py_open_lock());
        report = py_is_url(path) ? py_check_url(path) : st_check(path.c_str());
    }
    py::list out;
    // One str per name, shared as the problems share it: a long name may have many.
    std::unordered_map<const std::string *, py::object> names;
    for (const st_check_problem &p : report.problems) {
        py::object tensor = py::none();
        if (p.tensor) {
            py::object &name = names[p.tensor.get()];
            if (!name) name = py_text(p.tensor->data(), p.tensor->size());
            tensor = name;
        }
        out.append(py::make_tuple(py_text(p.file.data(), p.file.size()), tensor,
                                  py_text(p.text.data(), p.text.size())));
    }
    return out;
}

} // namespace

PYBIND11_MODULE(_native, mod) {
    mod.doc() = "The hardened safetensors reader behind st_reader";
    mod.attr("__version__") = ST_VERSION;
    static py::exception<st_error> error(mod, "Error", PyExc_Exception);
    // Running out of memory in the module's own bookkeeping is a failure
    // like any other: st_reader.Error, not a MemoryError from somewhere else.
    // A line may hold bytes that are not UTF-8 (a name or path as the file
    // or the caller gave them): each is shown as \xHH, as the reader shows
    // the control bytes of its lines, so that str(e) is the whole line and
    // prints anywhere.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const st_error &e) {
            PyObject *text = py_line_text(e.what());
            if (text == nullptr) return; // the decoder's own error (no memory) is set
            PyErr_SetObject(error.ptr(), text);
            Py_DECREF(text);
        } catch (const std::bad_alloc &) {
            PyErr_SetString(error.ptr(), "st_reader: out of memory");
        }
    });

    // pybind11's numpy API is looked up on first use, and newer pybind11
    // releases the GIL around that lookup (a call_once) and takes it back in
    // a noexcept destructor: a daemon thread whose first native array came
    // as the interpreter exited was ended there by CPython, and the unwind
    // through that destructor aborted the process ("terminate called
    // without an active exception"). Looked up here, at import, it never
    // releases the GIL again.
    py::detail::npy_api::get();

    py::class_<py_handle>(mod, "Model")
        .def(py::init<const py::str &, bool, bool, bool>(), py::arg("path"), py::arg("all_dtypes"),
             py::arg("strict"), py::arg("each_shard") = false)
        .def("keys", &py_keys)
        .def("offset_keys", &py_offset_keys)
        .def("entries", &py_entries)
        .def("info",
             [](const py_handle &h, const py::str &name) {
                 const auto m = h.get();
                 return py_entry(*m, py_pos(*m, py_bytes(name)));
             })
        // Where the tensor's data starts in its file: deserialize takes the
        // bytes from the buffer it was given rather than reading them back.
        .def("data_offset",
             [](const py_handle &h, const py::str &name) {
                 const auto m = h.get();
                 return m->model.tensors[py_pos(*m, py_bytes(name))].offset;
             })
        // Every shard's path, in table order: the package checks each one
        // alone as well where it opens as the format's reference reader does.
        .def("paths",
             [](const py_handle &h) {
                 const auto m = h.get();
                 py::list out;
                 for (int s = 0; s < m->model.n_shards; s++) {
                     const std::string &p = m->model.paths[s];
                     out.append(py_text(p.data(), p.size()));
                 }
                 return out;
             })
        // The tensor's shard descriptor and the absolute offset of its data:
        // backend "mmap" maps that descriptor (the file the open checked, not
        // whatever its path names by now). Python's mmap duplicates it, so
        // a mapping outlives the model's close.
        .def("data_location",
             [](const py_handle &h, const py::str &name) {
                 const auto m = h.get();
                 const st_tensor &t = m->model.tensors[py_pos(*m, py_bytes(name))];
                 return py::make_tuple(t.fd, t.offset);
             })
        .def("metadata", &py_meta)
        .def("read", &py_read, py::arg("name"), py::arg("byte_offset"), py::arg("dst"))
        .def("load", &py_load, py::arg("items"), py::arg("threads"), py::arg("direct"),
             py::arg("progress"))
        .def("load_all", &py_load_all, py::arg("array_dtype"), py::arg("threads"),
             py::arg("direct"), py::arg("progress"))
        .def("close", &py_handle::close);
    mod.def("check", &py_check, py::arg("path"));
    // The library's span check for the package's own paths (get_slice, the
    // group load's plan): None when dtype and shape account for nbytes, else
    // the problem's text, worded as every path words it.
    // The binding's rule for a thread count, for callers that must refuse one
    // before they start (the group load, before its collectives).
    mod.def(
        "check_threads", [](const py::handle &threads) { return py_threads(threads); },
        py::arg("threads"));
    mod.def(
        "span_problem",
        [](const std::string &dtype, const std::vector<std::int64_t> &shape,
           std::int64_t nbytes) -> py::object {
            std::int64_t numel = 1;
            for (const std::int64_t d : shape)
                if (d < 0 || __builtin_mul_overflow(numel, d, &numel)) numel = -1;
            const std::string problem = st_span_problem(dtype, shape, numel, nbytes);
            if (problem.empty()) return py::none();
            return py::str(problem);
        },
        py::arg("dtype"), py::arg("shape"), py::arg("nbytes"));
    py_register_records(mod);
    py_register_gil();
    py_register_dtypes(mod);
    py_register_write(mod);
    mod.def(
        "populate",
        [](const py::list &buffers, const py::handle &threads) {
            py_populate(buffers, py_threads(threads));
        },
        py::arg("buffers"), py::arg("threads") = 0,
        "Makes every page of each mapped buffer resident and mapped in (advice only).");
    py_register_slice(mod);
    py_register_remote(mod);
}
