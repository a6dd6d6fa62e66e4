// The reader's limits that no caller sizes anything by, each with the reason
// for its bound: the rest are public, in the header of what they bound
// (<st_reader/st.h> for opening and reading, st_load.h, st_stats.h,
// st_write.h, st_header.h, st_check.h). The measurements behind the index
// bound are in docs/limits-measured.md.
#pragma once

#include "st_reader/st_load.h"
#include "st_reader/st_write.h"

#include <cstdint>

// Longest run of filled slots the name index may have before the model
// gets its second, seeded index: st_hash is fixed and public, so a header
// can name thousands of tensors that share one home slot, and every lookup
// would walk the whole run. Ordinary names give runs of a few dozen slots,
// which a lookup passes over by their tags alone; past this bound, lookups
// go through the seeded index instead.
inline constexpr int ST_INDEX_MAX_RUN = 128;
// Most whole tensors one piece gathers when tensors are small, so that a
// thread takes them with one step and a table of tiny tensors still spreads
// over the pool.
inline constexpr int ST_LOAD_BATCH = 64;
// What the format's reference reader refuses and this one takes:
// containers nested deeper than this. The checker (and so a strict open)
// reports it, since such a file does not read the same everywhere. The
// depth is the reference's, found by trying it: its JSON parser stops at a
// recursion limit of 128, and the container that reaches it is refused, so
// 127 nested containers (the root object counted) are the most it takes.
inline constexpr int ST_OTHERS_MAX_DEPTH = 127;

static_assert(ST_WRITE_PIECE % ST_LOAD_ALIGN == 0, "writer pieces must keep O_DIRECT alignment");
