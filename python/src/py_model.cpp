// Opening for Python: the reader opens and validates, and its table keeps
// the shapes.
#include "py_model.h"

#include "st/st_fatal.h"
#include "st_reader/st_header.h"

#include "py_remote.h"

#include <cstring>
#include <sys/stat.h>

using namespace st_internal;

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

bool py_is_url(const std::string &path) {
    for (const char *scheme : {"http://", "https://", "s3://", "hf://"})
        if (path.compare(0, std::strlen(scheme), scheme) == 0) return true;
    return false;
}

namespace {

// The reader's lines of a failed read ("pread hlen: short read ...", "pread
// raw: Input/output error ...") name no file: the path, and the tensor, go
// in front of them here.
bool py_names_no_file(const char *line) {
    return std::strncmp(line, "pread ", 6) == 0;
}

} // namespace

void py_open(py_model &m, const std::string &path, const st_open_opts &opts) {
    const std::lock_guard<std::mutex> lock(py_open_lock());
    if (py_is_url(path)) {
        // A URL is no file name: without the remote library it is refused
        // by name, not looked for on disk. (A NUL was refused with every
        // path, by py_path.)
        py_open_url(m.model, path, opts);
        return;
    }
    struct stat sb;
    const bool dir = stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
    std::string failed;
    try {
        if (dir) {
            // The model the directory's index describes, as the libraries
            // that write indexes load it: a stray shard beside the indexed
            // ones is no part of it, and a missing one refuses the open.
            st_open_opts o = opts;
            o.by_index = true;
            o.failed_shard = &failed;
            st_open_dir(m.model, path.c_str(), o);
        } else {
            // One file: what st_open_dir does for each shard, then the index.
            // A path that cannot be opened fails there with the system's
            // reason.
            failed = path;
            st_init(m.model);
            st_load_shard(m.model, path.c_str(), opts);
            st_build_index(m.model);
        }
    } catch (const st_error &e) {
        if (!py_names_no_file(e.what()) || failed.empty()) throw;
        st_close(m.model);
        throw st_error(st_nul_visible(failed) + ": " + e.what());
    }
}

std::string py_read_failure(const py_model &m, int pos, const char *line) {
    if (!py_names_no_file(line)) return line;
    const st_tensor &t = m.model.tensors[pos];
    std::string shard;
    for (int s = 0; s < m.model.n_shards; s++)
        if (m.model.fds[s] == t.fd) shard = m.model.paths[s];
    // A remote shard's line names its URL after the label ("pread raw: URL:
    // HTTP 503 ..."): said once, in front.
    std::string rest = line;
    const std::string named = ": " + shard + ": ";
    if (const std::size_t label = rest.find(": ");
        label != std::string::npos && rest.compare(label, named.size(), named) == 0)
        rest.erase(label, named.size() - 2);
    return st_nul_visible(shard) + ": tensor '" + st_nul_visible(t.name) + "': " + rest;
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
