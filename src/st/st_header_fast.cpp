// The header view's fast path: a tensor entry of the common form, taken
// straight from the text. Every check here is a reason to leave the member
// to the lenient parser, never a verdict: what the fast path accepts is
// exactly what the lenient parser would turn into a sound entry of the same
// content, and anything it is unsure of is left whole.
#include "st/st_header_fast.h"
#include "st/st_dtype.h"
#include "st/st_header_entry.h"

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
// its length in the j_str_prefix(n) bytes before it (j_str_len reads them),
// a NUL after it.
const char *st_fast_text(std::string &into, const char *p, std::size_t n) {
    const std::size_t prefix = j_str_prefix(n);
    into.assign(prefix, '\0');
    j_str_put_len(into.data(), n);
    into.append(p, n);
    return into.c_str() + prefix;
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
    // A longer name is the decoder's to cut or keep whole, as the parse
    // asks (it is rare enough to take the slow path either way);
    // "__metadata__" is no entry.
    if (name_len > static_cast<std::size_t>(J_STR_MAX) ||
        st_member_of(name, name_len) == ST_MEMBER_METADATA)
        return false;
    p = st_fast_skip(p + 1);
    if (*p != ':') return false;
    p = st_fast_skip(p + 1);
    if (*p != '{') return false;
    p = st_fast_skip(p + 1);

    st_member order[3];
    int n_members = 0, dtype = -1, n_dims = 0, n_offsets = 0;
    unsigned seen = 0;
    std::size_t dtype_len = 0;
    std::int64_t dims[ST_FAST_MAX_DIMS], offsets[2];
    for (;;) {
        if (*p++ != '"') return false;
        // An entry's member names are 5 and 12 bytes long: the quote that
        // would close one is looked for there (within the text), and the
        // bytes before it are matched whole.
        const std::size_t left = static_cast<std::size_t>(text_end - p);
        const std::size_t len = left > 5 && p[5] == '"'    ? 5
                                : left > 12 && p[12] == '"' ? 12
                                                            : 0;
        const st_member m = st_member_of(p, len);
        if (m != ST_MEMBER_DTYPE && m != ST_MEMBER_SHAPE && m != ST_MEMBER_OFFSETS) return false;
        p += len + 1;
        // A member given twice, or any fourth one, is the lenient parser's.
        if ((seen & 1u << m) != 0) return false;
        seen |= 1u << m;
        order[n_members++] = m;
        p = st_fast_skip(p);
        if (*p != ':') return false;
        p = st_fast_skip(p + 1);
        if (m == ST_MEMBER_DTYPE) {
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
            p = m == ST_MEMBER_SHAPE ? st_fast_ints(p, dims, ST_FAST_MAX_DIMS, n_dims)
                                     : st_fast_ints(p, offsets, 2, n_offsets);
            if (p == nullptr || (m == ST_MEMBER_OFFSETS && n_offsets != 2)) return false;
        }
        p = st_fast_skip(p);
        if (*p == '}') break;
        if (*p != ',') return false;
        p = st_fast_skip(p + 1);
    }
    if (n_members != 3) return false;
    p++;

    // The entry checks, in their order; a problem is left to the lenient
    // path, which words it.
    const std::int64_t begin = offsets[0], end = offsets[1];
    if (!st_entry_in_bounds(begin, end, file_size - data_start)) return false;
    std::int64_t numel = 0;
    if (!st_entry_numel(n_dims, [&dims](int i) { return dims[i]; }, numel)) return false;

    // May throw j_over_budget, exactly where the lenient parse would.
    j_flat_member members[3];
    for (int k = 0; k < 3; k++) {
        const std::size_t key_len = st_member_texts[order[k]].size();
        members[k] = order[k] == ST_MEMBER_DTYPE   ? j_flat_member{key_len, false, dtype_len}
                     : order[k] == ST_MEMBER_SHAPE ? j_flat_member{key_len, true,
                                                                   static_cast<std::size_t>(n_dims)}
                                                   : j_flat_member{key_len, true, 2};
    }
    j_charge_member(*ctx.arena, name_len, members, 3);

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
