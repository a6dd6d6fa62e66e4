// The model behind st_reader's sharded loading: opened with every dtype of
// the format, its entries with their shapes from the table, and one load
// of whole tensors and slices with the loader's pool. Failures are
// st_reader.Error with the reader's line, as in the rest of the module.
#include "py_slice.h"

#include "py_convert.h"
#include "py_gil.h"
#include "py_model.h"

#include "st_reader/st_load.h"

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

class py_sliced {
  public:
    explicit py_sliced(const py::str &path_text) {
        const std::string path = py_path(path_text);
        auto m = std::make_unique<py_model>();
        {
            const py_nogil nogil;
            st_open_opts opts;
            opts.all_dtypes = true;
            py_open(*m, path, opts);
        }
        model_ = std::move(m);
    }

    const py_model &get() const {
        if (!model_) throw st_error("st_reader: the file is closed");
        return *model_;
    }

    // (name, dtype, shape, nbytes, span) of every table entry, in table order.
    py::list entries() const {
        const py_model &m = get();
        py::list out;
        for (int i = 0; i < m.model.n_tensors; i++) {
            const st_tensor &t = m.model.tensors[i];
            const auto dims = st_shape(t);
            py::tuple shape(dims.size());
            for (std::size_t k = 0; k < dims.size(); k++) shape[k] = dims[k];
            out.append(py::make_tuple(py_text(t.name.data(), t.name.size()), st_format_dtype_text(t.format_dtype),
                                      shape, t.nbytes, m.span(i)));
        }
        return out;
    }

    // (path, descriptor) of every shard, in shard order: the files the model
    // has open, for a group's check that its ranks see the same bytes. The
    // descriptors stay the model's (valid until close).
    py::list shards() const {
        const py_model &m = get();
        py::list out;
        for (int i = 0; i < m.model.n_shards; i++)
            out.append(py::make_tuple(py_text(m.model.paths[i].data(), m.model.paths[i].size()),
                                      m.model.fds[i]));
        return out;
    }

    // items: (name, dim or None, start, stop, buffer); None loads the whole
    // tensor. Every buffer must hold exactly the bytes it receives.
    void load(const py::list &items, int threads, bool direct) const {
        const py_model &m = get();
        std::vector<std::string> names;
        names.reserve(items.size());
        std::vector<st_load_item> whole;
        std::vector<st_slice_item> slices;
        for (const py::handle item : items) {
            const auto t = item.cast<py::tuple>();
            names.push_back(py_bytes(t[0]));
            const std::string &name = names.back();
            if (name.find('\0') != std::string::npos || st_find(m.model, name.c_str()) == nullptr)
                throw st_error("missing tensor: " + name);
            std::int64_t size = 0;
            void *dst = py_dest(t[4].cast<py::buffer>(), name, size);
            std::int64_t need = 0;
            if (t[1].is_none()) {
                need = st_find(m.model, name.c_str())->nbytes;
                whole.push_back({name.c_str(), dst});
            } else {
                slices.push_back({name.c_str(), t[1].cast<int>(), t[2].cast<std::int64_t>(),
                                  t[3].cast<std::int64_t>(), dst});
                need = st_slice_bytes(m.model, slices.back());
            }
            if (size != need)
                throw st_error("st_reader: the buffer for '" + name + "' holds " +
                               std::to_string(size) + " bytes, its part of the tensor " +
                               std::to_string(need));
        }
        st_load_opts opts;
        opts.threads = threads;
        opts.direct = direct;
        const py_nogil nogil;
        st_load(m.model, whole, opts);
        st_load_slices(m.model, slices, opts);
    }

    void close() { model_.reset(); }

  private:
    std::unique_ptr<const py_model> model_;
};

} // namespace

void py_register_slice(py::module_ &mod) {
    py::class_<py_sliced>(mod, "Sliced")
        .def(py::init<const py::str &>(), py::arg("path"))
        .def("entries", &py_sliced::entries)
        .def("shards", &py_sliced::shards)
        .def("load", &py_sliced::load, py::arg("items"), py::arg("threads"), py::arg("direct"))
        .def("close", &py_sliced::close);
}
