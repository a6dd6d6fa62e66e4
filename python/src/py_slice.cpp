// The model behind st_reader's sharded loading: opened with every dtype of
// the format, its entries with their shapes from the table, and one load
// of whole tensors and slices with the loader's pool. Failures are
// st_reader.Error with the reader's line, as in the rest of the module.
#include "py_slice.h"

#include "py_convert.h"
#include "py_gil.h"
#include "py_model.h"
#include "py_records.h"

#include "st/load/st_load_internal.h"
#include "st_reader/st_load.h"

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

using namespace st_internal;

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
        for (int i = 0; i < m.model.n_tensors; i++) out.append(py_entry(m, i));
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
    // tensor. Every buffer must hold exactly the bytes it receives. Every
    // item is one part of one load: its name looked up once, its bytes read
    // by one run of the pool.
    void load(const py::list &items, const py::handle &threads, bool direct) const {
        const py_model &m = get();
        st_load_opts opts;
        opts.threads = py_threads(threads);
        opts.direct = direct;
        st_load_job job = st_load_begin(m.model, opts);
        // Per item: its name (for messages), where its bytes go, and its
        // slice's plan; whole[i] for a whole tensor, whose plan holds only
        // the tensor.
        std::vector<std::string> names;
        std::vector<void *> dst;
        std::vector<st_slice_plan> plans;
        std::vector<bool> whole;
        std::size_t n_whole = 0, n_slices = 0;
        std::int64_t runs = 0;
        names.reserve(items.size());
        for (const py::handle item : items) {
            const auto t = item.cast<py::tuple>();
            names.push_back(py_bytes(t[0]));
            const std::string &name = names.back();
            const int pos = name.find('\0') != std::string::npos ? -1 : m.find(name.c_str());
            if (pos < 0) throw st_error("missing tensor: " + name);
            const st_tensor &tensor = m.model.tensors[pos];
            std::int64_t size = 0;
            dst.push_back(py_dest(t[4].cast<py::buffer>(), name, size));
            st_slice_plan plan;
            plan.tensor = &tensor;
            std::int64_t need = tensor.nbytes;
            whole.push_back(t[1].is_none());
            if (whole.back()) {
                n_whole++;
            } else {
                const st_slice_item slice{name.c_str(), t[1].cast<int>(),
                                          t[2].cast<std::int64_t>(), t[3].cast<std::int64_t>(),
                                          dst.back()};
                plan = st_slice_plan_of(tensor, slice);
                st_slice_count_runs(runs, plan, n_slices++, name.c_str());
                need = plan.bytes();
            }
            if (size != need)
                throw st_error("st_reader: the buffer for '" + name + "' holds " +
                               std::to_string(size) + " bytes, its part of the tensor " +
                               std::to_string(need));
            plans.push_back(plan);
        }
        const auto bytes = [&](std::size_t i) {
            return whole[i] ? plans[i].tensor->nbytes : plans[i].bytes();
        };
        st_load_check_disjoint(
            plans.size(), [&](std::size_t i) { return dst[i]; }, bytes,
            [&](std::size_t i) { return names[i].c_str(); });
        // runs <= ST_LOAD_MAX_RUNS: the sum stays far inside size_t.
        job.reserve(n_whole + static_cast<std::size_t>(runs), "ranges");
        for (std::size_t i = 0; i < plans.size(); i++) {
            if (whole[i])
                job.add(*plans[i].tensor, dst[i]);
            else
                st_slice_add(job, plans[i], dst[i]);
        }
        const py_nogil nogil;
        st_load_go(job);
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
