// Minimal JSON reader for safetensors headers: small, recursive and lenient.
//
// It never reports a syntax error: every NUL-terminated text yields some
// tree, which the caller judges by kinds and counts. Its hard limits are a
// nesting depth of J_MAX_DEPTH containers (deeper ones become J_NULL) and a
// decoded string length of J_STR_MAX bytes (the excess is dropped), unless
// the caller asks for strings whole (j_ctx::whole). Parsing never reads or
// moves past the first NUL of the text.
//
// Nodes, child arrays and strings of one parse live in a j_arena that the
// caller owns; destroying the arena releases the whole tree at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#pragma GCC visibility push(default)
namespace st_internal {

// Most containers open at once; bounds the parser's recursion.
inline constexpr int J_MAX_DEPTH = 1024;
// Most bytes kept of one decoded string; the decoder's stack buffer holds this.
inline constexpr int J_STR_MAX = 65535;

enum j_kind : std::uint8_t {
    J_NULL = 0,
    J_BOOL = 1,
    J_NUM = 2,
    J_STR = 3,
    J_ARR = 4,
    J_OBJ = 5,
};

// One node. Fields its kind does not use are zero or null. Item and member
// arrays hold exactly n entries (null when n is 0).
// The kind, the flag and the count share the first eight bytes, so that a
// node takes 48 bytes with the exact integer beside the double.
struct j_val {
    j_kind kind = J_NULL;
    std::uint8_t b = 0;     // J_BOOL: 1 true, 0 false; J_NUM: 1 when written as digits only
    int n = 0;              // items or members
    double num = 0;         // J_NUM
    // J_NUM written as digits only (b == 1): the integer they spell, exactly
    // (num rounds past 2^53), or -1 when it is beyond INT64_MAX.
    std::int64_t exact = 0;
    char *str = nullptr;    // J_STR: decoded, NUL-terminated, j_str_len(str) bytes
    j_val **vals = nullptr; // J_ARR items, J_OBJ member values
    char **keys = nullptr;  // J_OBJ member keys, parallel to vals (lengths: j_str_len)
};
static_assert(sizeof(j_val) <= 48);

// Thrown by a j_arena with a budget when one parse would need more than it:
// the parse stops there, and the arena can be reset and used again.
struct j_over_budget {
    std::size_t budget; // the budget that was exceeded, in bytes
};

struct j_flat_member; // see j_charge_member

// Bump allocator that owns every block of one parse.
class j_arena {
  public:
    struct block;

    j_arena() = default;
    j_arena(const j_arena &) = delete;
    j_arena &operator=(const j_arena &) = delete;
    ~j_arena();

    // Storage for n bytes aligned for any j_val member, not initialised;
    // ends the process with one line and exit status 1 when memory runs out.
    void *alloc(std::size_t n) {
        // Rounded to 8; n > left_ also takes every n too large to round.
        if (n <= left_ && (n = (n + 7) & ~std::size_t{7}) <= left_) {
            void *p = cur_;
            cur_ += n;
            left_ -= n;
            return p;
        }
        return alloc_slow(n);
    }
    // Releases every tree parsed into this arena at once, keeping the blocks
    // for the next parse.
    void reset();
    // Most bytes of memory (arena blocks and scratch stack) that one parse
    // into this arena may take; past it, j_over_budget is thrown. 0, the
    // default, sets no limit. It holds until changed.
    //
    // Counted, from one reset() to the next: every block the parse moves
    // into (kept ones from earlier parses included) with its header, every
    // large-request block, and the scratch stack's room granted to this
    // parse. The count is taken only where a block or more stack room is
    // taken, never on the inline paths: a parse is refused as soon as the
    // next block or stack doubling would pass the budget, so it may stop
    // with up to one block (at most 4 MiB) or half the stack unused below
    // it, and what it does take never exceeds the budget. malloc's own
    // overhead and the caller's text are not counted.
    void set_budget(std::size_t bytes) { budget_ = bytes; }
    // Bytes counted so far, as above: after a whole parse, the least budget
    // that lets it through.
    std::size_t taken() const { return taken_; }

