// The index file, model.safetensors.index.json: its weight_map (tensor name
// to shard file) and metadata.total_size against the shards.
#include "st/check/st_check_internal.h"
#include "st/st_fatal.h"
#include "st/st_index_file.h"
#include "json/json.h"

#include <cinttypes>
#include <cstdio>
#include <map>
#include <new>
#include <unordered_map>
#include <unordered_set>

namespace st_internal {

namespace {

// The checks of an index whose text is read (from a directory, or fetched).
void st_check_index_read(st_checker &c, st_index_file &f) {
    const std::string &path = f.path;
    std::string problem;
    st_strict_json_error err;
    if (!st_strict_json(f.text, J_MAX_DEPTH, err))
        st_check_add(c, ST_CK_INDEX, path, nullptr,
                     "not strict JSON: at byte " + std::to_string(err.at) + ": " + err.what);
    std::string named = path; // made first: reporting takes no memory
    st_index_state parsed;
    try {
        // The JSON reader ends the process with a line of its own when
        // memory runs out, unless asked to throw: the index is named
        // instead, as a shard is.
        const j_oom_throws reported_here;
        parsed = st_index_parse(f, problem);
    } catch (const std::bad_alloc &) {
        throw st_check_out_of_memory{std::move(named)};
    }
    if (parsed != st_index_state::ok) {
        st_check_add(c, ST_CK_INDEX, path, nullptr, problem);
        return;
    }
    const j_val *root = f.root;
    const j_val *map = f.map;

    // What the index says: tensor -> shard file (the first mapping of a name).
    std::unordered_map<std::string_view, std::string_view> mapped;
    std::map<std::string_view, int> listed; // shard file -> tensors mapped to it
    for (int i = 0; i < map->n; i++) {
        const j_val *v = map->vals[i];
        const std::string_view key = st_index_text(map->keys[i]);
        if (v->kind != J_STR) {
            st_check_add(c, ST_CK_INDEX, path, st_check_intern(c, key),
                         "weight_map value is not a shard file name (a string)");
            continue;
        }
        if (!mapped.try_emplace(key, st_index_text(v->str)).second)
            st_check_add(c, ST_CK_INDEX, path, st_check_intern(c, key),
                         "mapped more than once: the first mapping is used here");
        else
            listed[st_index_text(v->str)]++;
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
        const std::string_view key = st_index_text(map->keys[i]);
        // Only the mapping that is used, the name's first (a string one is in
        // `mapped`, and the text it views is its own), and only when that
        // shard is there: a missing one has its line.
        if (v->kind != J_STR || mapped.find(key)->second.data() != v->str ||
            held.count(key) != 0 || missing.count(st_index_text(v->str)) != 0)
            continue;
        st_check_add(c, ST_CK_INDEX, path, st_check_intern(c, key),
                     "mapped to " + st_check_name(c, st_index_text(v->str)) + ", but no shard holds it");
    }

    const j_val *size = st_index_member(st_index_member(root, "metadata"), "total_size");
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

} // namespace

void st_check_index(st_checker &c, const std::string &dir) {
    st_index_file f;
    std::string problem;
    const st_index_state read = st_index_read(f, dir, problem);
    if (read == st_index_state::absent) return;
    if (read == st_index_state::problem) {
        st_check_add(c, ST_CK_INDEX, f.path, nullptr, problem);
        return;
    }
    st_check_index_read(c, f);
}

void st_check_index_text(st_checker &c, const std::string &path, const std::string &text) {
    st_index_file f;
    f.path = path;
    f.text = text;
    st_check_index_read(c, f);
}

} // namespace st_internal
