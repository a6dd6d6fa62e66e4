// The AVX2 path: decoding eight elements at a time (F16 and F8_E5M2
// through F16C, BF16 and F8_E4M3 by integer shifts), and block kernels that
// keep eight float64 sums apart. A block with any NaN or infinity is handed
// to the portable kernel, which counts them one by one: such blocks are
// rare, and the fast loop then needs no masks.
#include "st/stats/st_stats_internal.h"

#if defined(__x86_64__)

#include <cmath>
#include <immintrin.h>

#define ST_AVX2 __attribute__((target("avx2,fma,f16c")))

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

// F8_E4M3 to binary32: a normal e.mmm becomes exponent e + 120 with the
// mantissa moved to the top (bias 7 to bias 127); a denormal (e = 0) is
// m * 2^-9; S.1111.111 is NaN.
ST_AVX2 __m256 st_e4m3_ps(__m128i bytes8) {
    const __m256i v = _mm256_cvtepu8_epi32(bytes8);
    const __m256i em = _mm256_and_si256(v, _mm256_set1_epi32(0x7f));
    const __m256i normal = _mm256_add_epi32(_mm256_slli_epi32(em, 20), _mm256_set1_epi32(120 << 23));
    const __m256 denormal = _mm256_mul_ps(_mm256_cvtepi32_ps(em), _mm256_set1_ps(1.0f / 512));
    const __m256i is_denormal =
        _mm256_cmpeq_epi32(_mm256_and_si256(em, _mm256_set1_epi32(0x78)), _mm256_setzero_si256());
    __m256 r = _mm256_blendv_ps(_mm256_castsi256_ps(normal), denormal, _mm256_castsi256_ps(is_denormal));
    const __m256i is_nan = _mm256_cmpeq_epi32(em, _mm256_set1_epi32(0x7f));
    r = _mm256_blendv_ps(r, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fc00000)),
                         _mm256_castsi256_ps(is_nan));
    const __m256i sign = _mm256_slli_epi32(_mm256_and_si256(v, _mm256_set1_epi32(0x80)), 24);
    return _mm256_or_ps(r, _mm256_castsi256_ps(sign));
}

} // namespace

ST_AVX2 void st_stats_decode_avx2(st_stats_code code, const unsigned char *bytes, int n,
                                  float *out) {
    int i = 0;
    switch (code) {
    case st_stats_code::bf16:
        for (; i + 8 <= n; i += 8) {
            const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + 2 * i));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i),
                                _mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
        }
        break;
    case st_stats_code::f16:
        for (; i + 8 <= n; i += 8)
            _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(
                                          reinterpret_cast<const __m128i *>(bytes + 2 * i))));
        break;
    case st_stats_code::e5m2:
        for (; i + 8 <= n; i += 8) {
            const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(bytes + i));
            _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_slli_epi16(_mm_cvtepu8_epi16(b), 8)));
        }
        break;
    case st_stats_code::e4m3:
        for (; i + 8 <= n; i += 8)
            _mm256_storeu_ps(out + i, st_e4m3_ps(_mm_loadl_epi64(
                                          reinterpret_cast<const __m128i *>(bytes + i))));
        break;
    default:
        break; // F32 is copied whole below
    }
    const int size = st_stats_code_size(code);
    st_stats_decode(code, bytes + static_cast<std::ptrdiff_t>(i) * size, n - i, out + i);
}

ST_AVX2 void st_stats_block_avx2(const float *x, int n, st_stats_acc &acc) {
    const __m256i expo = _mm256_set1_epi32(0x7f800000);
    const __m256 zero = _mm256_setzero_ps();
    __m256i special = _mm256_setzero_si256(), zeros = _mm256_setzero_si256();
    __m256 lo = _mm256_set1_ps(INFINITY), hi = _mm256_set1_ps(-INFINITY);
    __m256d s0 = _mm256_setzero_pd(), s1 = s0;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        // Exponent all ones: NaN or infinity.
        special = _mm256_or_si256(
            special, _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_castps_si256(v), expo), expo));
        lo = _mm256_min_ps(lo, v);
        hi = _mm256_max_ps(hi, v);
        zeros = _mm256_sub_epi32(zeros, _mm256_castps_si256(_mm256_cmp_ps(v, zero, _CMP_EQ_OQ)));
        s0 = _mm256_add_pd(s0, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
        s1 = _mm256_add_pd(s1, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
    }
    bool finite = _mm256_testz_si256(special, special) != 0;
    double sum = st_hsum(_mm256_add_pd(s0, s1));
    float mn = st_hmin(lo), mx = st_hmax(hi);
    std::int64_t z = st_hsum_epi32(zeros);
    for (int j = i; j < n && finite; j++) {
        const float v = x[j];
        finite = v - v == 0; // false for NaN and infinities
        sum += static_cast<double>(v);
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
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256d d0 = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), mean);
        const __m256d d1 = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), mean);
        q0 = _mm256_fmadd_pd(d0, d0, q0);
        q1 = _mm256_fmadd_pd(d1, d1, q1);
    }
    double m2 = st_hsum(_mm256_add_pd(q0, q1));
    for (; i < n; i++) {
        const double d = static_cast<double>(x[i]) - b.mean;
        m2 += d * d;
    }
    b.m2 = m2;
    b.min = mn;
    b.max = mx;
    b.zeros = z;
    st_stats_merge(acc, b);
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

#endif
