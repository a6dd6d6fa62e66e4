// The value statistics' parts: dtype codes, the running figures of a run of
// elements and their merge, the decoding and block kernels (portable and
// AVX2), and the per-tensor merge of a scan's pieces. Internal to the reader.
#pragma once

#include "st_reader/st_stats.h"

#include <cstdint>
#include <limits>

// m2 <= n * (2 * DBL_MAX)^2 < 2^63 * 2^2050: binary exponents past 2113.
static_assert(std::numeric_limits<long double>::max_exponent >= 4096,
              "the statistics' moments need a long double wider than a double");
#include <string_view>

#pragma GCC visibility push(default)
namespace st_internal {

// The dtypes whose values are looked at.
enum class st_stats_code : int {
    none, // count only
    f64,
    f32,
    f16,
    bf16,
    e4m3,
    e5m2,
    i8,
    i16,
    i32,
    i64,
    u8,
    u16,
    u32,
    u64,
};
st_stats_code st_stats_code_of(std::string_view dtype);
// Bytes per element; 0 for none.
int st_stats_code_size(st_stats_code code);
st_stats_kind st_stats_code_kind(st_stats_code code);

// Figures of a run of elements. Moments are over the n finite values: their
// mean and m2, the sum of squared distances from it (variance = m2 / n).
// Both are long doubles: m2 of F64 values reaches n * (2 * DBL_MAX)^2, far
// past a double's range, and a merge's distance between two means reaches
// 2 * DBL_MAX; a long double's exponent range holds both with room to
// spare, and its wider mantissa keeps merges exact to the double published.
//
// The published mean is the values' sum over n, not the running mean: a
// running mean rounds at every merge by up to its own magnitude's last bit,
// so values that cancel (blocks of +DBL_MAX, then as many of -DBL_MAX)
// came out a few last bits of DBL_MAX (1e288) off a true mean of 0. The sum
// is kept as sum + sum_c, a long double and what its additions rounded off
// (compensated summation), so that merging many runs adds no error of its
// own beyond a long double's last bit of the result.
struct st_stats_acc {
    std::int64_t n = 0;
    long double mean = 0, m2 = 0;
    long double sum = 0, sum_c = 0; // of the n finite values
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    std::int64_t imin = INT64_MAX, imax = INT64_MIN; // signed integer dtypes
    std::uint64_t umin = UINT64_MAX, umax = 0;       // unsigned integer dtypes
    std::int64_t nan = 0, pos_inf = 0, neg_inf = 0, zeros = 0;
};
// Adds b's elements to a (Chan, Golub and LeVeque's pairwise update: exact
// in the order of the data, whatever the sizes of the two runs).
void st_stats_merge(st_stats_acc &a, const st_stats_acc &b);
// The published figures of acc for count elements of code.
st_stats st_stats_result(st_stats_code code, std::int64_t count, const st_stats_acc &acc);

// Elements decoded and taken per block: a block of floats or doubles stays
// in the first-level cache between its two passes (sum, then squared
// distances from the block's mean).
inline constexpr int ST_STATS_BLOCK = 2048;

// The kernels a run of elements goes through; a null one is the portable
// path's, block by block. One table per processor, chosen once, so that
// the choice of a path is made in one place (st_stats_select.cpp) and the
// runs of elements only follow it.
struct st_stats_kernels {
    // Every element of a run of F32, F16, BF16, F8_E4M3 or F8_E5M2, any n.
    void (*floats)(st_stats_code code, const unsigned char *bytes, std::int64_t n,
                   st_stats_acc &acc) = nullptr;
    // One block of doubles (F64, and the integers decoded to doubles).
    void (*doubles)(const double *x, int n, st_stats_acc &acc) = nullptr;
};
// Those of the processor this runs on: AVX-512 passes for the floats where
// it has them, AVX2 kernels where it has those, else none; chosen at the
// first call.
const st_stats_kernels &st_stats_kernels_here();

// Whether this processor runs the AVX2 path (AVX2, FMA and F16C).
bool st_stats_vector_ok();
// Whether it runs the AVX-512 passes as well (AVX-512 F, BW, DQ and VL,
// their registers saved by the system): then the vector path takes BF16,
// F16, F8_E5M2 and F32 through them.
bool st_stats_avx512_ok();
// Figures of n elements of code at bytes (no alignment needed) merged into
// acc, through st_stats_kernels_here() when vector is set, else the
// portable path. Both give the same counts and extremes; sums may
// differ in their last bits.
void st_stats_elements(st_stats_code code, const unsigned char *bytes, std::int64_t n,
                       st_stats_acc &acc, bool vector);

// --- the two paths, one block (n <= ST_STATS_BLOCK) at a time
// Portable decoding: BF16 by a shift, F16 through a 65536-entry table, F8
// through 256-entry ones.
void st_stats_decode(st_stats_code code, const unsigned char *bytes, int n, float *out);
float st_stats_f16_value(std::uint16_t bits);
float st_stats_e4m3_value(std::uint8_t bits);
float st_stats_e5m2_value(std::uint8_t bits);
void st_stats_block(const float *x, int n, st_stats_acc &acc);
void st_stats_block(const double *x, int n, st_stats_acc &acc);
#if defined(__x86_64__)
// F32, F16, BF16 and F8_E5M2 straight from their bytes, block by block,
// and F8_E4M3 by st_stats_e4m3_avx2; any n.
void st_stats_floats_avx2(st_stats_code code, const unsigned char *bytes, std::int64_t n,
                          st_stats_acc &acc);
// The same through the AVX-512 passes where st_stats_avx512_ok() (F8_E4M3
// as st_stats_floats_avx2 takes it).
void st_stats_floats_avx512(st_stats_code code, const unsigned char *bytes, std::int64_t n,
                            st_stats_acc &acc);
// F8_E4M3 block by block in integers, any n.
void st_stats_e4m3_avx2(const unsigned char *bytes, std::int64_t n, st_stats_acc &acc);
void st_stats_block_avx2(const double *x, int n, st_stats_acc &acc);
#endif

} // namespace st_internal
#pragma GCC visibility pop
