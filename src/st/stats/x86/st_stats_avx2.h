// What the AVX2 kernels share: their target attribute, the sums of a
// vector's integer lanes and the sum and extremes of its float lanes.
// Internal to the reader; x86-64 only.
#pragma once

#if defined(__x86_64__)

#include <cstdint>
#include <immintrin.h>

#define ST_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace st_internal {

ST_AVX2 inline std::int64_t st_hsum_epi32(__m256i v) {
    alignas(32) std::int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), v);
    std::int64_t s = 0;
    for (std::int32_t l : lanes) s += l;
    return s;
}

ST_AVX2 inline std::int64_t st_hsum_epi64(__m256i v) {
    alignas(32) std::int64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), v);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

ST_AVX2 inline std::int64_t st_hsum_epi16(__m256i v) {
    return st_hsum_epi32(_mm256_madd_epi16(v, _mm256_set1_epi16(1)));
}

// Unsigned bytes.
ST_AVX2 inline std::int64_t st_hsum_epu8(__m256i v) {
    return st_hsum_epi64(_mm256_sad_epu8(v, _mm256_setzero_si256()));
}

// The sum, least and greatest of a vector's float lanes.
ST_AVX2 inline double st_hsum(__m256d v) {
    const __m128d s = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

ST_AVX2 inline float st_hmin(__m256 v) {
    __m128 s = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_min_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_min_ss(s, _mm_shuffle_ps(s, s, 1)));
}

ST_AVX2 inline float st_hmax(__m256 v) {
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_max_ss(s, _mm_shuffle_ps(s, s, 1)));
}

ST_AVX2 inline double st_hmin(__m256d v) {
    __m128d s = _mm_min_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_min_sd(s, _mm_unpackhi_pd(s, s)));
}

ST_AVX2 inline double st_hmax(__m256d v) {
    __m128d s = _mm_max_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_max_sd(s, _mm_unpackhi_pd(s, s)));
}

} // namespace st_internal

#endif
