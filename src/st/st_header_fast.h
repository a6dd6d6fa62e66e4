// The header view's fast path, and the switches that let tests and fuzz
// targets run the lenient parser alone beside it. Internal to the reader.
#pragma once

#include "st_reader/st_header.h"
#include "json/json.h"

#include <cstddef>
#include <cstdint>
#include <string>

#pragma GCC visibility push(default)
namespace st_internal {

// Most dimensions of an entry the fast path takes; an entry with more goes
// to the lenient parser (63 dimensions of 2 already overflow int64).
inline constexpr int ST_FAST_MAX_DIMS = 64;

// What the fast path keeps for the entry it hands over: its name with a NUL
// after it, and its dimensions as number nodes under one array node, so
// that st_header_dim reads them as it reads a parse tree. Reused from entry
// to entry; valid until the next entry is taken.
struct st_fast_scratch {
    std::string name, dtype; // each with its length before it, as decoded strings are
    j_val shape;
    j_val dims[ST_FAST_MAX_DIMS]; // number nodes; only their values change
    j_val *items[ST_FAST_MAX_DIMS];
    const char *end = nullptr; // the NUL after the current text
    std::size_t taken = 0;     // entries the fast path took in the view's current read

    st_fast_scratch();
    st_fast_scratch(const st_fast_scratch &) = delete;
    st_fast_scratch &operator=(const st_fast_scratch &) = delete;
};

// Takes the member at the cursor when it is a tensor entry of the form
// nearly every file uses and is sound:
//
//   "name":{"dtype":"BF16","shape":[4096,4096],"data_offsets":[0,33554432]}
//
// its three members in any order, each once and no other; the name and the
// dtype plain printable ASCII without escapes, the dtype one of the format's
// texts; every number "0" or up to 15 digits without a leading zero; exactly
// two offsets inside the data region [data_start, file_size) and a shape
// whose product fits int64; whitespace (space, tab, CR, LF) between tokens.
// Then it fills e as the lenient parser and the entry checks would (but
// for e.value: there is no tree), takes
// in the arena exactly the allocations the lenient parser would make for
// the member (so that the budget sees the same parse: the caller releases
// them with the member), and leaves the cursor past the entry's '}'.
// Anything else, and any entry with a problem, returns false with nothing
// read, nothing allocated and e untouched: the lenient parser takes the
// member from its first byte. scratch.end must be the NUL that ends the
// text: nothing at or past it is read.
bool st_fast_entry(j_ctx &ctx, std::int64_t file_size, std::int64_t data_start,
                   st_fast_scratch &scratch, st_header_entry &e);

// Whether st_header_read offers members to the fast path: true unless a
// test or fuzz target turned it off to run the lenient parser alone.
void st_header_set_fast(bool on);
bool st_header_fast();
// Entries the fast path took in the view's last read.
std::size_t st_header_fast_count(const st_header_view &view);
// Bytes of the block the view keeps for header text from one read to the next.
std::size_t st_header_text_capacity(const st_header_view &view);

// st_header_read's step after the read: parses text (hlen bytes and a NUL;
// the caller keeps it) into view as a shard of file_size bytes, with the
// fast path when `fast`, under a memory budget of `budget` bytes (0: the
// reader's budget for hlen). hlen <= file_size - 8 must hold, as the
// header-length check makes sure in st_header_read.
void st_header_parse_text(st_header_view &view, const char *text, std::uint64_t hlen,
                          std::int64_t file_size, st_header_visitor visit, void *context, bool fast,
                          std::uint64_t budget = 0);

} // namespace st_internal
#pragma GCC visibility pop
