// The index file, model.safetensors.index.json: its weight_map (tensor name
// to shard file) and metadata.total_size against the shards.
#include "st/check/st_check_internal.h"
#include "st/st_fatal.h"
#include "json/json.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace st_internal {

namespace {

constexpr const char index_name[] = "model.safetensors.index.json";

struct fd_closer {
    int fd;
    ~fd_closer() { close(fd); }
};

// The index's text, or false when there is none or it cannot be read (a
// problem then). Bounded like a shard header, since it is read whole.
bool read_index(st_checker &c, const std::string &path, std::string &text) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            st_check_add(c, ST_CK_INDEX, path, nullptr,
                         std::string("cannot be opened: ") + std::strerror(errno));
        return false;
    }
    const fd_closer closer{fd};
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        st_check_add(c, ST_CK_INDEX, path, nullptr,
                     std::string("cannot be examined: ") + std::strerror(errno));
        return false;
    }
    if (!S_ISREG(sb.st_mode)) {
        st_check_add(c, ST_CK_INDEX, path, nullptr,
                     S_ISDIR(sb.st_mode) ? "is a directory, not an index file"
                                         : "is not a regular file");
        return false;
    }
    if (static_cast<std::uint64_t>(sb.st_size) > ST_MAX_HEADER) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%lld bytes, more than the %llu that are read of an index",
                      static_cast<long long>(sb.st_size),
                      static_cast<unsigned long long>(ST_MAX_HEADER));
        st_check_add(c, ST_CK_INDEX, path, nullptr, buf);
        return false;
    }
    text.resize(static_cast<std::size_t>(sb.st_size));
    st_pread_full(fd, text.data(), sb.st_size, 0, "pread index");
    return true;
}

const j_val *member(const j_val *obj, std::string_view key) {
    if (obj == nullptr || obj->kind != J_OBJ) return nullptr;
    for (int i = 0; i < obj->n; i++)
        if (std::string_view(obj->keys[i], j_str_len(obj->keys[i])) == key) return obj->vals[i];
    return nullptr;
}

std::string_view text_of(const char *s) {
    return {s, j_str_len(s)};
}

} // namespace

const j_val *st_index_tree(j_arena &arena, const std::string &text) {
    // The tree may take memory in proportion to the text only, as a header's.
    arena.set_budget(static_cast<std::size_t>(text.size() * ST_HEADER_BUDGET_PER_BYTE +
                                              ST_HEADER_BUDGET_BASE));
    j_ctx ctx;
    ctx.p = text.c_str();
    ctx.arena = &arena;
    return j_parse_val(ctx);
}

const j_val *st_index_map(const j_val *root) {
    const j_val *map = member(root, "weight_map");
    return map != nullptr && map->kind == J_OBJ ? map : nullptr;
}

void st_check_index(st_checker &c, const std::string &dir) {
    const std::string path = dir + "/" + index_name;
    std::string text;
    if (!read_index(c, path, text)) return;
    st_check_index_text(c, path, text);
}

