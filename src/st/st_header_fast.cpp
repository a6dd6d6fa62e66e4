// The header view's fast path: a tensor entry of the common form, taken
// straight from the text. Every check here is a reason to leave the member
// to the lenient parser, never a verdict: what the fast path accepts is
// exactly what the lenient parser would turn into a sound entry of the same
// content, and anything it is unsure of is left whole.
#include "st/st_header_fast.h"
#include "st/st_dtype.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace st_internal {

namespace {

std::atomic<bool> st_fast_on{true};

// A subset of the lenient parser's whitespace (which also skips \v and \f):
// a byte outside it ends the form, and the lenient parser takes the member.
bool st_fast_ws(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
const char *st_fast_skip(const char *p) {
    while (st_fast_ws(*p)) p++;
    return p;
}

// A byte of a name or dtype that the lenient decoder copies as it is and
// that no check of a text can object to: printable ASCII but the quote and
// the backslash.
bool st_fast_plain(char c) {
    return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
}

// Whether the text at p, which ends at end, begins with lit. A literal
// longer than what is left cannot be there; otherwise all its bytes lie
// before end and are compared at once.
bool st_fast_starts(const char *p, const char *end, std::string_view lit) {
    return static_cast<std::size_t>(end - p) >= lit.size() &&
           std::memcmp(p, lit.data(), lit.size()) == 0;
}

// The first byte at or after p that is not st_fast_plain; end is the NUL
// after the text, so the scan stops there at the latest. Eight bytes at a
// time while eight remain before end: a word holds a byte that is not plain
// when one is below 0x20, at or above 0x7f, a quote or a backslash. Each
// test below is exact for "some byte of the word": the borrow a subtraction
// carries out of a byte only starts at a byte that has the property.
const char *st_fast_plain_run(const char *p, const char *end) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t below_20 = (w - ones * 0x20) & ~w;
        const std::uint64_t quote = w ^ (ones * '"'), slash = w ^ (ones * '\\');
        const std::uint64_t del = w ^ (ones * 0x7f);
        const std::uint64_t zero =
            ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((del - ones) & ~del);
        if (((below_20 | zero) & highs) != 0 || (w & highs) != 0) break;
        p += 8;
    }
    while (st_fast_plain(*p)) p++;
    return p;
}

// One integer: "0", or 1 to 15 digits without a leading zero. Such a number
// is exact in a double and is what the lenient number path gives for it; the
// caller makes sure that the byte after it cannot continue a number (it must
// be whitespace, ',' or ']'). Null for anything else.
const char *st_fast_int(const char *p, std::int64_t &v) {
    if (*p == '0') {
        v = 0;
        return p + 1;
    }
    if (*p < '1' || *p > '9') return nullptr;
    const char *start = p;
    std::int64_t x = 0;
    while (*p >= '0' && *p <= '9') {
        if (p - start == 15) return nullptr;
        x = x * 10 + (*p++ - '0');
    }
    v = x;
    return p;
}

// An array of at most `most` integers, the cursor on its '['; the cursor
// after its ']', or null.
const char *st_fast_ints(const char *p, std::int64_t *out, int most, int &n) {
    p = st_fast_skip(p + 1);
    n = 0;
    if (*p == ']') return p + 1;
    for (;;) {
        if (n == most) return nullptr;
        p = st_fast_int(p, out[n]);
        if (p == nullptr) return nullptr;
        n++;
        p = st_fast_skip(p);
        if (*p == ']') return p + 1;
        if (*p != ',') return nullptr;
        p = st_fast_skip(p + 1);
    }
}

// A copy of the n bytes at p laid out as the decoder lays out a string:
// its length in the J_STR_LEN_BYTES before it (j_str_len reads them), a NUL
// after it.
const char *st_fast_text(std::string &into, const char *p, std::size_t n) {
    const std::uint16_t len = static_cast<std::uint16_t>(n); // n <= J_STR_MAX
    into.assign(reinterpret_cast<const char *>(&len), J_STR_LEN_BYTES);
    into.append(p, n);
    return into.c_str() + J_STR_LEN_BYTES;
}

enum st_fast_member : int { ST_FAST_DTYPE, ST_FAST_SHAPE, ST_FAST_OFFSETS };

