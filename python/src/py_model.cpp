// Opening for Python: the reader opens and validates; a second pass over each
// shard's header, through the header view, takes the shapes that the tensor
// table does not keep.
#include "py_model.h"

#include "st/st_fatal.h"
#include "st_reader/st_header.h"

#include <sys/stat.h>

namespace {

struct py_collect {
    py_model &m;
    int fd = 0;
    int next = 0; // the table position the next registered entry must have
};

// Entries reach the table in document order, shard after shard; an entry
// the reader did not register is passed over.
void py_collect_entry(void *context, const st_header_entry &e) {
    auto &c = *static_cast<py_collect *>(context);
    st_model &model = c.m.model;
    if (c.next >= model.n_tensors || e.problem) return;
    const st_tensor &t = model.tensors[c.next];
    if (t.fd != c.fd || t.offset != e.offset || t.nbytes != e.nbytes || t.name != e.name) return;
    py_tensor_info &info = c.m.info[static_cast<std::size_t>(c.next)];
    info.dim_begin = c.m.dims.size();
    info.n_dims = e.n_dims;
    for (int i = 0; i < e.n_dims; i++) c.m.dims.push_back(st_header_dim(e, i));
    c.next++;
}

void py_collect_shapes(py_model &m) {
    m.info.assign(static_cast<std::size_t>(m.model.n_tensors), {});
    m.dims.clear();
    py_collect c{m};
    st_header_view view;
    for (int s = 0; s < m.model.n_shards; s++) {
        c.fd = m.model.fds[s];
        st_header_read(view, c.fd, py_collect_entry, &c);
    }
    // Only a shard rewritten between the two reads leaves entries unmatched.
    if (c.next != m.model.n_tensors)
        throw st_error("st_reader: a shard changed while the model was being opened");
}

} // namespace

std::mutex &py_open_lock() {
    static std::mutex m;
    return m;
}

int py_model::find(const char *name) const {
    const st_tensor *t = st_find(model, name);
    return t == nullptr ? -1 : static_cast<int>(t - model.tensors.get());
}

std::int64_t py_model::span(int pos) const {
    return st_dtype_text_span(st_format_dtype_text(model.tensors[pos].format_dtype),
                              model.tensors[pos].numel);
}

void py_open(py_model &m, const std::string &path, const st_open_opts &opts) {
    const std::lock_guard<std::mutex> lock(py_open_lock());
    struct stat sb;
    const bool dir = stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
    if (dir) {
        st_open_dir(m.model, path.c_str(), opts);
    } else {
        // One file: what st_open_dir does for each shard, then the index. A
        // path that cannot be opened fails there with the system's reason.
        st_init(m.model);
        st_load_shard(m.model, path.c_str(), opts);
        st_build_index(m.model);
    }
    try {
        if (dir && m.model.n_shards == 0)
            st_fatal("st_reader: %s: no .safetensors files\n", st_nul_visible(path).c_str());
        if (dir) py_check_index(m.model, path);
        py_collect_shapes(m);
    } catch (...) {
        st_close(m.model);
        throw;
    }
}

std::vector<std::pair<std::string, std::string>> py_metadata(const py_model &m, bool &has_any) {
    std::vector<std::pair<std::string, std::string>> out;
    has_any = false;
    st_header_view view;
    for (int s = 0; s < m.model.n_shards; s++) {
        st_header_read(view, m.model.fds[s]);
        has_any = has_any || view.n_metadata > 0;
        for (const st_header_meta &meta : view.metadata)
            if (meta.value != nullptr)
                out.emplace_back(std::string(meta.key, meta.key_len),
                                 std::string(meta.value, meta.value_len));
    }
    return out;
}
