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
        } else {
            // n fits: both counts are elements of tensors below 2^63 bytes.
            const double na = static_cast<double>(a.n), nb = static_cast<double>(b.n);
            const double n = na + nb, delta = b.mean - a.mean;
            a.mean += delta * (nb / n);
            a.m2 += b.m2 + delta * delta * (na * nb / n);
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
    s.mean = acc.mean;
    // m2 >= 0 in exact arithmetic; rounding cannot make it negative either
    // (every term added is a square or a product of non-negative numbers).
    s.std = std::sqrt(acc.m2 / static_cast<double>(acc.n));
    if (s.kind == ST_STATS_FLOAT) {
        s.min = acc.min;
        s.max = acc.max;
    } else if (s.kind == ST_STATS_SIGNED) {
        s.imin = acc.imin;
        s.imax = acc.imax;
    } else {
        s.umin = acc.umin;
        s.umax = acc.umax;
    }
    return s;
}

} // namespace st_internal