// The allocations the lenient parser makes for an array of n numbers:
// its node, each item's node as it is pushed, then the items' array.
void st_fast_charge_array(j_arena &a, int n) {
    a.alloc(sizeof(j_val));
    if (n == 0) return; // an empty array closes before any item is pushed
    const std::size_t mark = a.scratch_top();
    for (int i = 0; i < n; i++) {
        a.alloc(sizeof(j_val));
        a.scratch_push(nullptr);
    }
    a.alloc(static_cast<std::size_t>(n) * sizeof(void *));
    a.scratch_drop(mark);
}

// The arena calls of the lenient parse of the member, in its order: the
// member's key; the entry object's node; for each member, its key (pushed)
// and its value (pushed); then the object's key and value arrays. The same
// sizes in the same order put the same blocks, stack room and budget count
// in place, and a budget the lenient tree would pass is passed here at the
// same call.
void st_fast_charge(j_arena &a, std::size_t name_len, const st_fast_member order[3],
                    std::size_t dtype_len, int n_dims) {
    // Usually the member's pushes fit the stack's room and its requests can
    // be made as one (j_arena::take_as_one says when that is exact).
    const auto up8 = [](std::size_t n) { return (n + 7) & ~std::size_t{7}; };
    const std::size_t node = sizeof(j_val), dims = static_cast<std::size_t>(n_dims);
    const auto text = [](std::size_t len) { return J_STR_LEN_BYTES + len + 1; };
    const std::size_t total =
        up8(text(name_len)) + node + up8(text(5)) + node + up8(text(dtype_len)) + up8(text(5)) +
        node + (dims > 0 ? dims * node + up8(dims * sizeof(void *)) : 0) + up8(text(12)) +
        3 * node + up8(2 * sizeof(void *)) + up8(3 * sizeof(char *)) + up8(3 * sizeof(j_val *));
    // Deepest push: member k's key at 2k + 1, an array's items above it, 6
    // once the three values are in.
    std::size_t depth = 6;
    for (int k = 0; k < 3; k++) {
        const std::size_t items = order[k] == ST_FAST_SHAPE     ? dims
                                  : order[k] == ST_FAST_OFFSETS ? 2
                                                                : 0;
        if (2 * static_cast<std::size_t>(k) + 1 + items > depth)
            depth = 2 * static_cast<std::size_t>(k) + 1 + items;
    }
    if (depth <= a.scratch_free() && a.take_as_one(total, text(name_len))) return;
    const std::size_t base = a.scratch_top();
    a.alloc(text(name_len));
    a.alloc(sizeof(j_val));
    for (int k = 0; k < 3; k++) {
        switch (order[k]) {
        case ST_FAST_DTYPE:
            a.alloc(text(5)); // "dtype"
            a.scratch_push(nullptr);
            a.alloc(sizeof(j_val));
            a.alloc(text(dtype_len));
            break;
        case ST_FAST_SHAPE:
            a.alloc(text(5)); // "shape"
            a.scratch_push(nullptr);
            st_fast_charge_array(a, n_dims);
            break;
        case ST_FAST_OFFSETS:
            a.alloc(text(12)); // "data_offsets"
            a.scratch_push(nullptr);
            st_fast_charge_array(a, 2);
            break;
        }
        a.scratch_push(nullptr);
    }
    a.alloc(3 * sizeof(char *));
    a.alloc(3 * sizeof(j_val *));
    a.scratch_drop(base);
}

} // namespace

st_fast_scratch::st_fast_scratch() {
    shape.kind = J_ARR;
    for (int i = 0; i < ST_FAST_MAX_DIMS; i++) {
        dims[i].kind = J_NUM;
        dims[i].b = 1; // written as digits only, as every number the fast path takes
        items[i] = &dims[i];
    }
}

void st_header_set_fast(bool on) {
    st_fast_on.store(on, std::memory_order_relaxed);
}

bool st_header_fast() {
    return st_fast_on.load(std::memory_order_relaxed);
}