    // Scratch stack for the items of the containers being parsed: each item
    // is pushed as it is parsed, and when its container closes they move
    // into one array of exactly their number.
    std::size_t scratch_top() const { return top_; }
    void scratch_push(void *item) {
        if (top_ == room_) grow_scratch();
        stack_[top_++] = item;
    }
    // The items pushed since `mark`, in an arena array (every second one
    // from `first` when `stride` is 2).
    void **scratch_take(std::size_t mark, std::size_t first, std::size_t stride);
    void scratch_drop(std::size_t mark) { top_ = mark; }

    // A point in the arena to come back to: rewind(m) releases everything
    // allocated since mark() gave m, keeping the blocks for what follows,
    // and takes it off the budget's count. Scratch-stack room granted since
    // stays granted, and counted. No reset() may come between the two.
    struct position {
        block *cur_block, *big;
        char *cur;
        std::size_t left, taken, room;
    };
    position mark() const { return {cur_block_, big_, cur_, left_, taken_, room_}; }
    void rewind(const position &m);

  private:
    // j_charge_member makes a parse's requests without a tree, and takes
    // them as one request where that is exact.
    friend void j_charge_member(j_arena &arena, std::size_t key_len,
                                const j_flat_member *members, int n);
    // One request of `total` bytes (the sum of a sequence's sizes, each
    // rounded to 8) in place of a sequence whose first request is `first`
    // bytes: true, having taken it, when that leaves the arena and the
    // budget's count exactly as the sequence would; otherwise false, and
    // nothing is taken.
    bool take_as_one(std::size_t total, std::size_t first);

    static char *data(block *b);
    block *new_block(std::size_t size, bool chain); // chain: one of first_'s, not a large request's
    void *alloc_slow(std::size_t n);
    void grow_scratch();
    void charge(std::size_t bytes); // counts bytes against the budget, or throws

