// The AVX2 path: BF16, F16, F8_E5M2 and F32 decoded in registers (BF16 by
// a shift, F16 and F8_E5M2 through F16C) and taken in one pass with float64
// sums of the values, or of their distances from a shift where their mean
// is far from zero; F8_E4M3 in integers (st_stats_e4m3.cpp); F64 and the
// integers (decoded to doubles by the portable code) in two passes. A block
// that holds NaN or infinities is taken again with those lanes masked out
// and counted by kind in the same pass; blocks of F64 values so large that
// their squares could overflow go to the portable kernel's long double.
#include "st/stats/st_stats_internal.h"

#if defined(__x86_64__)

#include "st/stats/x86/st_stats_floats.h"

#include <algorithm>
#include <cmath>

namespace st_internal {

namespace {

// The lanes of f holding a finite value.
ST_AVX2 __m256 st_finite(__m256 f) {
    const __m256 mag = _mm256_and_ps(f, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
    return _mm256_cmp_ps(mag, _mm256_set1_ps(INFINITY), _CMP_LT_OQ);
}

// Running counts of NaN, +Inf and -Inf, on the bits: a magnitude above
// `top` is a NaN, and the infinities have one pattern each.
template <class In> struct st_specials {
    using lanes = st_lanes<In::lane>;
    __m256i nan, pos, neg;
    ST_AVX2 void add(__m256i w, __m256i m) {
        const __m256i top = lanes::set(In::top);
        nan = lanes::sub(nan, lanes::gt(m, top));
        pos = lanes::sub(pos, lanes::eq(w, top));
        neg = lanes::sub(neg, lanes::eq(w, lanes::set(In::top | lanes::sign)));
    }
    ST_AVX2 void into(st_stats_acc &b) const {
        b.nan = lanes::count(nan);
        b.pos_inf = lanes::count(pos);
        b.neg_inf = lanes::count(neg);
    }
};

// The 32 bytes at element i of a pass: their zero count, their NaN and
// infinities when `masked`, and their values as floats.
template <class In, bool masked>
ST_AVX2 inline void st_load(const unsigned char *bytes, int i, __m256i &zeros,
                            st_specials<In> &specials, __m256 *f) {
    using lanes = st_lanes<In::lane>;
    const __m256i w = In::load(bytes + i * In::size);
    const __m256i m = lanes::mag(w);
    zeros = lanes::sub(zeros, lanes::eq(m, _mm256_setzero_si256()));
    if constexpr (masked) specials.add(w, m);
    In::floats(w, f);
}

// Float64 chains of one take: the sum of the distances, and the sums of
// the squares of the low and of the high four.
struct st_chains {
    __m256d s, qlo, qhi;
};

// Eight floats g into the extremes and into the chains of sums of distances
// from the shift k (kd as a double; from zero when not `shifted`) and of
// their squares. The eight distances are added in pairs before their chain,
// and each half's squares go to their own chain by one FMA: every chain
// takes one operation per call, so that the pass is bound by the
// arithmetic, not by the chains' latency.
template <bool masked, bool shifted>
ST_AVX2 inline void st_take(__m256 g, __m256 k, __m256d kd, __m256 &lo, __m256 &hi,
                            st_chains &c) {
    if constexpr (masked) g = _mm256_blendv_ps(k, g, st_finite(g));
    lo = _mm256_min_ps(lo, g);
    hi = _mm256_max_ps(hi, g);
    __m256d d0 = _mm256_cvtps_pd(_mm256_castps256_ps128(g));
    __m256d d1 = _mm256_cvtps_pd(_mm256_extractf128_ps(g, 1));
    if constexpr (shifted) {
        d0 = _mm256_sub_pd(d0, kd);
        d1 = _mm256_sub_pd(d1, kd);
    }
    c.s = _mm256_add_pd(c.s, _mm256_add_pd(d0, d1));
    c.qlo = _mm256_fmadd_pd(d0, d0, c.qlo);
    c.qhi = _mm256_fmadd_pd(d1, d1, c.qhi);
}

// One pass over a block's whole vectors: extremes, zeros, and the float64
// sums of d = x - shift and of d^2 (eight lanes each), which give the mean
// as shift + sum(d) / n and m2 as sum(d^2) - sum(d)^2 / n. The shift is a
// value of the block, so that (mean - shift)^2 <= m2: the sum of squares is
// at most (n + 1) m2, and the subtraction cancels at most log10(n + 1)
// digits (3.3 of a double's 16 on a block of 2048), however far from zero
// the values lie.
//
// Not `shifted`, the distances are from zero, which saves a subtraction per
// four values on blocks near zero (a model's weights): the same bound is
// then checked on the sums instead, and a block that breaks it (its mean
// far from zero against its spread) gives up (cancels), to be taken again
// shifted. `shift` is still a value of the block: it starts the extremes.
//
// Unmasked (the common case), every lane is taken, and a NaN or an
// infinity among them makes the pass give up (special), to be taken again
// masked: the sum of the squares then is not finite, which finite values
// cannot make it (2048 squares of floats stay below 2^267). Masked, the
// NaN and infinities are counted by kind in the same pass and their lanes
// replaced by the shift: neutral to the extremes and 0 to the sums.
template <class In, bool masked, bool shifted>
ST_AVX2 st_pass st_floats_pass(const unsigned char *bytes, int whole, float shift,
                               st_stats_acc &b) {
    static_assert(shifted || !masked, "masked lanes are the shift: 0 only to shifted sums");
    using lanes = st_lanes<In::lane>;
    const __m256 k = _mm256_set1_ps(shift);
    const __m256d kd = _mm256_set1_pd(static_cast<double>(shift));
    const __m256i none = _mm256_setzero_si256();
    __m256i zeros = none;
    st_specials<In> specials{none, none, none};
    __m256 lo = k, hi = k;
    // Two takes' chains, in registers (more would spill: sixteen vector
    // registers hold them, the extremes, the counts and the constants).
    const __m256d nothing = _mm256_setzero_pd();
    st_chains c0{nothing, nothing, nothing}, c1 = c0;
    int i = 0;
    if constexpr (In::vecs == 1) {
        // F32: two loads at a time, one for each take's chains.
        for (; i + 2 * In::per <= whole; i += 2 * In::per) {
            __m256 f[1], h[1];
            st_load<In, masked>(bytes, i, zeros, specials, f);
            st_load<In, masked>(bytes, i + In::per, zeros, specials, h);
            st_take<masked, shifted>(f[0], k, kd, lo, hi, c0);
            st_take<masked, shifted>(h[0], k, kd, lo, hi, c1);
        }
    }
    for (; i < whole; i += In::per) {
        __m256 f[In::vecs];
        st_load<In, masked>(bytes, i, zeros, specials, f);
        st_take<masked, shifted>(f[0], k, kd, lo, hi, c0);
        if constexpr (In::vecs > 1) st_take<masked, shifted>(f[1], k, kd, lo, hi, c1);
    }
    const long double sum = st_hsum(_mm256_add_pd(c0.s, c1.s));
    const long double sq = st_hsum(
        _mm256_add_pd(_mm256_add_pd(c0.qlo, c0.qhi), _mm256_add_pd(c1.qlo, c1.qhi)));
    if constexpr (masked) specials.into(b);
    b.zeros = lanes::count(zeros);
    return st_pass_figures<masked, shifted>(sum, sq, whole, shift, st_hmin(lo), st_hmax(hi), b);
}

// The AVX2 passes for st_floats_run.
template <class In> struct st_avx2_kernel : In {
    template <bool masked, bool shifted>
    ST_AVX2 static st_pass pass(const unsigned char *bytes, int whole, float shift,
                                st_stats_acc &b) {
        return st_floats_pass<In, masked, shifted>(bytes, whole, shift, b);
    }
};

} // namespace

ST_AVX2 void st_stats_floats_avx2(st_stats_code code, const unsigned char *bytes, std::int64_t n,
                                  st_stats_acc &acc) {
    switch (code) {
    case st_stats_code::bf16: return st_floats_run<st_avx2_kernel<st_in_bf16>>(code, bytes, n, acc);
    case st_stats_code::f16: return st_floats_run<st_avx2_kernel<st_in_f16>>(code, bytes, n, acc);
    case st_stats_code::f32: return st_floats_run<st_avx2_kernel<st_in_f32>>(code, bytes, n, acc);
    case st_stats_code::e4m3: return st_stats_e4m3_avx2(bytes, n, acc);
    case st_stats_code::e5m2: return st_floats_run<st_avx2_kernel<st_in_e5m2>>(code, bytes, n, acc);
    default: return;
    }
}

ST_AVX2 void st_stats_block_avx2(const double *x, int n, st_stats_acc &acc) {
    const __m256i expo = _mm256_set1_epi64x(0x7ff0000000000000);
    const __m256d zero = _mm256_setzero_pd();
    __m256i special = _mm256_setzero_si256(), zeros = _mm256_setzero_si256();
    __m256d lo = _mm256_set1_pd(INFINITY), hi = _mm256_set1_pd(-INFINITY);
    __m256d s0 = _mm256_setzero_pd(), s1 = s0;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256d v0 = _mm256_loadu_pd(x + i), v1 = _mm256_loadu_pd(x + i + 4);
        special = _mm256_or_si256(
            special, _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_castpd_si256(v0), expo), expo));
        special = _mm256_or_si256(
            special, _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_castpd_si256(v1), expo), expo));
        lo = _mm256_min_pd(lo, _mm256_min_pd(v0, v1));
        hi = _mm256_max_pd(hi, _mm256_max_pd(v0, v1));
        zeros = _mm256_sub_epi64(zeros, _mm256_castpd_si256(_mm256_cmp_pd(v0, zero, _CMP_EQ_OQ)));
        zeros = _mm256_sub_epi64(zeros, _mm256_castpd_si256(_mm256_cmp_pd(v1, zero, _CMP_EQ_OQ)));
        s0 = _mm256_add_pd(s0, v0);
        s1 = _mm256_add_pd(s1, v1);
    }
    bool finite = _mm256_testz_si256(special, special) != 0;
    double sum = st_hsum(_mm256_add_pd(s0, s1));
    double mn = st_hmin(lo), mx = st_hmax(hi);
    std::int64_t z = st_hsum_epi64(zeros);
    for (int j = i; j < n && finite; j++) {
        const double v = x[j];
        finite = v - v == 0;
        sum += v;
        mn = v < mn ? v : mn;
        mx = v > mx ? v : mx;
        z += v == 0;
    }
    // Between 2^-400 and 2^500 in magnitude, the sums of 2048 values and of
    // their squared distances stay far from overflowing a double, and no
    // square that counts underflows: a distance from the mean other than 0
    // is at least the last bit of the largest value, 2^-452 or more, and
    // its square 2^-904. Outside, the portable kernel sums in long double,
    // whose range holds both ([1e-300, -1e-300] has the standard deviation
    // 1e-300, where squares in double gave 0).
    const double top = std::max(-mn, mx);
    if (!finite || n == 0 || top > 0x1p500 || top < 0x1p-400) return st_stats_block(x, n, acc);

    st_stats_acc b;
    b.n = n;
    const double m = sum / n;
    b.mean = m;
    b.sum = sum;
    const __m256d mean = _mm256_set1_pd(m);
    __m256d q0 = _mm256_setzero_pd(), q1 = q0;
    for (i = 0; i + 8 <= n; i += 8) {
        const __m256d d0 = _mm256_sub_pd(_mm256_loadu_pd(x + i), mean);
        const __m256d d1 = _mm256_sub_pd(_mm256_loadu_pd(x + i + 4), mean);
        q0 = _mm256_fmadd_pd(d0, d0, q0);
        q1 = _mm256_fmadd_pd(d1, d1, q1);
    }
    double m2 = st_hsum(_mm256_add_pd(q0, q1));
    for (; i < n; i++) {
        const double d = x[i] - m;
        m2 += d * d;
    }
    b.m2 = m2;
    b.min = mn;
    b.max = mx;
    b.zeros = z;
    st_stats_merge(acc, b);
}

} // namespace st_internal

#endif
