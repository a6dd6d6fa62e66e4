// A model directory's index file, model.safetensors.index.json, read only to
// find shards it names that the directory lacks: without this, a model
// missing a shard would load as if it were whole, its tensors absent.
// Everything else about the index (a malformed one, tensors it does not
// list) is the checker's to report; opening goes on as before then.
#include "py_model.h"

#include "json/json.h"
#include "st/st_fatal.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

using namespace st_internal;

namespace {

constexpr const char py_index_name[] = "model.safetensors.index.json";

struct py_fd {
    int fd;
    ~py_fd() {
        if (fd >= 0) close(fd);
    }
};

// The index's text; false when there is none, or none that is a readable
// regular file of at most ST_MAX_HEADER bytes (the bound of a header, since
// it is read whole).
bool py_read_index(const std::string &path, std::string &text) {
    const py_fd f{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat sb;
    if (f.fd < 0 || fstat(f.fd, &sb) != 0 || !S_ISREG(sb.st_mode) ||
        static_cast<std::uint64_t>(sb.st_size) > ST_MAX_HEADER)
        return false;
    text.resize(static_cast<std::size_t>(sb.st_size));
    st_pread_full(f.fd, text.data(), sb.st_size, 0, "pread index");
    return true;
}

std::string_view py_file_part(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

void py_check_index(const st_model &m, const std::string &dir) {
    const std::string path = dir + "/" + py_index_name;
    std::string text;
    if (!py_read_index(path, text)) return;
    // The tree may take memory in proportion to the text only, as a header's.
    j_arena arena;
    arena.set_budget(
        static_cast<std::size_t>(text.size() * ST_HEADER_BUDGET_PER_BYTE + ST_HEADER_BUDGET_BASE));
    j_ctx ctx;
    ctx.p = text.c_str();
    ctx.arena = &arena;
    ctx.whole = true; // tensor and file names are never cut
    const j_val *root = nullptr;
    try {
        root = j_parse_val(ctx);
    } catch (const j_over_budget &) {
        return;
    }
    const j_val *map = nullptr;
    for (int i = 0; root != nullptr && root->kind == J_OBJ && i < root->n; i++)
        if (std::string_view(root->keys[i], j_str_len(root->keys[i])) == "weight_map")
            map = root->vals[i];
    if (map == nullptr || map->kind != J_OBJ) return;

    std::unordered_set<std::string_view> present;
    for (int s = 0; s < m.n_shards; s++) present.insert(py_file_part(m.paths[s]));
    // A name mapped twice counts by its first mapping, as the checker has it.
    std::unordered_set<std::string_view> seen;
    for (int i = 0; i < map->n; i++) {
        const j_val *v = map->vals[i];
        const std::string_view name(map->keys[i], j_str_len(map->keys[i]));
        if (v->kind != J_STR || !seen.insert(name).second) continue;
        const std::string_view file(v->str, j_str_len(v->str));
        if (present.count(file) != 0) continue;
        st_fatal("st_reader: %s: shard '%s' is missing, yet tensor '%s' is mapped to it\n",
                 st_nul_visible(path).c_str(), st_nul_visible(file).c_str(),
                 st_nul_visible(name).c_str());
    }
}
