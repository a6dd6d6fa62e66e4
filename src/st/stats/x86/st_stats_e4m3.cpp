// F8_E4M3 on AVX2, in integers. A byte s.eeee.mmm holds x = X / 2^9 for
// the integer X = +-S * 2^h: S = 8 + m and h = e - 1 for e > 0, S = m and
// h = 0 for a denormal (e = 0). Table lookups on e give 2^h and the factors
// of S^2 * 4^h in pieces that fit a byte, and byte products summed in
// pairs (maddubs) give the block's sums of X and of X^2 exactly in 32-bit
// lanes: the mean and m2 of a block follow from exact integers, with no
// cancellation, at a few integer operations per 32 elements.
#include "st/stats/x86/st_stats_avx2.h"
#include "st/stats/st_stats_internal.h"

#if defined(__x86_64__)

#include <algorithm>

namespace st_internal {

namespace {

// The tables, by e (or by S for the squares), as bytes.
struct st_e4m3_tables {
    std::int8_t lead[16], pow_lo[16], pow_hi[16], square[16], factor[4][16];
    constexpr st_e4m3_tables() : lead(), pow_lo(), pow_hi(), square(), factor() {
        for (int e = 0; e < 16; e++) {
            const int h = e > 0 ? e - 1 : 0;
            lead[e] = static_cast<std::int8_t>(e > 0 ? 8 : 0);
            // X = S * pow_lo + 2^8 * S * pow_hi: one of the two is 0, and
            // each is at most 2^7 (h <= 14), so S * pow fits 16 bits.
            pow_lo[e] = static_cast<std::int8_t>(h <= 7 ? 1 << h : 0);
            pow_hi[e] = static_cast<std::int8_t>(h >= 8 ? 1 << (h - 8) : 0);
            // X^2 = S^2 * 4^h = S^2 * factor[h / 4] * 2^(8 (h / 4)), with a
            // factor of at most 4^3: S^2 * factor <= 14400, and two of them
            // fit a signed 16-bit lane.
            for (int g = 0; g < 4; g++)
                factor[g][e] = static_cast<std::int8_t>(h / 4 == g ? 1 << (2 * (h % 4)) : 0);
        }
        for (int s = 0; s < 16; s++) square[s] = static_cast<std::int8_t>(s * s); // as unsigned
    }
};
constexpr st_e4m3_tables st_e4m3_t;

ST_AVX2 __m256i st_table(const std::int8_t (&t)[16]) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(t)));
}

// The integer X of a byte (for the NaN-lane correction).
std::int64_t st_e4m3_x(unsigned char b) {
    const int e = (b >> 3) & 15, m = b & 7;
    const std::int64_t x = e > 0 ? static_cast<std::int64_t>(8 + m) << (e - 1) : m;
    return (b & 0x80) != 0 ? -x : x;
}

// The byte of an integer-sortable key (below), and back: positive bytes are
// their own keys, negative ones have their magnitude bits flipped, so that
// signed byte order is the values' order (-0 just below +0).
unsigned char st_e4m3_byte(std::int8_t key) {
    return static_cast<unsigned char>(key < 0 ? key ^ 0x7f : key);
}

ST_AVX2 std::int8_t st_hmin_epi8(__m256i v) {
    alignas(32) std::int8_t b[32];
    _mm256_store_si256(reinterpret_cast<__m256i *>(b), v);
    return *std::min_element(b, b + 32);
}

ST_AVX2 std::int8_t st_hmax_epi8(__m256i v) {
    alignas(32) std::int8_t b[32];
    _mm256_store_si256(reinterpret_cast<__m256i *>(b), v);
    return *std::max_element(b, b + 32);
}

