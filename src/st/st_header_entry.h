// The form of a tensor entry, stated once for every reader of it: the
// member names an entry and the root object give meaning to, and the
// checks of an entry's data range and shape. The lenient path, the fast
// path and the checker all read entries through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#pragma GCC visibility push(default)
namespace st_internal {

// The member names with a meaning: an entry's three, and the root's
// "__metadata__". Every other name is ST_MEMBER_OTHER.
enum st_member : int {
    ST_MEMBER_DTYPE,
    ST_MEMBER_SHAPE,
    ST_MEMBER_OFFSETS,
    ST_MEMBER_METADATA,
    ST_MEMBER_OTHER,
};
inline constexpr std::string_view st_member_texts[] = {"dtype", "shape", "data_offsets",
                                                       "__metadata__"};
static_assert(st_member_texts[ST_MEMBER_DTYPE].size() == 5 &&
                  st_member_texts[ST_MEMBER_SHAPE].size() == 5 &&
                  st_member_texts[ST_MEMBER_OFFSETS].size() == 12 &&
                  st_member_texts[ST_MEMBER_METADATA].size() == 12,
              "st_member_of compares by these lengths");

// The name spelled by exactly the n bytes at p (a NUL among them included:
// a caller that takes a text up to its first NUL passes that length).
inline st_member st_member_of(const char *p, std::size_t n) {
    // Two lengths hold every name (asserted below): one comparison of n
    // rules out most keys.
    const auto is = [p, n](st_member m) {
        return std::memcmp(p, st_member_texts[m].data(), n) == 0 ? m : ST_MEMBER_OTHER;
    };
    if (n == 5) {
        const st_member m = is(ST_MEMBER_DTYPE);
        return m != ST_MEMBER_OTHER ? m : is(ST_MEMBER_SHAPE);
    }
    if (n == 12) {
        const st_member m = is(ST_MEMBER_OFFSETS);
        return m != ST_MEMBER_OTHER ? m : is(ST_MEMBER_METADATA);
    }
    return ST_MEMBER_OTHER;
}
// The name of a NUL-terminated text, up to its first NUL.
inline st_member st_member_of(const char *text) {
    return st_member_of(text, std::strlen(text));
}

// Whether data_offsets [begin, end) lie in a data region of `room` bytes
// (the file's size less data_start, which the header-length check proved
// >= 0): with room >= 0 none of the comparisons can overflow, and begin >=
// 0, end <= room keep data_start + begin and end - begin within the file.
inline bool st_entry_in_bounds(std::int64_t begin, std::int64_t end, std::int64_t room) {
    return begin >= 0 && end >= begin && end <= room;
}

// The number of elements of a shape of n dimensions, dim(i) giving each:
// false for a negative dimension or a product beyond INT64_MAX. With
// numel >= 0 and d >= 0, the multiply reports exactly numel * d >
// INT64_MAX; a zero dimension makes every later product 0.
template <class Dim>
inline bool st_entry_numel(int n, Dim dim, std::int64_t &numel) {
    std::int64_t product = 1;
    for (int i = 0; i < n; i++) {
        const std::int64_t d = dim(i);
        if (d < 0 || __builtin_mul_overflow(product, d, &product)) return false;
    }
    numel = product;
    return true;
}

} // namespace st_internal
#pragma GCC visibility pop
