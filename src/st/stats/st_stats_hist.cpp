// The one-byte float dtypes by their histogram: a byte holds one of 256
// values, so a run's counts of each byte give every figure, exactly in the
// counts and the extremes, and in long double from 256 products for the
// moments, with no cancellation (the distances are taken from the run's own
// mean). Counting a byte is a load and an increment, less than decoding it
// and summing it and its square in float64.
#include "st/stats/st_stats_internal.h"

#include <cmath>
#include <cstring>

namespace st_internal {

namespace {

// The 256 values of a one-byte dtype, by the portable decoder.
struct st_byte_values {
    float v[256];
    explicit st_byte_values(st_stats_code code) {
        unsigned char bytes[256];
        for (int i = 0; i < 256; i++) bytes[i] = static_cast<unsigned char>(i);
        st_stats_decode(code, bytes, 256, v);
    }
};

const float *st_byte_table(st_stats_code code) {
    static const st_byte_values e4m3(st_stats_code::e4m3), e5m2(st_stats_code::e5m2);
    return code == st_stats_code::e4m3 ? e4m3.v : e5m2.v;
}

// Four tables, taken in turn, so that a run of equal bytes does not wait
// on the increment of the one before it in the same counter; 32 equal
// bytes (a tensor of NaN, or of zeros) are counted at once.
struct st_byte_counts {
    std::uint64_t t[4][256] = {};
    void add8(std::uint64_t w) {
        t[0][w & 255]++;
        t[1][(w >> 8) & 255]++;
        t[2][(w >> 16) & 255]++;
        t[3][(w >> 24) & 255]++;
        t[0][(w >> 32) & 255]++;
        t[1][(w >> 40) & 255]++;
        t[2][(w >> 48) & 255]++;
        t[3][w >> 56]++;
    }
    void add(const unsigned char *p, std::int64_t n) {
        std::int64_t i = 0;
        for (; i + 32 <= n; i += 32) {
            std::uint64_t w[4];
            std::memcpy(w, p + i, sizeof w);
            const std::uint64_t same = (w[0] & 255) * 0x0101010101010101u;
            if (((w[0] ^ same) | (w[1] ^ same) | (w[2] ^ same) | (w[3] ^ same)) == 0) {
                t[0][w[0] & 255] += 32;
                continue;
            }
            for (std::uint64_t x : w) add8(x);
        }
        for (; i < n; i++) t[0][p[i]]++;
    }
    std::uint64_t of(int b) const { return t[0][b] + t[1][b] + t[2][b] + t[3][b]; }
};

} // namespace

void st_stats_bytes_hist(st_stats_code code, const unsigned char *bytes, std::int64_t n,
                         st_stats_acc &acc) {
    st_byte_counts counts;
    counts.add(bytes, n);
    const float *value = st_byte_table(code);
    st_stats_acc b;
    // Counts are below 2^63 and values below 2^16 with four significant
    // bits, so each product, and their sum, is exact in long double's 64.
    long double sum = 0;
    for (int v = 0; v < 256; v++) {
        const std::uint64_t c = counts.of(v);
        if (c == 0) continue;
        const float x = value[v];
        const auto k = static_cast<std::int64_t>(c);
        if (std::isnan(x)) {
            b.nan += k;
        } else if (std::isinf(x)) {
            (x > 0 ? b.pos_inf : b.neg_inf) += k;
        } else {
            b.n += k;
            b.zeros += x == 0 ? k : 0;
            b.min = std::fmin(b.min, x);
            b.max = std::fmax(b.max, x);
            sum += static_cast<long double>(c) * x;
        }
    }
    if (b.n > 0) {
        b.mean = sum / static_cast<long double>(b.n);
        long double m2 = 0;
        for (int v = 0; v < 256; v++) {
            const std::uint64_t c = counts.of(v);
            if (c == 0 || !std::isfinite(value[v])) continue;
            const long double d = value[v] - b.mean;
            m2 += static_cast<long double>(c) * d * d;
        }
        b.m2 = m2;
    }
    st_stats_merge(acc, b);
}

} // namespace st_internal