// One block's whole vectors (whole <= ST_STATS_BLOCK, a multiple of 32),
// of which `fill` is a finite byte: NaN lanes take its place, and its
// share is taken off the sums after. Lane bounds: a byte counter takes one
// per vector (64 of them); a 32-bit sum lane takes four elements per
// vector, 256 in all, each below 2^22 once weighted (X below 2^18, the
// square pieces below 2^14 times 2^8), so below 2^30.
ST_AVX2 void st_e4m3_block(const unsigned char *p, int whole, unsigned char fill,
                           st_stats_acc &b) {
    const st_e4m3_tables &t = st_e4m3_t;
    const __m256i lead = st_table(t.lead), pow_lo = st_table(t.pow_lo),
                  pow_hi = st_table(t.pow_hi), square = st_table(t.square);
    const __m256i f0 = st_table(t.factor[0]), f1 = st_table(t.factor[1]),
                  f2 = st_table(t.factor[2]), f3 = st_table(t.factor[3]);
    const __m256i zero = _mm256_setzero_si256(), mag_bits = _mm256_set1_epi8(0x7f);
    const __m256i one = _mm256_set1_epi16(1), shl8 = _mm256_set1_epi16(256);
    const __m256i fills = _mm256_set1_epi8(static_cast<char>(fill));
    __m256i nans = zero, zeros = zero, sx = zero, qa = zero, qb = zero;
    __m256i lo = _mm256_set1_epi8(127), hi = _mm256_set1_epi8(-128);
    for (int i = 0; i < whole; i += 32) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
        const __m256i mag = _mm256_and_si256(w, mag_bits);
        const __m256i nan = _mm256_cmpeq_epi8(mag, mag_bits); // S.1111.111
        nans = _mm256_sub_epi8(nans, nan);
        zeros = _mm256_sub_epi8(zeros, _mm256_cmpeq_epi8(mag, zero));
        const __m256i v = _mm256_blendv_epi8(w, fills, nan);
        const __m256i e = _mm256_and_si256(_mm256_srli_epi16(v, 3), _mm256_set1_epi8(15));
        const __m256i s = _mm256_or_si256(_mm256_and_si256(v, _mm256_set1_epi8(7)),
                                          _mm256_shuffle_epi8(lead, e));
        const __m256i signed_s = _mm256_sign_epi8(s, v);
        const __m256i xl = _mm256_maddubs_epi16(_mm256_shuffle_epi8(pow_lo, e), signed_s);
        const __m256i xh = _mm256_maddubs_epi16(_mm256_shuffle_epi8(pow_hi, e), signed_s);
        sx = _mm256_add_epi32(sx, _mm256_add_epi32(_mm256_madd_epi16(xl, one),
                                                   _mm256_madd_epi16(xh, shl8)));
        const __m256i s2 = _mm256_shuffle_epi8(square, s);
        const __m256i q0 = _mm256_maddubs_epi16(s2, _mm256_shuffle_epi8(f0, e));
        const __m256i q1 = _mm256_maddubs_epi16(s2, _mm256_shuffle_epi8(f1, e));
        const __m256i q2 = _mm256_maddubs_epi16(s2, _mm256_shuffle_epi8(f2, e));
        const __m256i q3 = _mm256_maddubs_epi16(s2, _mm256_shuffle_epi8(f3, e));
        qa = _mm256_add_epi32(qa, _mm256_add_epi32(_mm256_madd_epi16(q0, one),
                                                   _mm256_madd_epi16(q1, shl8)));
        qb = _mm256_add_epi32(qb, _mm256_add_epi32(_mm256_madd_epi16(q2, one),
                                                   _mm256_madd_epi16(q3, shl8)));
        const __m256i key =
            _mm256_xor_si256(v, _mm256_and_si256(_mm256_cmpgt_epi8(zero, v), mag_bits));
        lo = _mm256_min_epi8(lo, key);
        hi = _mm256_max_epi8(hi, key);
    }
    b.nan = st_hsum_epu8(nans);
    b.zeros = st_hsum_epu8(zeros);
    b.n = whole - b.nan;
    // Exact: |X| < 2^18 over at most 2048 elements, X^2 < 2^36.
    const std::int64_t xf = st_e4m3_x(fill);
    const std::int64_t sum_x = st_hsum_epi32(sx) - b.nan * xf;
    const std::int64_t sum_xx =
        st_hsum_epi32(qa) + (st_hsum_epi32(qb) << 16) - b.nan * xf * xf;
    // n * sum_xx - sum_x^2 = n * m2 * 2^18, below 2^58: exact in 64 bits.
    const std::int64_t spread = b.n * sum_xx - sum_x * sum_x;
    const long double n = static_cast<long double>(b.n);
    b.mean = static_cast<long double>(sum_x) / n / 512;
    b.sum = static_cast<long double>(sum_x) / 512; // exact
    b.m2 = static_cast<long double>(spread) / n / 262144;
    b.min = st_stats_e4m3_value(st_e4m3_byte(st_hmin_epi8(lo)));
    b.max = st_stats_e4m3_value(st_e4m3_byte(st_hmax_epi8(hi)));
}

// The first finite byte among a block's whole vectors; false when every
// one is NaN.
ST_AVX2 bool st_e4m3_first_finite(const unsigned char *p, int whole, unsigned char &fill) {
    const __m256i mag_bits = _mm256_set1_epi8(0x7f);
    for (int i = 0; i < whole; i += 32) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
        const unsigned nan = static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(w, mag_bits), mag_bits)));
        if (nan == 0xffffffffu) continue;
        fill = p[i + __builtin_ctz(~nan)];
        return true;
    }
    return false;
}

} // namespace

ST_AVX2 void st_stats_e4m3_avx2(const unsigned char *bytes, std::int64_t n, st_stats_acc &acc) {
    alignas(32) float tail[32];
    for (std::int64_t at = 0; at < n; at += ST_STATS_BLOCK) {
        const int k = static_cast<int>(std::min<std::int64_t>(ST_STATS_BLOCK, n - at));
        const int whole = k / 32 * 32;
        const unsigned char *p = bytes + at;
        st_stats_acc b;
        unsigned char fill = 0;
        if (st_e4m3_first_finite(p, whole, fill))
            st_e4m3_block(p, whole, fill, b);
        else
            b.nan = whole;
        st_stats_merge(acc, b);
        if (whole < k) {
            st_stats_decode(st_stats_code::e4m3, p + whole, k - whole, tail);
            st_stats_block(tail, k - whole, acc);
        }
    }
}

} // namespace st_internal

#endif
