// The header view: one shard's header read, parsed and bounds-checked into a
// list of its entries in document order, with every failed check handed
// back as a value. st_open_dir registers tensors from it (and turns the
// first failed check into its one-line exit); tools that must report every
// problem of a file, or show entries of any dtype, read it directly.
#pragma once

#include "st_reader/st.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#pragma GCC visibility push(default)


// What is wrong with a header or with one of its entries. The checks are
// st_open_dir's, in its order: for the header, its length, then its root;
// for an entry, its form, then its data range, then its shape.
enum st_header_fault : int {
    ST_HDR_OK = 0,
    ST_HDR_BAD_LENGTH,     // hlen larger than the file or ST_MAX_HEADER
    ST_HDR_NOT_OBJECT,     // the root value is not an object
    ST_HDR_OVER_BUDGET,    // its tree needs more memory than ST_HEADER_BUDGET_* allow
    ST_HDR_MALFORMED,      // dtype/data_offsets/shape missing or of the wrong kind
    ST_HDR_OUT_OF_BOUNDS,  // data_offsets outside the data region
    ST_HDR_SHAPE_OVERFLOW, // a negative dimension, or a product beyond INT64_MAX
};

struct st_header_problem {
    st_header_fault fault = ST_HDR_OK;
    // What the fault's message names; the fields it does not use are 0.
    std::uint64_t hlen = 0;          // BAD_LENGTH: the header length the file gives
    std::uint64_t budget = 0;        // OVER_BUDGET: the budget its tree would pass
    std::int64_t begin = 0, end = 0; // OUT_OF_BOUNDS: the entry's data_offsets
    std::int64_t file_size = 0;      // BAD_LENGTH and OUT_OF_BOUNDS: the shard's size
    explicit operator bool() const { return fault != ST_HDR_OK; }
};

// The text of a problem as st_open_dir words it, without the path and the
// tensor name before it: "safetensors header is not a JSON object", "has
// malformed dtype/data_offsets/shape", "data_offsets [0,9] out of file
// bounds (24)", ...
std::string st_header_problem_text(const st_header_problem &p);
// st_open_dir's one-line exit for a problem of the shard at path (name: the
// entry's, or null for the header's own problems).
[[noreturn]] void st_header_fail(const st_header_problem &p, const char *path, const char *name);

// One entry of a header (every member but "__metadata__"), in document order.
// Texts are NUL-terminated and live as long as the view's current read; an
// escaped NUL inside one is kept, so their lengths are given beside them.
struct st_header_entry {
    const char *name = "";       // the member's key, as decoded
    std::size_t name_len = 0;    // its bytes, an escaped NUL included
    const char *dtype = "";      // the "dtype" text ("" when malformed)
    std::size_t dtype_len = 0;
    // the entry's value in the parse tree (for the checker); null for an
    // entry the fast path of a member-by-member read took, which builds no tree
    const void *value = nullptr;
    int n_dims = 0;              // its dimensions: st_header_dim(entry, 0 .. n_dims - 1)
    const void *shape = nullptr; // where they are in the parse tree
    std::int64_t begin = 0;      // data_offsets, relative to data_start
    std::int64_t end = 0;
    std::int64_t offset = 0; // data_start + begin: absolute file offset
    std::int64_t nbytes = 0; // end - begin
    std::int64_t numel = 0;  // product of the dimensions
    // st_dtype_parse of dtype, taken while the text is at hand: whether it
    // is a dtype the reader loads, and its code then.
    bool reader_loads = false;
    st_dtype reader_dtype = ST_BF16;
    // st_format_dtype_parse of dtype: whether it is a dtype of the format at all.
    bool format_known = false;
    st_format_dtype format_dtype = ST_FMT_BF16;

    std::string_view name_view() const { return {name, name_len}; }
    std::string_view dtype_view() const { return {dtype, dtype_len}; }
    st_header_problem problem; // when set, only name (and what preceded the failed check) holds
};

// Dimension i (0 <= i < n_dims) of a sound entry, as the reader takes it:
// exactly the integer its digits spell, any other number truncated to an
// integer; read from the parse tree, so that dimensions cost no memory
// beyond it.
std::int64_t st_header_dim(const st_header_entry &e, int i);

// One member of a "__metadata__" object.
struct st_header_meta {
    const char *key = "";
    std::size_t key_len = 0;
    const char *value = nullptr; // the string, or null when the value is not a string
    std::size_t value_len = 0;
    const char *kind = "string"; // "string", "number", "object", "array", "boolean" or "null"
};

struct st_header_store; // the header text and its parse tree

// One shard's header. A view is reused from read to read: its storage is
// kept, so that reading many shards allocates little.
struct st_header_view {
    std::int64_t file_size = 0;
    std::uint64_t hlen = 0;
    std::int64_t data_start = 0; // 8 + hlen
    st_header_problem problem;   // the header's own problem; entries are empty then
    std::vector<st_header_entry> entries;
    int n_metadata = 0;                   // members named "__metadata__"
    const char *metadata_kind = nullptr;  // kind of the first one that is not an object, or null
    std::vector<st_header_meta> metadata; // members of the "__metadata__" objects
    // Root keys that are "__metadata__" up to an escaped NUL and go on past
    // it ("__metadata__\u0000x"): taken for "__metadata__" (and counted in
    // n_metadata), as every text of the reader is taken up to its first
    // NUL, while other readers take them for tensor names. Kept only when
    // the read has no visitor; the texts last as long as the read.
    std::vector<std::string_view> metadata_nul_keys;

    st_header_view();
    st_header_view(const st_header_view &) = delete;
    st_header_view &operator=(const st_header_view &) = delete;
    ~st_header_view();

    std::string_view text() const; // the header text as read (hlen bytes)
    std::unique_ptr<st_header_store> store;
};

// Reads the header of the shard open for reading on fd into view. Problems
// of the format are handed back in the view; a failure to stat or read the
// file, or to allocate the header text, ends the process with the reader's
// message, as in st_open_dir.
// When visit is given, it is called with each entry as soon as that entry is
// checked, in document order, and may end the read by throwing or ending the
// process. Entries are then not kept: view.entries holds only the one being
// visited, whose texts and dimensions last only until visit returns, since
// each member's tree is released once visited; __metadata__ members are
// counted but not kept. st_open_dir registers tensors that way, while an
// entry's texts are in cache and without a second table of them.
// The visitor is a std::function, as every callback of the library is (the
// loader's progress among them).
void st_header_read(st_header_view &view, int fd,
                    const std::function<void(const st_header_entry &entry)> &visit = {});
// The same with a plain function and its context, which costs no
// std::function per entry: st_open_dir's own registration reads this way.
using st_header_visitor = void (*)(void *context, const st_header_entry &entry);
void st_header_read(st_header_view &view, int fd, st_header_visitor visit, void *context);

#pragma GCC visibility pop
