// --check against model.safetensors.index.json: its weight_map (tensor name
// to shard file) and metadata.total_size.
#include "inspect.h"
#include "strict_json.h"
#include "json/json.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace {

constexpr const char index_name[] = "model.safetensors.index.json";

// The index's text, or false when there is no index. Bounded like a shard
// header, since it is read whole.
bool read_index(const std::string &path, std::string &text, inspect_problems &out) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        throw inspect_failure{path + ": " + std::strerror(errno)};
    }
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        const int e = errno;
        close(fd);
        throw inspect_failure{path + ": " + std::strerror(e)};
    }
    if (static_cast<std::uint64_t>(sb.st_size) > ST_MAX_HEADER) {
        close(fd);
        inspect_add(out, path, nullptr,
                    out_fmt("%lld bytes, more than the %llu that are read of an index",
                            static_cast<long long>(sb.st_size),
                            static_cast<unsigned long long>(ST_MAX_HEADER)));
        return false;
    }
    try {
        text.resize(static_cast<std::size_t>(sb.st_size));
    } catch (...) {
        close(fd);
        throw;
    }
    st_pread_full(fd, text.data(), sb.st_size, 0, "pread index");
    close(fd);
    return true;
}

const j_val *member(const j_val *obj, const char *key) {
    if (obj == nullptr || obj->kind != J_OBJ) return nullptr;
    for (int i = 0; i < obj->n; i++)
        if (std::strcmp(obj->keys[i], key) == 0) return obj->vals[i];
    return nullptr;
}

} // namespace

void inspect_check_index(const inspect_model &m, inspect_problems &out) {
    const std::string path = m.target + "/" + index_name;
    std::string text;
    if (!read_index(path, text, out)) return;
    strict_json_error err;
    if (!strict_json_check(text, J_MAX_DEPTH, err))
        inspect_add(out, path, nullptr,
                    out_fmt("not strict JSON: at byte %zu: ", err.at) + err.what);

    j_arena arena;
    j_ctx ctx;
    ctx.p = text.c_str();
    ctx.arena = &arena;
    const j_val *root = j_parse_val(ctx);
    const j_val *map = member(root, "weight_map");
    if (map == nullptr || map->kind != J_OBJ) {
        inspect_add(out, path, nullptr, "has no \"weight_map\" object");
        return;
    }

    // What the index says: tensor -> shard file (the first mapping of a name).
    std::unordered_map<std::string_view, std::string_view> mapped;
    std::map<std::string_view, int> listed; // shard file -> tensors mapped to it
    for (int i = 0; i < map->n; i++) {
        const j_val *v = map->vals[i];
        if (v->kind != J_STR) {
            inspect_add(out, path, map->keys[i],
                        "weight_map value is not a shard file name (a string)");
            continue;
        }
        if (!mapped.try_emplace(map->keys[i], v->str).second)
            inspect_add(out, path, map->keys[i],
                        "mapped more than once: the first mapping is used here");
        else
            listed[v->str]++;
    }

    // What the directory holds.
    std::unordered_map<std::string_view, const inspect_shard *> shard_by_file;
    for (const auto &s : m.shards) shard_by_file.emplace(s->file, s.get());
    std::unordered_set<std::string_view> missing;
    for (const auto &[file, n] : listed) {
        if (shard_by_file.count(file) != 0) continue;
        missing.insert(file);
        inspect_add(
            out, path, nullptr,
            "lists shard '" + std::string(file) +
                out_fmt("', which is missing (%d tensor%s mapped to it)", n, n == 1 ? "" : "s"));
    }

    std::unordered_set<std::string_view> held;
    std::int64_t total = 0;
    for (const auto &s : m.shards) {
        if (listed.count(s->file) == 0)
            inspect_add(out, s->path, nullptr,
                        "not mentioned in the index, yet its tensors are loaded with the model");
        for (const st_header_entry &e : s->view.entries) {
            held.insert(e.name);
            // Saturating: overlapping spans of a hostile header can add up past int64.
            if (!e.problem && listed.count(s->file) != 0 &&
                __builtin_add_overflow(total, e.nbytes, &total))
                total = INT64_MAX;
            const auto it = mapped.find(e.name);
            if (it == mapped.end())
                inspect_add(out, s->path, e.name, "not in the index's weight_map");
            else if (it->second != s->file)
                inspect_add(out, s->path, e.name,
                            "the index maps it to '" + std::string(it->second) + "'");
        }
    }
    for (int i = 0; i < map->n; i++) {
        const j_val *v = map->vals[i];
        if (v->kind != J_STR || held.count(map->keys[i]) != 0 || missing.count(v->str) != 0)
            continue;
        if (mapped.find(map->keys[i])->second != v->str) continue; // a repeated mapping
        inspect_add(out, path, map->keys[i],
                    "mapped to '" + std::string(v->str) + "', but no shard holds it");
    }

    const j_val *size = member(member(root, "metadata"), "total_size");
    if (size == nullptr) return;
    if (size->kind != J_NUM)
        inspect_add(out, path, nullptr, "metadata.total_size is not a number");
    else if (size->num != static_cast<double>(total))
        inspect_add(out, path, nullptr,
                    out_fmt("metadata.total_size %.17g != %" PRId64
                            ", the sum of the byte spans of the shards it lists",
                            size->num, total));
}
