// What the AVX2 kernels share: their target attribute and the sums of a
// vector's integer lanes. Internal to the reader; x86-64 only.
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

} // namespace st_internal

#endif
