// Tensors of known values for the statistics tests: values chosen as
// doubles, encoded into each dtype here (by field arithmetic, the reverse of
// what the reader does), and the figures the reader must give computed from
// the doubles in long double.
#pragma once

#include "st_reader/st_stats.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace stats_test {

inline const double nan_v = std::numeric_limits<double>::quiet_NaN();
inline const double inf_v = std::numeric_limits<double>::infinity();

// A binary float of ebits exponent bits (bias 2^(ebits-1) - 1) and mbits
// mantissa bits, for a value it holds exactly. NaN is all ones (E4M3's
// S.1111.111, a NaN of the IEEE-like types too); infinity is asked only of
// the IEEE-like types.
inline std::uint32_t encode_small(double v, int ebits, int mbits) {
    const int bias = (1 << (ebits - 1)) - 1;
    const std::uint32_t sign = std::signbit(v) ? 1u << (ebits + mbits) : 0;
    const std::uint32_t top = (1u << ebits) - 1;
    if (std::isnan(v)) return (top << mbits) | ((1u << mbits) - 1);
    if (std::isinf(v)) return sign | (top << mbits);
    const double a = std::fabs(v);
    if (a == 0) return sign;
    int e = 0;
    std::frexp(a, &e); // a = f * 2^e, f in [0.5, 1): the leading bit is 2^(e-1)
    int field = e - 1 + bias;
    if (field <= 0) { // denormal: a = m * 2^(1 - bias - mbits)
        const double m = std::ldexp(a, bias - 1 + mbits);
        return sign | static_cast<std::uint32_t>(m);
    }
    const double m = std::ldexp(a, -(e - 1)) - 1; // in [0, 1)
    return sign | (static_cast<std::uint32_t>(field) << mbits) |
           static_cast<std::uint32_t>(std::ldexp(m, mbits));
}

// The bytes of values as dtype (little-endian).
inline std::string encode(const std::string &dtype, const std::vector<double> &values) {
    std::string out;
    auto put = [&](const void *p, std::size_t n) { out.append(static_cast<const char *>(p), n); };
    for (double v : values) {
        if (dtype == "F64") {
            put(&v, 8);
        } else if (dtype == "F32") {
            const float f = static_cast<float>(v);
            put(&f, 4);
        } else if (dtype == "BF16") {
            const float f = static_cast<float>(v);
            std::uint32_t w;
            std::memcpy(&w, &f, 4);
            const std::uint16_t h = static_cast<std::uint16_t>(w >> 16);
            put(&h, 2);
        } else if (dtype == "F16") {
            const std::uint16_t h = static_cast<std::uint16_t>(encode_small(v, 5, 10));
            put(&h, 2);
        } else if (dtype == "F8_E5M2" || dtype == "F8_E4M3") {
            const bool e5 = dtype == "F8_E5M2";
            const std::uint8_t b =
                static_cast<std::uint8_t>(encode_small(v, e5 ? 5 : 4, e5 ? 2 : 3));
            put(&b, 1);
        } else {
            const bool is_signed = dtype[0] == 'I';
            const int bytes = std::stoi(dtype.substr(1)) / 8;
            const std::int64_t s = static_cast<std::int64_t>(v);
            const std::uint64_t u =
                is_signed ? static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(v);
            put(&u, static_cast<std::size_t>(bytes)); // low bytes first
        }
    }
    return out;
}

// The figures of values computed the plain way: every value looked at, in
// long double, two passes.
struct expected {
    std::int64_t count = 0, values = 0, nan = 0, pos_inf = 0, neg_inf = 0, zeros = 0;
    double min = 0, max = 0;
    long double mean = 0, std = 0;
};
inline expected expect_of(const std::vector<double> &values) {
    expected e;
    e.count = static_cast<std::int64_t>(values.size());
    long double sum = 0;
    bool any = false;
    for (double v : values) {
        if (std::isnan(v)) {
            e.nan++;
            continue;
        }
        if (std::isinf(v)) {
            (v > 0 ? e.pos_inf : e.neg_inf)++;
            continue;
        }
        e.zeros += v == 0;
        e.min = any ? std::fmin(e.min, v) : v;
        e.max = any ? std::fmax(e.max, v) : v;
        any = true;
        e.values++;
        sum += v;
    }
    if (e.values == 0) return e;
    e.mean = sum / e.values;
    long double m2 = 0;
    for (double v : values)
        if (std::isfinite(v)) m2 += (v - e.mean) * (v - e.mean);
    e.std = std::sqrt(m2 / e.values);
    return e;
}

// got holds the figures of want: counts and extremes exactly, mean and std
// to 1e-9 of the data's scale (a mean near zero of values near one is not
// known to 1e-9 of itself).
inline void expect_figures(const st_stats &got, const expected &want, const std::string &what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.values, want.values);
    EXPECT_EQ(got.nan, want.nan);
    EXPECT_EQ(got.pos_inf, want.pos_inf);
    EXPECT_EQ(got.neg_inf, want.neg_inf);
    EXPECT_EQ(got.zeros, want.zeros);
    if (want.values == 0) return;
    if (got.kind == ST_STATS_FLOAT) {
        EXPECT_EQ(got.min, want.min);
        EXPECT_EQ(got.max, want.max);
    } else if (got.kind == ST_STATS_SIGNED) {
        EXPECT_EQ(got.imin, static_cast<std::int64_t>(want.min));
        EXPECT_EQ(got.imax, static_cast<std::int64_t>(want.max));
    } else {
        EXPECT_EQ(got.umin, static_cast<std::uint64_t>(want.min));
        EXPECT_EQ(got.umax, static_cast<std::uint64_t>(want.max));
    }
    const long double scale = std::max(std::fabs(want.mean), want.std);
    EXPECT_LE(std::fabs(got.mean - want.mean), 1e-9L * scale)
        << got.mean << " vs " << static_cast<double>(want.mean);
    EXPECT_LE(std::fabs(got.std - want.std), 1e-9L * scale)
        << got.std << " vs " << static_cast<double>(want.std);
}

// Values every float dtype holds exactly: m * 2^k with |m| < 4 (two
// significant bits) and k in [-6, 6], plus zeros of both signs.
inline std::vector<double> ordinary(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<double> v(n);
    for (double &x : v) {
        const int m = static_cast<int>(rng() % 7) - 3; // -3..3
        const int k = static_cast<int>(rng() % 13) - 6;
        x = std::ldexp(m, k);
    }
    return v;
}

} // namespace stats_test