void st_check_index_text(st_checker &c, const std::string &path, const std::string &text) {
    st_strict_json_error err;
    if (!st_strict_json(text, J_MAX_DEPTH, err))
        st_check_add(c, ST_CK_INDEX, path, nullptr,
                     "not strict JSON: at byte " + std::to_string(err.at) + ": " + err.what);

    j_arena arena;
    const j_val *root = nullptr;
    try {
        root = st_index_tree(arena, text);
    } catch (const j_over_budget &e) {
        st_check_add(c, ST_CK_INDEX, path, nullptr,
                     "needs more than " + std::to_string(e.budget) +
                         " bytes of memory to parse \u2014 refusing (hostile or corrupt file)");
        return;
    }
    const j_val *map = st_index_map(root);
    if (map == nullptr) {
        st_check_add(c, ST_CK_INDEX, path, nullptr, "has no \"weight_map\" object");
        return;
    }

    // What the index says: tensor -> shard file (the first mapping of a name).
    std::unordered_map<std::string_view, std::string_view> mapped;
    std::map<std::string_view, int> listed; // shard file -> tensors mapped to it
    for (int i = 0; i < map->n; i++) {
        const j_val *v = map->vals[i];
        const std::string_view key = text_of(map->keys[i]);
        if (v->kind != J_STR) {
            st_check_add(c, ST_CK_INDEX, path, st_check_intern(c, key),
                         "weight_map value is not a shard file name (a string)");
            continue;
        }
        if (!mapped.try_emplace(key, text_of(v->str)).second)
            st_check_add(c, ST_CK_INDEX, path, st_check_intern(c, key),
                         "mapped more than once: the first mapping is used here");
        else
            listed[text_of(v->str)]++;
    }

    // What the directory holds.
    std::unordered_map<std::string_view, const st_check_shard_rec *> shard_by_file;
    for (const st_check_shard_rec &s : c.shards) shard_by_file.emplace(s.file, &s);
    std::unordered_set<std::string_view> missing;
    for (const auto &[file, n] : listed) {
        if (shard_by_file.count(file) != 0) continue;
        missing.insert(file);
        st_check_add(c, ST_CK_INDEX, path, nullptr,
                     "lists shard " + st_check_name(c, file) + ", which is missing (" +
                         std::to_string(n) + " tensor" + (n == 1 ? "" : "s") + " mapped to it)");
    }

    std::unordered_set<std::string_view> held;
    std::int64_t total = 0;
    for (const st_check_shard_rec &s : c.shards) {
        const bool is_listed = listed.count(s.file) != 0;
        if (!is_listed)
            st_check_add(c, ST_CK_INDEX, s.path, nullptr,
                         "not mentioned in the index, yet its tensors are loaded with the model");
        for (const st_check_entry_rec &e : s.entries) {
            const std::string_view name = *e.name;
            held.insert(name);
            // Only the shards the index lists add to what its total_size
            // describes. Saturating: overlapping spans of a hostile header
            // can add up past int64.
            if (e.sound && is_listed && __builtin_add_overflow(total, e.nbytes, &total))
                total = INT64_MAX;
            const auto it = mapped.find(name);
            if (it == mapped.end())
                st_check_add(c, ST_CK_INDEX, s.path, e.name, "not in the index's weight_map");
            else if (it->second != s.file)
                st_check_add(c, ST_CK_INDEX, s.path, e.name,
                             "the index maps it to " + st_check_name(c, it->second));
        }
    }
    for (int i = 0; i < map->n; i++) {
        const j_val *v = map->vals[i];
        const std::string_view key = text_of(map->keys[i]);
        // Only the mapping that is used, the name's first (a string one is in
        // `mapped`, and the text it views is its own), and only when that
        // shard is there: a missing one has its line.
        if (v->kind != J_STR || mapped.find(key)->second.data() != v->str ||
            held.count(key) != 0 || missing.count(text_of(v->str)) != 0)
            continue;
        st_check_add(c, ST_CK_INDEX, path, st_check_intern(c, key),
                     "mapped to " + st_check_name(c, text_of(v->str)) + ", but no shard holds it");
    }

    const j_val *size = member(member(root, "metadata"), "total_size");
    if (size == nullptr) return;
    if (size->kind != J_NUM) {
        st_check_add(c, ST_CK_INDEX, path, nullptr, "metadata.total_size is not a number");
        return;
    }
    // Digits are compared as the integer they spell: a double rounds past 2^53.
    const bool digits = size->b == 1 && size->exact >= 0;
    if (digits ? size->exact == total : size->num == static_cast<double>(total)) return;
    char shown[32];
    if (digits)
        std::snprintf(shown, sizeof shown, "%" PRId64, size->exact);
    else
        std::snprintf(shown, sizeof shown, "%.17g", size->num);
    st_check_add(c, ST_CK_INDEX, path, nullptr,
                 std::string("metadata.total_size ") + shown + " != " + std::to_string(total) +
                     ", the sum of the byte spans of the shards it lists");
}

} // namespace st_internal
