// The AVX2 path: the narrow float dtypes decoded in registers (BF16 by a
// shift, F16 and both F8 types through F16C) and taken in one pass with
// float64 sums; F64 and the integers (decoded to doubles by the portable
// code) in two. A block with any NaN or infinity is handed to the portable
// kernel, which counts them one by one: such blocks are rare, and the fast
// loops then need no masks.
#include "st/stats/st_stats_internal.h"

#if defined(__x86_64__)

#include <cmath>
#include <immintrin.h>

#define ST_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace st_internal {

namespace {

ST_AVX2 double st_hsum(__m256d v) {
    const __m128d s = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

ST_AVX2 float st_hmin(__m256 v) {
    __m128 s = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_min_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_min_ss(s, _mm_shuffle_ps(s, s, 1)));
}

ST_AVX2 float st_hmax(__m256 v) {
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_max_ss(s, _mm_shuffle_ps(s, s, 1)));
}

ST_AVX2 double st_hmin(__m256d v) {
    __m128d s = _mm_min_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_min_sd(s, _mm_unpackhi_pd(s, s)));
}

ST_AVX2 double st_hmax(__m256d v) {
    __m128d s = _mm_max_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_max_sd(s, _mm_unpackhi_pd(s, s)));
}

ST_AVX2 std::int64_t st_hsum_epi32(__m256i v) {
    alignas(32) std::int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), v);
    std::int64_t s = 0;
    for (std::int32_t l : lanes) s += l;
    return s;
}

ST_AVX2 std::int64_t st_hsum_epi64(__m256i v) {
    alignas(32) std::int64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), v);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

ST_AVX2 std::int64_t st_hsum_epi16(__m256i v) {
    return st_hsum_epi32(_mm256_madd_epi16(v, _mm256_set1_epi16(1)));
}

ST_AVX2 std::int64_t st_hsum_epu8(__m256i v) {
    return st_hsum_epi64(_mm256_sad_epu8(v, _mm256_setzero_si256()));
}

// One dtype's view of 32 bytes: the elements' magnitude bits (sign
// cleared), whose largest value says whether a NaN or an infinity is among
// them, and the elements as floats. Elements need not come out in order:
// the block's figures do not depend on it.
struct st_in_bf16 {
    static constexpr int per = 16;               // elements per 32 bytes
    static constexpr int vecs = 2;               // float vectors they make
    static constexpr std::uint16_t top = 0x7f80; // magnitude bits of +Inf
    ST_AVX2 static void floats(__m256i w, __m256 *f) {
        // A BF16 is the high half of a binary32.
        f[0] = _mm256_castsi256_ps(_mm256_unpacklo_epi16(_mm256_setzero_si256(), w));
        f[1] = _mm256_castsi256_ps(_mm256_unpackhi_epi16(_mm256_setzero_si256(), w));
    }
};
struct st_in_f16 {
    static constexpr int per = 16, vecs = 2;
    static constexpr std::uint16_t top = 0x7c00;
    ST_AVX2 static void floats(__m256i w, __m256 *f) {
        f[0] = _mm256_cvtph_ps(_mm256_castsi256_si128(w));
        f[1] = _mm256_cvtph_ps(_mm256_extracti128_si256(w, 1));
    }
};
// F8 types: 32 elements as four vectors of eight, through binary16. An
// E5M2 is the high byte of a binary16. An E4M3's bits e.eee.mmm moved up
// by 7 (and its sign to bit 15) are a binary16 of the same fields with
// bias 15 instead of 7, denormals included: its value is 2^8 times too
// small, exactly. (S.1111.111, its NaN, never gets here.)
template <bool e4m3> struct st_in_f8 {
    static constexpr int per = 32, vecs = 4;
    static constexpr std::uint8_t top = e4m3 ? 0x7f : 0x7c;
    ST_AVX2 static __m256 eight(__m128i b16) { // eight bytes, one per 16-bit lane
        __m128i h;
        if (e4m3)
            h = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(b16, 7), _mm_set1_epi16(0x3f80)),
                             _mm_and_si128(_mm_slli_epi16(b16, 8), _mm_set1_epi16(-32768)));
        else
            h = _mm_slli_epi16(b16, 8);
        const __m256 f = _mm256_cvtph_ps(h);
        return e4m3 ? _mm256_mul_ps(f, _mm256_set1_ps(256.0f)) : f;
    }
    ST_AVX2 static void floats(__m256i w, __m256 *f) {
        const __m128i lo = _mm256_castsi256_si128(w), hi = _mm256_extracti128_si256(w, 1);
        f[0] = eight(_mm_cvtepu8_epi16(lo));
        f[1] = eight(_mm_cvtepu8_epi16(_mm_srli_si128(lo, 8)));
        f[2] = eight(_mm_cvtepu8_epi16(hi));
        f[3] = eight(_mm_cvtepu8_epi16(_mm_srli_si128(hi, 8)));
    }
};
struct st_in_f32 {
    static constexpr int per = 8, vecs = 1;
    static constexpr std::uint32_t top = 0x7f800000;
    ST_AVX2 static void floats(__m256i w, __m256 *f) { f[0] = _mm256_castsi256_ps(w); }
};

