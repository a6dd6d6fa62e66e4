// A run of elements of any dtype, block by block, through the kernels the
// processor runs (st_stats_kernels_here) or the portable ones.
#include "st/stats/st_stats_internal.h"

#include <algorithm>
#include <cstring>

namespace st_internal {

namespace {

// Integers become doubles for the moments (exact up to 2^53, which covers
// every dtype but I64 and U64, whose sums are exact to 1e-16 relative);
// their extremes are kept as integers, exact for all of them.
template <class T>
void st_stats_int_block(const unsigned char *bytes, int n, double *out, st_stats_acc &acc) {
    T lo = std::numeric_limits<T>::max(), hi = std::numeric_limits<T>::min();
    for (int i = 0; i < n; i++) {
        T v;
        std::memcpy(&v, bytes + static_cast<std::size_t>(i) * sizeof(T), sizeof v);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        out[i] = static_cast<double>(v);
    }
    if (n == 0) return;
    if constexpr (std::numeric_limits<T>::is_signed) {
        acc.imin = std::min<std::int64_t>(acc.imin, lo);
        acc.imax = std::max<std::int64_t>(acc.imax, hi);
    } else {
        acc.umin = std::min<std::uint64_t>(acc.umin, lo);
        acc.umax = std::max<std::uint64_t>(acc.umax, hi);
    }
}

// Decodes one block of a dtype whose values go through doubles.
void st_stats_double_block(st_stats_code code, const unsigned char *bytes, int n, double *out,
                           st_stats_acc &acc) {
    switch (code) {
    case st_stats_code::f64:
        std::memcpy(out, bytes, static_cast<std::size_t>(n) * sizeof(double));
        return;
    case st_stats_code::i8: return st_stats_int_block<std::int8_t>(bytes, n, out, acc);
    case st_stats_code::i16: return st_stats_int_block<std::int16_t>(bytes, n, out, acc);
    case st_stats_code::i32: return st_stats_int_block<std::int32_t>(bytes, n, out, acc);
    case st_stats_code::i64: return st_stats_int_block<std::int64_t>(bytes, n, out, acc);
    case st_stats_code::u8: return st_stats_int_block<std::uint8_t>(bytes, n, out, acc);
    case st_stats_code::u16: return st_stats_int_block<std::uint16_t>(bytes, n, out, acc);
    case st_stats_code::u32: return st_stats_int_block<std::uint32_t>(bytes, n, out, acc);
    case st_stats_code::u64: return st_stats_int_block<std::uint64_t>(bytes, n, out, acc);
    default: return;
    }
}

bool st_stats_as_floats(st_stats_code code) {
    return code == st_stats_code::f32 || code == st_stats_code::f16 ||
           code == st_stats_code::bf16 || code == st_stats_code::e4m3 ||
           code == st_stats_code::e5m2;
}

} // namespace

void st_stats_elements(st_stats_code code, const unsigned char *bytes, std::int64_t n,
                       st_stats_acc &acc, bool vector) {
    const int size = st_stats_code_size(code);
    if (size == 0) return;
    static constexpr st_stats_kernels portable{};
    const st_stats_kernels &kernels = vector ? st_stats_kernels_here() : portable;
    const bool floats = st_stats_as_floats(code);
    if (floats && kernels.floats != nullptr) return kernels.floats(code, bytes, n, acc);
    // 16 KiB of doubles or 8 KiB of floats: the block stays in the
    // first-level cache from its decoding to its second pass.
    alignas(64) double dbuf[ST_STATS_BLOCK];
    alignas(64) float fbuf[ST_STATS_BLOCK];
    for (std::int64_t at = 0; at < n; at += ST_STATS_BLOCK) {
        const int k = static_cast<int>(std::min<std::int64_t>(ST_STATS_BLOCK, n - at));
        const unsigned char *p = bytes + at * size;
        if (floats) {
            st_stats_decode(code, p, k, fbuf);
            st_stats_block(fbuf, k, acc);
        } else {
            st_stats_double_block(code, p, k, dbuf, acc);
            if (kernels.doubles != nullptr)
                kernels.doubles(dbuf, k, acc);
            else
                st_stats_block(dbuf, k, acc);
        }
    }
}

} // namespace st_internal
