// Merging the figures of two runs of elements, and what a result shows.
#include "st/stats/st_stats_internal.h"

#include <algorithm>
#include <cmath>

namespace st_internal {

void st_stats_merge(st_stats_acc &a, const st_stats_acc &b) {
    if (b.n > 0) {
        if (a.n == 0) {
            a.mean = b.mean;
            a.m2 = b.m2;
            a.sum = b.sum;
            a.sum_c = b.sum_c;
        } else {
            // n fits: both counts are elements of tensors below 2^63 bytes.
            // In long double, delta (up to 2 * DBL_MAX) and its square
            // cannot overflow.
            const long double na = static_cast<long double>(a.n),
                              nb = static_cast<long double>(b.n);
            const long double n = na + nb, delta = b.mean - a.mean;
            a.mean += delta * (nb / n);
            a.m2 += b.m2 + delta * delta * (na * nb / n);
            // Two-sum: s + e is exactly a.sum + b.sum (no overflow: |sums|
            // stay below n * DBL_MAX, far inside a long double's range).
            const long double s = a.sum + b.sum, bv = s - a.sum;
            const long double e = (a.sum - (s - bv)) + (b.sum - bv);
            a.sum = s;
            a.sum_c += e + b.sum_c;
        }
        a.n += b.n;
    }
    a.min = std::min(a.min, b.min);
    a.max = std::max(a.max, b.max);
    a.imin = std::min(a.imin, b.imin);
    a.imax = std::max(a.imax, b.imax);
    a.umin = std::min(a.umin, b.umin);
    a.umax = std::max(a.umax, b.umax);
    a.nan += b.nan;
    a.pos_inf += b.pos_inf;
    a.neg_inf += b.neg_inf;
    a.zeros += b.zeros;
}

st_stats st_stats_result(st_stats_code code, std::int64_t count, const st_stats_acc &acc) {
    st_stats s;
    s.kind = st_stats_code_kind(code);
    s.count = count;
    if (s.kind == ST_STATS_COUNT) return s;
    s.values = acc.n;
    s.nan = acc.nan;
    s.pos_inf = acc.pos_inf;
    s.neg_inf = acc.neg_inf;
    s.zeros = acc.zeros;
    if (acc.n == 0) return s;
    // m2 >= 0: every block's is clamped at 0, and a merge adds squares and
    // products of non-negative numbers.
    long double mean = (acc.sum + acc.sum_c) / static_cast<long double>(acc.n),
                std = std::sqrt(acc.m2 / static_cast<long double>(acc.n));
    if (s.kind == ST_STATS_FLOAT) {
        // The mean lies in [min, max] and the standard deviation is at most
        // (max - min) / 2, so both are finite doubles; rounding in the last
        // bits of the long double must not carry them past that (4096 x
        // DBL_MAX then 4096 x -DBL_MAX: std DBL_MAX, not inf).
        const long double lo = acc.min, hi = acc.max;
        mean = std::clamp(mean, lo, hi);
        std = std::min(std, (hi - lo) / 2);
        s.min = acc.min;
        s.max = acc.max;
    } else if (s.kind == ST_STATS_SIGNED) {
        s.imin = acc.imin;
        s.imax = acc.imax;
    } else {
        s.umin = acc.umin;
        s.umax = acc.umax;
    }
    s.mean = static_cast<double>(mean);
    s.std = static_cast<double>(std);
    return s;
}

} // namespace st_internal