bool st_fast_entry(j_ctx &ctx, std::int64_t file_size, std::int64_t data_start,
                   st_fast_scratch &scratch, st_header_entry &e) {
    // The entry object and its arrays open two levels below the root.
    if (ctx.depth + 2 > J_MAX_DEPTH) return false;
    const char *p = st_fast_skip(ctx.p);
    if (*p != '"') return false;
    const char *const text_end = scratch.end;
    const char *name = ++p;
    p = st_fast_plain_run(p, text_end);
    if (*p != '"') return false;
    const std::size_t name_len = static_cast<std::size_t>(p - name);
    // Longer names are cut by the decoder; "__metadata__" is no entry.
    if (name_len > static_cast<std::size_t>(J_STR_MAX) ||
        std::string_view(name, name_len) == "__metadata__")
        return false;
    p = st_fast_skip(p + 1);
    if (*p != ':') return false;
    p = st_fast_skip(p + 1);
    if (*p != '{') return false;
    p = st_fast_skip(p + 1);

    st_fast_member order[3];
    int n_members = 0, dtype = -1, n_dims = 0, n_offsets = 0;
    unsigned seen = 0;
    std::size_t dtype_len = 0;
    std::int64_t dims[ST_FAST_MAX_DIMS], offsets[2];
    for (;;) {
        if (*p++ != '"') return false;
        st_fast_member m;
        if (st_fast_starts(p, text_end, "dtype\"")) {
            m = ST_FAST_DTYPE;
            p += 6;
        } else if (st_fast_starts(p, text_end, "shape\"")) {
            m = ST_FAST_SHAPE;
            p += 6;
        } else if (st_fast_starts(p, text_end, "data_offsets\"")) {
            m = ST_FAST_OFFSETS;
            p += 13;
        } else {
            return false;
        }
        // A member given twice, or any fourth one, is the lenient parser's.
        if ((seen & 1u << m) != 0) return false;
        seen |= 1u << m;
        order[n_members++] = m;
        p = st_fast_skip(p);
        if (*p != ':') return false;
        p = st_fast_skip(p + 1);
        if (m == ST_FAST_DTYPE) {
            if (*p++ != '"') return false;
            const char *text = p;
            // The longest dtype text of the format is 11 bytes.
            while (st_fast_plain(*p) && p - text < 16) p++;
            if (*p != '"') return false;
            dtype_len = static_cast<std::size_t>(p - text);
            dtype = st_dtype_index(text, dtype_len);
            if (dtype < 0) return false;
            p++;
        } else {
            if (*p != '[') return false;
            p = m == ST_FAST_SHAPE ? st_fast_ints(p, dims, ST_FAST_MAX_DIMS, n_dims)
                                   : st_fast_ints(p, offsets, 2, n_offsets);
            if (p == nullptr || (m == ST_FAST_OFFSETS && n_offsets != 2)) return false;
        }
        p = st_fast_skip(p);
        if (*p == '}') break;
        if (*p != ',') return false;
        p = st_fast_skip(p + 1);
    }
    if (n_members != 3) return false;
    p++;

    // The entry checks, in their order; a problem is left to the lenient
    // path, which words it. begin >= 0 by its digits, and size - data_start
    // >= 0 was proved by the header-length check.
    const std::int64_t begin = offsets[0], end = offsets[1];
    if (end < begin || end > file_size - data_start) return false;
    // For numel >= 0 and d > 0, the entry check's INT64_MAX / d < numel
    // holds exactly when numel * d > INT64_MAX, which is what the multiply
    // reports (and d = 0 never overflows).
    std::int64_t numel = 1;
    for (int i = 0; i < n_dims; i++)
        if (__builtin_mul_overflow(numel, dims[i], &numel)) return false;

    // May throw j_over_budget, exactly where the lenient parse would.
    st_fast_charge(*ctx.arena, name_len, order, dtype_len, n_dims);

    e.name = st_fast_text(scratch.name, name, name_len);
    e.name_len = name_len;
    e.dtype = st_fast_text(scratch.dtype, st_dtype_texts[dtype].text, dtype_len);
    e.dtype_len = dtype_len;
    st_dtype_take(e, dtype);
    for (int i = 0; i < n_dims; i++) {
        scratch.dims[i].num = static_cast<double>(dims[i]);
        scratch.dims[i].exact = dims[i];
    }
    scratch.shape.n = n_dims;
    scratch.shape.vals = n_dims > 0 ? scratch.items : nullptr;
    e.n_dims = n_dims;
    e.shape = &scratch.shape;
    e.begin = begin;
    e.end = end;
    e.offset = data_start + begin;
    e.nbytes = end - begin;
    e.numel = numel;
    scratch.taken++;
    ctx.p = p;
    return true;
}

} // namespace st_internal