    block *first_ = nullptr;     // blocks for small requests, in order of use
    block *cur_block_ = nullptr; // the one being filled
    block *big_ = nullptr;       // blocks of one large request each
    char *cur_ = nullptr;        // free space of cur_block_
    std::size_t left_ = 0;
    std::size_t reserved_ = 0;   // bytes obtained so far; sizes the next block
    std::size_t budget_ = 0;     // see set_budget
    std::size_t taken_ = 0;      // bytes counted against the budget since reset()
    void **stack_ = nullptr; // scratch stack, heap, grown by doubling
    std::size_t top_ = 0, cap_ = 0;
    // Entries of the stack this parse may use, <= cap_: a stack kept from a
    // larger earlier parse is granted again by doubling, and counted so.
    std::size_t room_ = 0;
};

// Frees the blocks that arenas of the calling thread released and that are
// kept for its next arena (at most 8 MiB; the thread's exit frees them too).
void j_arena_trim();

// Parser state: the cursor into a NUL-terminated text and the number of
// containers currently open.
struct j_ctx {
    const char *p = nullptr;
    int depth = 0;
    j_arena *arena = nullptr; // where this parse puts its tree
    // Strings (keys included) decoded whole, however long, instead of cut at
    // J_STR_MAX bytes: for the readers of headers and index files, where a
    // cut name or metadata value would be a silent wrong result (two names
    // sharing their first J_STR_MAX bytes would become one). The arena's
    // budget still bounds what they take; a decoded string is never longer
    // than its literal.
    bool whole = false;
};

// Parses one value at the cursor and leaves the cursor after what it took.
// Never returns null.
j_val *j_parse_val(j_ctx &ctx);

// Parses the object at the cursor as j_parse_val would, but hands each
// member to fn(user, key, value) as soon as it is parsed, in document order,
// instead of building the object: the key and the value's tree are released
// when fn returns. Returns false, having consumed nothing, when the value at
// the cursor is not an object.
//
// take, when given, is offered each member first, with the cursor where the
// member begins (whitespace before its key included) and nothing of it
// parsed yet. It either takes the member whole and returns true, having
// moved the cursor to where j_parse_val would have left it after the value
// and done with the member what fn would have done (fn is not called then),
// or returns false with the cursor where it was, and the member is parsed
// here. Whatever it allocates in the arena is released with the member.
using j_member_fn = void (*)(void *user, const char *key, const j_val *value);
using j_member_take = bool (*)(void *user, j_ctx &ctx);
bool j_parse_members(j_ctx &ctx, j_member_fn fn, void *user, j_member_take take = nullptr);

// One member of an object, as j_charge_member describes it: a key of
// key_len decoded bytes, and a value that is a string of len decoded bytes
// or, when `array`, an array of len numbers.
struct j_flat_member {
    std::size_t key_len;
    bool array;
    std::size_t len;
};

// What parsing one member costs, stated beside the parser that spends it:
// the arena requests and stack pushes j_parse_members makes for a member
// whose key has key_len decoded bytes and whose value is an object of the n
// flat members given (n >= 1, in document order, opened within the depth
// limit), made without building the tree. The arena's blocks, stack room
// and budget count end as that parse leaves them just before it hands the
// member over, and j_over_budget is thrown where that parse would throw
// it: for a caller that takes such a member straight from the text and
// must cost what the parse would.
void j_charge_member(j_arena &arena, std::size_t key_len, const j_flat_member *members, int n);

// Length of a string the parser decoded (a J_STR's str or an object key):
// an escaped NUL (\u0000) puts a NUL byte inside the text, so strlen may
// stop short of it. The length is kept in the bytes just before the text:
// J_STR_LEN_BYTES of it for a length below J_STR_LONG; from J_STR_LONG on
// (a string decoded whole, or one cut at J_STR_MAX) those bytes hold
// J_STR_LONG and the J_STR_LONG_BYTES before them the whole length.
inline constexpr std::size_t J_STR_LEN_BYTES = 2;
inline constexpr std::size_t J_STR_LONG_BYTES = 8;
inline constexpr std::uint16_t J_STR_LONG = 0xFFFF;
static_assert(J_STR_MAX <= J_STR_LONG, "a cut length must fit the short form or mark the long one");
inline std::size_t j_str_len(const char *s) {
    std::uint16_t n;
    std::memcpy(&n, s - J_STR_LEN_BYTES, J_STR_LEN_BYTES);
    if (n != J_STR_LONG) return n;
    std::uint64_t whole;
    std::memcpy(&whole, s - J_STR_LEN_BYTES - J_STR_LONG_BYTES, J_STR_LONG_BYTES);
    return static_cast<std::size_t>(whole);
}
// Bytes before a decoded string of len bytes that hold its length.
inline constexpr std::size_t j_str_prefix(std::size_t len) {
    return len < J_STR_LONG ? J_STR_LEN_BYTES : J_STR_LEN_BYTES + J_STR_LONG_BYTES;
}
// Writes the length of a string of len bytes into the j_str_prefix(len)
// bytes at block, where the string's text begins right after them.
inline void j_str_put_len(char *block, std::size_t len) {
    if (len < J_STR_LONG) {
        const auto n = static_cast<std::uint16_t>(len);
        std::memcpy(block, &n, J_STR_LEN_BYTES);
        return;
    }
    const auto whole = static_cast<std::uint64_t>(len);
    std::memcpy(block, &whole, J_STR_LONG_BYTES);
    std::memcpy(block + J_STR_LONG_BYTES, &J_STR_LONG, J_STR_LEN_BYTES);
}

// Decodes the string literal whose opening quote (or whatever character
// stands in for it) is under the cursor; leaves the cursor past the closing
// quote, or on the terminating NUL if there is none.
char *j_parse_str_raw(j_ctx &ctx);

// While one lives in a thread, running out of memory in the JSON reader
// throws std::bad_alloc in every build, instead of ending the process with
// the reader's line: for a caller that reports it with a line of its own
// (st_inspect names the shard whose header it was reading). The parser's
// memory is owned by its arena, so unwinding leaks nothing.
class j_oom_throws {
  public:
    j_oom_throws();
    ~j_oom_throws();
    j_oom_throws(const j_oom_throws &) = delete;
    j_oom_throws &operator=(const j_oom_throws &) = delete;

  private:
    bool outer_; // what the thread had before, restored at the end
};

} // namespace st_internal
#pragma GCC visibility pop
