// The portable block kernel: one pass for the counts, the extremes and the
// sum, a second one for the squared distances from the block's mean.
#include "st/stats/st_stats_internal.h"

#include <cmath>

namespace st_internal {

namespace {

template <class T> void st_stats_block_of(const T *x, int n, st_stats_acc &acc) {
    st_stats_acc b;
    double sum = 0;
    for (int i = 0; i < n; i++) {
        const T v = x[i];
        if (std::isnan(v)) {
            b.nan++;
        } else if (std::isinf(v)) {
            (v > 0 ? b.pos_inf : b.neg_inf)++;
        } else {
            b.n++;
            sum += static_cast<double>(v);
            if (v < b.min) b.min = static_cast<double>(v);
            if (v > b.max) b.max = static_cast<double>(v);
            b.zeros += v == 0;
        }
    }
    if (b.n > 0) {
        b.mean = sum / static_cast<double>(b.n);
        double m2 = 0;
        for (int i = 0; i < n; i++) {
            if (!std::isfinite(x[i])) continue;
            const double d = static_cast<double>(x[i]) - b.mean;
            m2 += d * d;
        }
        b.m2 = m2;
    }
    st_stats_merge(acc, b);
}

} // namespace

void st_stats_block(const float *x, int n, st_stats_acc &acc) {
    st_stats_block_of(x, n, acc);
}

void st_stats_block(const double *x, int n, st_stats_acc &acc) {
    st_stats_block_of(x, n, acc);
}

} // namespace st_internal
