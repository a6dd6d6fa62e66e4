// What the float kernels of every vector width share: the dtypes' layouts
// (bits, their NaN and infinities, their AVX2 loads), the search for a
// block's first finite value, the end of a pass, and the run of blocks that
// chooses each block's pass. Internal to the reader; x86-64 only.
#pragma once

#if defined(__x86_64__)

#include "st/stats/x86/st_stats_avx2.h"
#include "st/stats/st_stats_internal.h"

#include <algorithm>
#include <cmath>

namespace st_internal {

// One dtype's view of a vector of elements: `per` of them, of `size` bytes
// each, loaded as lanes of `lane` bytes holding their bits (a binary16 for
// an F8_E5M2, the high byte of one), and as floats. Elements need not come
// out in order: the block's figures do not depend on it. `top` is the
// magnitude of +Inf in a lane: magnitudes above it are NaNs, below it
// numbers.
template <int per_, int size_> struct st_in_words {
    static constexpr int per = per_, size = size_, lane = 32 / per_;
    ST_AVX2 static __m256i load(const unsigned char *p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    }
};
struct st_in_bf16 : st_in_words<16, 2> {
    static constexpr int vecs = 2;               // float vectors they make
    static constexpr std::uint16_t top = 0x7f80; // magnitude bits of +Inf
    static constexpr std::uint32_t raw_top = top; // the same in memory
    ST_AVX2 static void floats(__m256i w, __m256 *f) {
        // A BF16 is the high half of a binary32.
        f[0] = _mm256_castsi256_ps(_mm256_unpacklo_epi16(_mm256_setzero_si256(), w));
        f[1] = _mm256_castsi256_ps(_mm256_unpackhi_epi16(_mm256_setzero_si256(), w));
    }
};
struct st_in_f16 : st_in_words<16, 2> {
    static constexpr int vecs = 2;
    static constexpr std::uint16_t top = 0x7c00;
    static constexpr std::uint32_t raw_top = top;
    ST_AVX2 static void floats(__m256i w, __m256 *f) {
        f[0] = _mm256_cvtph_ps(_mm256_castsi256_si128(w));
        f[1] = _mm256_cvtph_ps(_mm256_extracti128_si256(w, 1));
    }
};
// An F8_E5M2 is the high byte of a binary16, NaN and infinities included:
// sixteen of them, moved up into 16-bit lanes, are taken as F16.
struct st_in_e5m2 : st_in_f16 {
    static constexpr int size = 1;
    static constexpr std::uint32_t raw_top = 0x7c;
    ST_AVX2 static __m256i load(const unsigned char *p) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        return _mm256_slli_epi16(_mm256_cvtepu8_epi16(b), 8);
    }
};
struct st_in_f32 : st_in_words<8, 4> {
    static constexpr int vecs = 1;
    static constexpr std::uint32_t top = 0x7f800000;
    static constexpr std::uint32_t raw_top = top;
    ST_AVX2 static void floats(__m256i w, __m256 *f) { f[0] = _mm256_castsi256_ps(w); }
};

// Lane operations at the element width of each dtype.
template <int bytes> struct st_lanes;
template <> struct st_lanes<1> {
    ST_AVX2 static __m256i set(std::uint32_t v) { return _mm256_set1_epi8(static_cast<char>(v)); }
    ST_AVX2 static __m256i gt(__m256i a, __m256i b) { return _mm256_cmpgt_epi8(a, b); }
    ST_AVX2 static __m256i eq(__m256i a, __m256i b) { return _mm256_cmpeq_epi8(a, b); }
    ST_AVX2 static __m256i mag(__m256i w) { return _mm256_and_si256(w, _mm256_set1_epi8(0x7f)); }
    ST_AVX2 static __m256i sub(__m256i a, __m256i b) { return _mm256_sub_epi8(a, b); }
    ST_AVX2 static std::int64_t count(__m256i c) { return st_hsum_epu8(c); }
    static constexpr std::uint32_t sign = 0x80;
};
template <> struct st_lanes<2> {
    ST_AVX2 static __m256i set(std::uint32_t v) { return _mm256_set1_epi16(static_cast<short>(v)); }
    ST_AVX2 static __m256i gt(__m256i a, __m256i b) { return _mm256_cmpgt_epi16(a, b); }
    ST_AVX2 static __m256i eq(__m256i a, __m256i b) { return _mm256_cmpeq_epi16(a, b); }
    ST_AVX2 static __m256i mag(__m256i w) { return _mm256_and_si256(w, _mm256_set1_epi16(0x7fff)); }
    ST_AVX2 static __m256i sub(__m256i a, __m256i b) { return _mm256_sub_epi16(a, b); }
    ST_AVX2 static std::int64_t count(__m256i c) { return st_hsum_epi16(c); }
    static constexpr std::uint32_t sign = 0x8000;
};
template <> struct st_lanes<4> {
    ST_AVX2 static __m256i set(std::uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
    ST_AVX2 static __m256i gt(__m256i a, __m256i b) { return _mm256_cmpgt_epi32(a, b); }
    ST_AVX2 static __m256i eq(__m256i a, __m256i b) { return _mm256_cmpeq_epi32(a, b); }
    ST_AVX2 static __m256i mag(__m256i w) {
        return _mm256_and_si256(w, _mm256_set1_epi32(0x7fffffff));
    }
    ST_AVX2 static __m256i sub(__m256i a, __m256i b) { return _mm256_sub_epi32(a, b); }
    ST_AVX2 static std::int64_t count(__m256i c) { return st_hsum_epi32(c); }
    static constexpr std::uint32_t sign = 0x80000000u;
};

// The first finite value among the whole vectors of a block, in shift;
// false when there is none, and then the block's NaN, +Inf and -Inf in b.
// Looked for on the bits as they are in memory (a magnitude below
// `raw_top` is finite), 32 bytes at a time, so that a block of NaN costs a
// compare and the count of its two infinities per 32 bytes; the one
// element found is decoded alone. A one-byte dtype's last 16 bytes, when
// whole is an odd multiple of 16, are filled up with NaN bytes (0xff), which
// are neither finite nor infinities.
template <class In>
ST_AVX2 bool st_first_finite(st_stats_code code, const unsigned char *bytes, int whole,
                             float &shift, st_stats_acc &b) {
    using lanes = st_lanes<In::size>;
    constexpr int step = 32 / In::size; // elements per 32 bytes
    const __m256i top = lanes::set(In::raw_top), bottom = lanes::set(In::raw_top | lanes::sign);
    __m256i pos = _mm256_setzero_si256(), neg = pos;
    for (int i = 0; i < whole; i += step) {
        const unsigned char *p = bytes + i * In::size;
        const __m256i w =
            i + step <= whole
                ? _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p))
                : _mm256_inserti128_si256(_mm256_set1_epi8(-1),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), 0);
        const unsigned finite =
            static_cast<unsigned>(_mm256_movemask_epi8(lanes::gt(top, lanes::mag(w))));
        if (finite != 0) {
            const int at = i + __builtin_ctz(finite) / In::size;
            st_stats_decode(code, bytes + at * In::size, 1, &shift);
            return true;
        }
        pos = lanes::sub(pos, lanes::eq(w, top));
        neg = lanes::sub(neg, lanes::eq(w, bottom));
    }
    b.pos_inf = lanes::count(pos);
    b.neg_inf = lanes::count(neg);
    b.nan = whole - b.pos_inf - b.neg_inf;
    return false;
}

