// The second name index: a table keyed by a hash with a per-model random
// seed, built when the name index has a run of filled slots longer than
// ST_INDEX_MAX_RUN. Names in a header are chosen by whoever wrote the file,
// so they can be made to share one home slot of st_hash (a fixed, public
// function); nobody can choose them against a seed drawn when the model is
// indexed, so a lookup through this table touches a few slots whatever the
// names. Internal to the reader.
#pragma once

#include "st/st_limits.h"
#include "st_reader/st.h"

#include <cstdint>
#include <string_view>

#pragma GCC visibility push(default)
namespace st_internal {

// The longest run of filled slots of the built name index, wrapping from
// the last slot to the first (the index always keeps one empty).
int st_index_longest_run(const st_model &model);

// Builds model.seeded_index (index_cap slots, like the name index) with one
// slot per distinct name, holding its lowest table position.
void st_build_seeded_index(st_model &model);

// The lowest table position of name through model.seeded_index, or null.
const st_tensor *st_find_seeded(const st_model &model, std::string_view name);

} // namespace st_internal
#pragma GCC visibility pop
