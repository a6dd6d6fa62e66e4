// The portable block kernel: one pass for the counts, the extremes and the
// sum, a second one for the squared distances from the block's mean.
#include "st/stats/st_stats_internal.h"

#include <cmath>
#include <type_traits>

namespace st_internal {

namespace {

// Sums of floats are float64: 2048 of them, each below 2^128, squared or
// not, stay far inside a double's range. Doubles (F64, and the integers
// decoded to doubles) are summed in long double, where neither the sum of
// 2048 values near DBL_MAX nor the square of a distance between two of them
// can overflow.
template <class T> using st_stats_sum_t = std::conditional_t<sizeof(T) == 4, double, long double>;

template <class T> void st_stats_block_of(const T *x, int n, st_stats_acc &acc) {
    using sum_t = st_stats_sum_t<T>;
    st_stats_acc b;
    sum_t sum = 0;
    for (int i = 0; i < n; i++) {
        const T v = x[i];
        if (std::isnan(v)) {
            b.nan++;
        } else if (std::isinf(v)) {
            (v > 0 ? b.pos_inf : b.neg_inf)++;
        } else {
            b.n++;
            sum += static_cast<sum_t>(v);
            if (v < b.min) b.min = static_cast<double>(v);
            if (v > b.max) b.max = static_cast<double>(v);
            b.zeros += v == 0;
        }
    }
    if (b.n > 0) {
        const sum_t mean = sum / static_cast<sum_t>(b.n);
        b.mean = mean;
        b.sum = sum;
        sum_t m2 = 0;
        for (int i = 0; i < n; i++) {
            if (!std::isfinite(x[i])) continue;
            const sum_t d = static_cast<sum_t>(x[i]) - mean;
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