// How a pass over a block ended.
enum class st_pass { done, special, cancels };

// The end of a pass: the block's figures from the float64 sums of its
// distances from the shift (from zero when not `shifted`) and of their
// squares, its extremes, and its zeros and (when `masked`) NaN and
// infinities already in b. See st_floats_pass in st_stats_avx2.cpp.
template <bool masked, bool shifted>
inline st_pass st_pass_figures(long double sum, long double sq, int whole, float shift,
                               double min, double max, st_stats_acc &b) {
    if constexpr (masked) {
        b.n = whole - (b.nan + b.pos_inf + b.neg_inf);
    } else {
        if (!std::isfinite(sq)) return st_pass::special;
        b.n = whole;
    }
    if (b.n == 0) return st_pass::done;
    const long double n = static_cast<long double>(b.n);
    b.m2 = std::max(0.0L, sq - sum * sum / n);
    if constexpr (!shifted) {
        if (sq > (n + 1) * b.m2) return st_pass::cancels;
        b.mean = sum / n;
        b.sum = sum;
    } else {
        b.mean = shift + sum / n;
        b.sum = shift * n + sum; // shift * n exact: 24 bits times at most 2^11
    }
    b.min = min;
    b.max = max;
    return st_pass::done;
}

// A run of elements block by block. Once a block has held NaN or
// infinities, the next ones are taken masked straight away (a model of
// random bits or a diverged one has them in nearly every block), until a
// block without any. Blocks are summed from zero while their means stay
// near zero against their spread, and from a shift from the first block
// that cancels until one whose mean would not have (mean^2 <= m2 / 4:
// a margin, so that a run on the edge does not switch at every block).
//
// Kernel gives the element layout (size, raw_top; per, the elements of one
// vector of its passes) and the passes themselves, as
// Kernel::pass<masked, shifted>(bytes, whole, shift, b) (one AVX2 or AVX-512
// st_floats_pass): the choice between them, block by block, is the same
// for every vector width.
template <class Kernel>
ST_AVX2 void st_floats_run(st_stats_code code, const unsigned char *bytes, std::int64_t n,
                           st_stats_acc &acc) {
    constexpr int size = Kernel::size;
    bool masked = false, far = false;
    alignas(64) float tail[Kernel::per];
    for (std::int64_t at = 0; at < n; at += ST_STATS_BLOCK) {
        const int k = static_cast<int>(std::min<std::int64_t>(ST_STATS_BLOCK, n - at));
        const int whole = k / Kernel::per * Kernel::per;
        const unsigned char *p = bytes + at * size;
        st_stats_acc b;
        float shift = 0;
        const bool any = st_first_finite<Kernel>(code, p, whole, shift, b);
        st_pass pass = st_pass::special;
        if (!masked && any && !far) {
            pass = Kernel::template pass<false, false>(p, whole, shift, b);
            far = pass == st_pass::cancels;
        }
        if (!masked && any && far) {
            pass = Kernel::template pass<false, true>(p, whole, shift, b);
            const long double d = b.mean;
            far = pass != st_pass::done || d * d * 4 > b.m2;
        }
        if (any && pass != st_pass::done) {
            b = st_stats_acc{};
            Kernel::template pass<true, true>(p, whole, shift, b);
        }
        if (pass != st_pass::done) masked = b.nan + b.pos_inf + b.neg_inf > 0;
        st_stats_merge(acc, b);
        if (whole < k) {
            st_stats_decode(code, p + whole * size, k - whole, tail);
            st_stats_block(tail, k - whole, acc);
        }
    }
}

} // namespace st_internal

#endif
