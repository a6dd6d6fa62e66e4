// The AVX-512 passes of BF16, F16, F8_E5M2 and F32: the AVX2 kernel's
// passes (st_stats_avx2.cpp) twice as wide, with the same float64 sums and
// the same choice of pass block by block (st_floats_run). What is not bound
// by the float64 sums (F8_E4M3, F64, the integers, the search for a block's
// first finite value) stays on the AVX2 path. Compiled for AVX-512 function
// by function, and chosen at run time only where the processor and the
// system support it (st_stats_avx512_ok, st_stats_select.cpp).
#include "st/stats/st_stats_internal.h"

#if defined(__x86_64__)

#include "st/stats/x86/st_stats_floats.h"

#include <bit>

#define ST_AVX512 __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512dq,avx512vl")))

namespace st_internal {

namespace {

// Full-width operations in their zero-masked forms under an all-ones mask
// (the same instructions), and halves of vectors as vector shuffles: g++
// 12's plain forms and casts pass an uninitialized vector as the source of
// masked-off lanes and then warn that it is used.
ST_AVX512 inline __m512 st_min(__m512 a, __m512 b) { return _mm512_maskz_min_ps(0xffff, a, b); }
ST_AVX512 inline __m512 st_max(__m512 a, __m512 b) { return _mm512_maskz_max_ps(0xffff, a, b); }
// Eight floats as doubles, sixteen binary16 as floats.
ST_AVX512 inline __m512d st_doubles(__m256 f) { return _mm512_maskz_cvtps_pd(0xff, f); }
ST_AVX512 inline __m512 st_floats(__m256i h) { return _mm512_maskz_cvtph_ps(0xffff, h); }
ST_AVX512 inline __m256 st_low(__m512 v) {
    return __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
}
ST_AVX512 inline __m256 st_high(__m512 v) {
    return __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
}
ST_AVX512 inline __m256d st_low(__m512d v) { return __builtin_shufflevector(v, v, 0, 1, 2, 3); }
ST_AVX512 inline __m256d st_high(__m512d v) { return __builtin_shufflevector(v, v, 4, 5, 6, 7); }
ST_AVX512 inline __m256i st_low(__m512i v) {
    return reinterpret_cast<__m256i>(__builtin_shufflevector(v, v, 0, 1, 2, 3));
}
ST_AVX512 inline __m256i st_high(__m512i v) {
    return reinterpret_cast<__m256i>(__builtin_shufflevector(v, v, 4, 5, 6, 7));
}

ST_AVX512 inline double st_hsum512(__m512d v) {
    return st_hsum(_mm256_add_pd(st_low(v), st_high(v)));
}
ST_AVX512 inline float st_hmin512(__m512 v) {
    return st_hmin(_mm256_min_ps(st_low(v), st_high(v)));
}
ST_AVX512 inline float st_hmax512(__m512 v) {
    return st_hmax(_mm256_max_ps(st_low(v), st_high(v)));
}

// The 64 bytes of a load as lanes of the AVX2 layout's bits (In), and as
// floats: `per` elements, 32 two-byte ones or 16 F32.
struct st_in512_bf16 : st_in_bf16 {
    static constexpr int per = 32;
    ST_AVX512 static __m512i load(const unsigned char *p) { return _mm512_loadu_si512(p); }
    ST_AVX512 static void floats(__m512i w, __m512 *f) {
        f[0] = _mm512_castsi512_ps(_mm512_unpacklo_epi16(_mm512_setzero_si512(), w));
        f[1] = _mm512_castsi512_ps(_mm512_unpackhi_epi16(_mm512_setzero_si512(), w));
    }
};
struct st_in512_f16 : st_in_f16 {
    static constexpr int per = 32;
    ST_AVX512 static __m512i load(const unsigned char *p) { return _mm512_loadu_si512(p); }
    ST_AVX512 static void floats(__m512i w, __m512 *f) {
        f[0] = st_floats(st_low(w));
        f[1] = st_floats(st_high(w));
    }
};
// 32 F8_E5M2 bytes moved up into the high bytes of 16-bit lanes, as F16.
struct st_in512_e5m2 : st_in512_f16 {
    static constexpr int size = st_in_e5m2::size;
    static constexpr std::uint32_t raw_top = st_in_e5m2::raw_top;
    ST_AVX512 static __m512i load(const unsigned char *p) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        return _mm512_slli_epi16(_mm512_cvtepu8_epi16(b), 8);
    }
};
struct st_in512_f32 : st_in_f32 {
    static constexpr int per = 16;
    ST_AVX512 static __m512i load(const unsigned char *p) { return _mm512_loadu_si512(p); }
    ST_AVX512 static void floats(__m512i w, __m512 *f) { f[0] = _mm512_castsi512_ps(w); }
};

// Lane compares at an element width, into masks of one bit per lane.
template <int bytes> struct st_lanes512;
template <> struct st_lanes512<2> {
    ST_AVX512 static __m512i set(std::uint32_t v) {
        return _mm512_set1_epi16(static_cast<short>(v));
    }
    // Lanes whose magnitude bits are all zero: +0 and -0.
    ST_AVX512 static __mmask32 zero(__m512i w) { return _mm512_testn_epi16_mask(w, set(0x7fff)); }
    ST_AVX512 static __m512i mag(__m512i w) { return _mm512_and_si512(w, set(0x7fff)); }
    ST_AVX512 static __mmask32 gt(__m512i a, __m512i b) { return _mm512_cmpgt_epi16_mask(a, b); }
    ST_AVX512 static __mmask32 eq(__m512i a, __m512i b) { return _mm512_cmpeq_epi16_mask(a, b); }
    static constexpr std::uint32_t sign = 0x8000;
};
template <> struct st_lanes512<4> {
    ST_AVX512 static __m512i set(std::uint32_t v) {
        return _mm512_set1_epi32(static_cast<int>(v));
    }
    ST_AVX512 static __mmask16 zero(__m512i w) {
        return _mm512_testn_epi32_mask(w, set(0x7fffffff));
    }
    ST_AVX512 static __m512i mag(__m512i w) { return _mm512_and_si512(w, set(0x7fffffff)); }
    ST_AVX512 static __mmask16 gt(__m512i a, __m512i b) { return _mm512_cmpgt_epi32_mask(a, b); }
    ST_AVX512 static __mmask16 eq(__m512i a, __m512i b) { return _mm512_cmpeq_epi32_mask(a, b); }
    static constexpr std::uint32_t sign = 0x80000000u;
};

// A pass's counts, summed from the masks' bits in scalar registers, which
// leaves the vector units to the float64 sums.
struct st_counts512 {
    std::int64_t zeros = 0, nan = 0, pos = 0, neg = 0;
};

// The 64 bytes at element i of a pass: their zeros, their NaN and
// infinities when `masked` (on the bits: a magnitude above `top` is a NaN),
// and their values as floats.
template <class In, bool masked>
ST_AVX512 inline void st_load512(const unsigned char *bytes, int i, st_counts512 &c, __m512 *f) {
    using lanes = st_lanes512<In::lane>;
    const __m512i w = In::load(bytes + i * In::size);
    c.zeros += std::popcount(lanes::zero(w));
    if constexpr (masked) {
        const __m512i top = lanes::set(In::top);
        c.nan += std::popcount(lanes::gt(lanes::mag(w), top));
        c.pos += std::popcount(lanes::eq(w, top));
        c.neg += std::popcount(lanes::eq(w, lanes::set(In::top | lanes::sign)));
    }
    In::floats(w, f);
}

struct st_chains512 {
    __m512d s, qlo, qhi;
};

// st_take of the AVX2 kernel on sixteen floats: into the extremes, the sum
// of their distances from the shift and the sums of the squares of their
// low and high eight. Masked, the NaN and infinities (quiet or signalling
// NaN, +Inf, -Inf by their class) become the shift.
template <bool masked, bool shifted>
ST_AVX512 inline void st_take512(__m512 g, __m512 k, __m512d kd, __m512 &lo, __m512 &hi,
                                 st_chains512 &c) {
    if constexpr (masked) g = _mm512_mask_blend_ps(_mm512_fpclass_ps_mask(g, 0x99), g, k);
    lo = st_min(lo, g);
    hi = st_max(hi, g);
    __m512d d0 = st_doubles(st_low(g));
    __m512d d1 = st_doubles(st_high(g));
    if constexpr (shifted) {
        d0 = _mm512_sub_pd(d0, kd);
        d1 = _mm512_sub_pd(d1, kd);
    }
    c.s = _mm512_add_pd(c.s, _mm512_add_pd(d0, d1));
    c.qlo = _mm512_fmadd_pd(d0, d0, c.qlo);
    c.qhi = _mm512_fmadd_pd(d1, d1, c.qhi);
}

// st_floats_pass of the AVX2 kernel, sixteen floats a take: the same sums,
// bounds and ways of giving up (st_pass_figures). Four takes' chains, so
// that each chain waits out its operation's latency while the others run
// (thirty-two vector registers hold them with the extremes and constants).
template <class In, bool masked, bool shifted>
ST_AVX512 st_pass st_floats_pass512(const unsigned char *bytes, int whole, float shift,
                                    st_stats_acc &b) {
    static_assert(shifted || !masked, "masked lanes are the shift: 0 only to shifted sums");
    constexpr int takes = 4, loads = takes / In::vecs; // per round
    const __m512 k = _mm512_set1_ps(shift);
    const __m512d kd = _mm512_set1_pd(static_cast<double>(shift));
    __m512 lo = k, hi = k;
    const __m512d nothing = _mm512_setzero_pd();
    st_chains512 c[takes];
    for (st_chains512 &t : c) t = {nothing, nothing, nothing};
    st_counts512 counts;
    int i = 0;
    for (; i + loads * In::per <= whole; i += loads * In::per) {
        __m512 f[takes];
#pragma GCC unroll 4
        for (int l = 0; l < loads; l++)
            st_load512<In, masked>(bytes, i + l * In::per, counts, f + l * In::vecs);
#pragma GCC unroll 4
        for (int t = 0; t < takes; t++) st_take512<masked, shifted>(f[t], k, kd, lo, hi, c[t]);
    }
    for (; i < whole; i += In::per) {
        __m512 f[In::vecs];
        st_load512<In, masked>(bytes, i, counts, f);
#pragma GCC unroll 2
        for (int t = 0; t < In::vecs; t++) st_take512<masked, shifted>(f[t], k, kd, lo, hi, c[t]);
    }
    const __m512d s = _mm512_add_pd(_mm512_add_pd(c[0].s, c[1].s), _mm512_add_pd(c[2].s, c[3].s));
    __m512d q = nothing;
    for (const st_chains512 &t : c) q = _mm512_add_pd(q, _mm512_add_pd(t.qlo, t.qhi));
    const long double sum = st_hsum512(s), sq = st_hsum512(q);
    if constexpr (masked) {
        b.nan = counts.nan;
        b.pos_inf = counts.pos;
        b.neg_inf = counts.neg;
    }
    b.zeros = counts.zeros;
    return st_pass_figures<masked, shifted>(sum, sq, whole, shift, st_hmin512(lo), st_hmax512(hi),
                                            b);
}

// The AVX-512 passes for st_floats_run.
template <class In> struct st_avx512_kernel : In {
    template <bool masked, bool shifted>
    ST_AVX512 static st_pass pass(const unsigned char *bytes, int whole, float shift,
                                  st_stats_acc &b) {
        return st_floats_pass512<In, masked, shifted>(bytes, whole, shift, b);
    }
};

} // namespace

void st_stats_floats_avx512(st_stats_code code, const unsigned char *bytes, std::int64_t n,
                            st_stats_acc &acc) {
    switch (code) {
    case st_stats_code::bf16: return st_floats_run<st_avx512_kernel<st_in512_bf16>>(code, bytes, n, acc);
    case st_stats_code::f16: return st_floats_run<st_avx512_kernel<st_in512_f16>>(code, bytes, n, acc);
    case st_stats_code::f32: return st_floats_run<st_avx512_kernel<st_in512_f32>>(code, bytes, n, acc);
    case st_stats_code::e5m2: return st_floats_run<st_avx512_kernel<st_in512_e5m2>>(code, bytes, n, acc);
    default: return st_stats_floats_avx2(code, bytes, n, acc);
    }
}

} // namespace st_internal

#endif