// The lanes' magnitudes, their running maximum and zero count, at the
// element width of each dtype.
template <int bytes> struct st_lanes;
template <> struct st_lanes<1> {
    ST_AVX2 static __m256i mag(__m256i w) { return _mm256_and_si256(w, _mm256_set1_epi8(0x7f)); }
    ST_AVX2 static __m256i max(__m256i a, __m256i b) { return _mm256_max_epu8(a, b); }
    ST_AVX2 static __m256i is0(__m256i m) { return _mm256_cmpeq_epi8(m, _mm256_setzero_si256()); }
    ST_AVX2 static __m256i sub(__m256i a, __m256i b) { return _mm256_sub_epi8(a, b); }
    ST_AVX2 static std::int64_t count(__m256i c) { return st_hsum_epu8(c); }
    ST_AVX2 static bool reaches(__m256i m, std::uint32_t top) {
        const __m256i t = _mm256_set1_epi8(static_cast<char>(top));
        return _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(m, t), m)) != 0;
    }
};
template <> struct st_lanes<2> {
    ST_AVX2 static __m256i mag(__m256i w) { return _mm256_and_si256(w, _mm256_set1_epi16(0x7fff)); }
    ST_AVX2 static __m256i max(__m256i a, __m256i b) { return _mm256_max_epu16(a, b); }
    ST_AVX2 static __m256i is0(__m256i m) { return _mm256_cmpeq_epi16(m, _mm256_setzero_si256()); }
    ST_AVX2 static __m256i sub(__m256i a, __m256i b) { return _mm256_sub_epi16(a, b); }
    ST_AVX2 static std::int64_t count(__m256i c) { return st_hsum_epi16(c); }
    ST_AVX2 static bool reaches(__m256i m, std::uint32_t top) {
        const __m256i t = _mm256_set1_epi16(static_cast<short>(top));
        return _mm256_movemask_epi8(_mm256_cmpeq_epi16(_mm256_max_epu16(m, t), m)) != 0;
    }
};
template <> struct st_lanes<4> {
    ST_AVX2 static __m256i mag(__m256i w) {
        return _mm256_and_si256(w, _mm256_set1_epi32(0x7fffffff));
    }
    ST_AVX2 static __m256i max(__m256i a, __m256i b) { return _mm256_max_epu32(a, b); }
    ST_AVX2 static __m256i is0(__m256i m) { return _mm256_cmpeq_epi32(m, _mm256_setzero_si256()); }
    ST_AVX2 static __m256i sub(__m256i a, __m256i b) { return _mm256_sub_epi32(a, b); }
    ST_AVX2 static std::int64_t count(__m256i c) { return st_hsum_epi32(c); }
    ST_AVX2 static bool reaches(__m256i m, std::uint32_t top) {
        const __m256i t = _mm256_set1_epi32(static_cast<int>(top));
        return _mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_max_epu32(m, t), m)) != 0;
    }
};

