// Value statistics: every element of every tensor looked at, through the
// bulk loader's pool, at the speed the bytes can be read.
//
//   std::vector<st_stats> s = st_stats_model(model); // table order
//   if (s[i].nan > 0 || s[i].pos_inf > 0) ...        // a broken tensor
//
// How: the scan of st_load_scan (same threads, O_DIRECT and progress;
// memory one piece per thread, and a piece of ST_STATS_PIECE bytes when the
// options leave it at 0) hands each piece's bytes to the
// statistics, which are taken over the piece in the reading thread and
// merged per tensor in byte order (Chan's formulas for mean and variance).
// The pieces of a tensor do not depend on the number of threads, and
// neither does the order they are merged in, so that any number of threads
// gives the very same figures. An element that a piece boundary cuts in two
// (a tensor whose file offset is no multiple of its element size) is put
// back together from both pieces.
//
// What is counted, per dtype:
//   F64, F32, F16, BF16, F8_E5M2 (IEEE-like, with infinities), F8_E4M3 (no
//   infinities; S.1111.111 is NaN): NaN, +Inf and -Inf counts, and min, max,
//   mean and population standard deviation (ddof 0) over the finite values;
//   zeros are the elements equal to +0 or -0. Denormals are values like any.
//   I8, I16, I32, I64, U8, U16, U32, U64: exact min and max, mean, standard
//   deviation and zeros over every element.
//   Every other dtype (BOOL, F8_E8M0, C64, the sub-byte F4 and F6 types,
//   texts the format does not know): the element count only.
// Blocks are summed in float64 (distances from a value of the block, so
// that values far from zero lose no digits), and merged in long double,
// whose range holds the moments of any F64 tensor: figures that fit a
// double come out finite and right even when their sums would not fit one.
// Exact to about 1e-12 relative on ordinary data, far inside 1e-9 on a
// million values.
//
// Elements are the first numel of the tensor whose bytes are all there:
// when a header's byte span is shorter than numel elements, the figures
// cover those that fit, and bytes past numel elements are not looked at.
//
// Failures are those of st_load_scan, in its words; and those of the calls'
// own arguments, found before anything is read.
#pragma once

#include "st_reader/st_load.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#pragma GCC visibility push(default)

// Bytes of one piece of a statistics scan (st_reader/st_stats.h) unless the
// options ask for another size: small enough that a piece stays in a
// core's second-level cache from its read to its figures (which then read
// it at the cache's speed, not the memory's), large enough that one
// request per piece costs nothing beside the copy.
inline constexpr std::int64_t ST_STATS_PIECE = 1 << 20;

// Which figures a result holds.
enum st_stats_kind : int {
    ST_STATS_COUNT = 0, // the element count only (a dtype whose values are not looked at)
    ST_STATS_FLOAT,     // floating point: min, max in `min`/`max`
    ST_STATS_SIGNED,    // I8..I64: min, max in `imin`/`imax`
    ST_STATS_UNSIGNED,  // U8..U64: min, max in `umin`/`umax`
};

struct st_stats {
    st_stats_kind kind = ST_STATS_COUNT;
    std::int64_t count = 0;           // elements (numel)
    std::int64_t values = 0;          // elements min, max, mean and std are taken over:
                                      // the finite ones of a float dtype, all of an integer one
    double min = 0, max = 0;          // ST_STATS_FLOAT, when values > 0
    std::int64_t imin = 0, imax = 0;  // ST_STATS_SIGNED, when values > 0
    std::uint64_t umin = 0, umax = 0; // ST_STATS_UNSIGNED, when values > 0
    double mean = 0, std = 0;         // when values > 0
    std::int64_t nan = 0, pos_inf = 0, neg_inf = 0; // ST_STATS_FLOAT
    std::int64_t zeros = 0;                         // elements equal to zero (+0 and -0)
};

// What a dtype text gets: "F32" is ST_STATS_FLOAT, "U8" ST_STATS_UNSIGNED,
// "BOOL" (or any text that is none of the above) ST_STATS_COUNT.
st_stats_kind st_stats_kind_of(std::string_view dtype);

// One tensor of a file opened by the caller: its bytes, their dtype text as
// the header gives it, and its element count (numel >= 0).
struct st_stats_range {
    st_file_range range;
    std::string_view dtype;
    std::int64_t numel = 0;
};

// Statistics of every range into out[i] (out.size() == ranges.size()):
// ranges are read as st_load_scan_ranges reads them, with its messages.
void st_stats_ranges(std::span<const st_stats_range> ranges, std::span<st_stats> out,
                     const st_load_opts &opts = {});

// Statistics of every tensor of an opened model, in table order, each by
// its exact dtype (st_tensor::format_dtype).
std::vector<st_stats> st_stats_model(const st_model &model, const st_load_opts &opts = {});

#pragma GCC visibility pop
