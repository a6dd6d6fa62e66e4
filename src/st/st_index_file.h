// A model directory's index file, model.safetensors.index.json: read and
// parsed in one place for the two that use it, the checker (which reports
// what is wrong with it) and an open that follows it (st_open_opts::by_index,
// which opens the shards it names).
#pragma once

#include "json/json.h"

#include <string>
#include <string_view>

// Exported from a shared build, as every st_internal name is: the remote
// library, linked beside it, opens an index with these.
#pragma GCC visibility push(default)
namespace st_internal {

inline constexpr const char ST_INDEX_NAME[] = "model.safetensors.index.json";

// One index file as read: its path, its text and, once parsed, its tree and
// the "weight_map" object in it.
struct st_index_file {
    std::string path;
    std::string text;
    j_arena arena;
    const j_val *root = nullptr;
    const j_val *map = nullptr;
};

enum class st_index_state {
    absent,  // there is no index file
    problem, // there is one, and `problem` says why it cannot be used
    ok,      // read (st_index_read) or parsed with a "weight_map" object (st_index_parse)
};

// Reads dir's index file whole: a readable regular file of at most
// ST_MAX_HEADER bytes (the bound of a header, since it is read whole).
st_index_state st_index_read(st_index_file &f, const std::string &dir, std::string &problem);

// Parses the text read, within the memory budget a header of its size has,
// and finds its "weight_map" object.
st_index_state st_index_parse(st_index_file &f, std::string &problem);

// A JSON object's member, or null (also when obj is null or no object).
const j_val *st_index_member(const j_val *obj, std::string_view key);

inline std::string_view st_index_text(const char *s) {
    return {s, j_str_len(s)};
}

} // namespace st_internal
#pragma GCC visibility pop