// One pass over a block: extremes, zeros, and the plain sums of x and x^2
// in float64 (eight lanes each). m2 = sum(x^2) - sum(x) * mean then loses
// about log10(mean^2 / var) digits to cancellation: at most 4 of the 16 a
// double has when mean^2 <= 1e4 var, which keeps m2 within 1e-10 of itself
// on a block (2048 terms, 256 per lane). A block further from zero than
// that, or holding a NaN or an infinity, is taken again by the portable
// kernel in two passes (mean first, then squared distances from it).
template <class In>
ST_AVX2 void st_floats_run(st_stats_code code, const unsigned char *bytes, int n,
                           st_stats_acc &acc) {
    constexpr int size = 32 / In::per;
    using lanes = st_lanes<size>;
    const int whole = n / In::per * In::per;
    __m256i mags = _mm256_setzero_si256(), zeros = _mm256_setzero_si256();
    __m256 lo = _mm256_set1_ps(INFINITY), hi = _mm256_set1_ps(-INFINITY);
    __m256d s[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    __m256d q[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    for (int i = 0; i < whole; i += In::per) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + i * size));
        const __m256i m = lanes::mag(w);
        mags = lanes::max(mags, m);
        zeros = lanes::sub(zeros, lanes::is0(m));
        __m256 f[In::vecs];
        In::floats(w, f);
        for (int k = 0; k < In::vecs; k++) {
            lo = _mm256_min_ps(lo, f[k]);
            hi = _mm256_max_ps(hi, f[k]);
            const __m256d d0 = _mm256_cvtps_pd(_mm256_castps256_ps128(f[k]));
            const __m256d d1 = _mm256_cvtps_pd(_mm256_extractf128_ps(f[k], 1));
            s[0] = _mm256_add_pd(s[0], d0);
            s[1] = _mm256_add_pd(s[1], d1);
            q[0] = _mm256_fmadd_pd(d0, d0, q[0]);
            q[1] = _mm256_fmadd_pd(d1, d1, q[1]);
        }
    }
    alignas(64) float tail[ST_STATS_BLOCK];
    if (whole > 0) {
        st_stats_acc b;
        b.n = whole;
        const double sum = st_hsum(_mm256_add_pd(s[0], s[1]));
        b.mean = sum / whole;
        b.m2 = st_hsum(_mm256_add_pd(q[0], q[1])) - sum * b.mean;
        b.min = st_hmin(lo);
        b.max = st_hmax(hi);
        b.zeros = lanes::count(zeros);
        // (In F8_E4M3 the magnitude 0x7f is NaN itself; elsewhere the
        // magnitudes from `top` up are infinities and NaNs.)
        if (lanes::reaches(mags, In::top) || !(b.m2 >= 0) || b.m2 * 1e4 < sum * b.mean) {
            st_stats_decode(code, bytes, whole, tail);
            st_stats_block(tail, whole, acc);
        } else {
            st_stats_merge(acc, b);
        }
    }
    if (whole < n) {
        st_stats_decode(code, bytes + whole * size, n - whole, tail);
        st_stats_block(tail, n - whole, acc);
    }
}

} // namespace

ST_AVX2 void st_stats_floats_avx2(st_stats_code code, const unsigned char *bytes, int n,
                                  st_stats_acc &acc) {
    switch (code) {
    case st_stats_code::bf16: return st_floats_run<st_in_bf16>(code, bytes, n, acc);
    case st_stats_code::f16: return st_floats_run<st_in_f16>(code, bytes, n, acc);
    case st_stats_code::f32: return st_floats_run<st_in_f32>(code, bytes, n, acc);
    case st_stats_code::e4m3: return st_floats_run<st_in_f8<true>>(code, bytes, n, acc);
    case st_stats_code::e5m2: return st_floats_run<st_in_f8<false>>(code, bytes, n, acc);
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
    if (!finite || n == 0) return st_stats_block(x, n, acc);

    st_stats_acc b;
    b.n = n;
    b.mean = sum / n;
    const __m256d mean = _mm256_set1_pd(b.mean);
    __m256d q0 = _mm256_setzero_pd(), q1 = q0;
    for (i = 0; i + 8 <= n; i += 8) {
        const __m256d d0 = _mm256_sub_pd(_mm256_loadu_pd(x + i), mean);
        const __m256d d1 = _mm256_sub_pd(_mm256_loadu_pd(x + i + 4), mean);
        q0 = _mm256_fmadd_pd(d0, d0, q0);
        q1 = _mm256_fmadd_pd(d1, d1, q1);
    }
    double m2 = st_hsum(_mm256_add_pd(q0, q1));
    for (; i < n; i++) {
        const double d = x[i] - b.mean;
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
