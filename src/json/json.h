// Minimal JSON reader for safetensors headers: small, recursive and lenient.
//
// It never reports a syntax error: every NUL-terminated text yields some
// tree, which the caller judges by kinds and counts. Its hard limits are a
// nesting depth of J_MAX_DEPTH containers (deeper ones become J_NULL) and a
// decoded string length of J_STR_MAX bytes (the excess is dropped). Parsing
// never reads or moves past the first NUL of the text.
//
// Nodes, child arrays and strings of one parse live in a j_arena that the
// caller owns; destroying the arena releases the whole tree at once.
#pragma once

#include <cstddef>
#include <memory>

// Most containers open at once; bounds the parser's recursion.
inline constexpr int J_MAX_DEPTH = 1024;
// Most bytes kept of one decoded string; the decoder's stack buffer holds this.
inline constexpr int J_STR_MAX = 65535;

enum j_kind : int {
    J_NULL = 0,
    J_BOOL = 1,
    J_NUM = 2,
    J_STR = 3,
    J_ARR = 4,
    J_OBJ = 5,
};

// One node. Fields its kind does not use are zero or null. Item and member
// arrays start with room for 8 and double when full, so their capacity
// follows from n and is not stored.
struct j_val {
    j_kind kind = J_NULL;
    double num = 0;         // J_NUM
    int b = 0;              // J_BOOL: 1 true, 0 false
    char *str = nullptr;    // J_STR: decoded, NUL-terminated
    j_val **vals = nullptr; // J_ARR items, J_OBJ member values
    char **keys = nullptr;  // J_OBJ member keys, parallel to vals
    int n = 0;              // items or members
};

// Bump allocator that owns every block of one parse.
class j_arena {
  public:
    j_arena() = default;
    j_arena(const j_arena &) = delete;
    j_arena &operator=(const j_arena &) = delete;
    ~j_arena();

    // Zero-filled storage for n bytes aligned for any j_val member; ends the
    // process with one line and exit status 1 when memory runs out.
    void *alloc(std::size_t n);
    // Bytes obtained from the system so far, for measurements.
    std::size_t reserved() const { return reserved_; }

  private:
    struct block;
    block *head_ = nullptr; // newest block; each links to the one before
    char *cur_ = nullptr;   // free space of head_
    std::size_t left_ = 0;
    std::size_t reserved_ = 0;
};

// Parser state: the cursor into a NUL-terminated text and the number of
// containers currently open.
struct j_ctx {
    const char *p = nullptr;
    int depth = 0;
    j_arena *arena = nullptr; // where this parse puts its tree
};

// Parses one value at the cursor and leaves the cursor after what it took.
// Never returns null.
j_val *j_parse_val(j_ctx &ctx);

// Decodes the string literal whose opening quote (or whatever character
// stands in for it) is under the cursor; leaves the cursor past the closing
// quote, or on the terminating NUL if there is none.
char *j_parse_str_raw(j_ctx &ctx);
