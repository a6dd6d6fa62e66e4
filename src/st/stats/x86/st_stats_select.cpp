// The one choice of the statistics' kernels: what this processor and its
// system support, found once, and the table of kernels that follows from it.
#include "st/stats/st_stats_internal.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace st_internal {

bool st_stats_vector_ok() {
#if defined(__x86_64__)
    // clang 14's __builtin_cpu_supports does not know F16C: its CPUID bit
    // (leaf 1, ECX bit 29) is read here; AVX2's check includes the system's
    // saving of the vector registers, which F16C needs as well.
    static const bool ok = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        const bool f16c = __get_cpuid(1, &a, &b, &c, &d) != 0 && ((c >> 29) & 1) != 0;
        return f16c && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return ok;
#else
    return false;
#endif
}

bool st_stats_avx512_ok() {
#if defined(__x86_64__)
    // __builtin_cpu_supports checks that the system saves the vector
    // registers (the AVX-512 state among them) as well as the CPUID bits.
    static const bool ok = st_stats_vector_ok() && __builtin_cpu_supports("avx512f") &&
                           __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("avx512dq") &&
                           __builtin_cpu_supports("avx512vl");
    return ok;
#else
    return false;
#endif
}

const st_stats_kernels &st_stats_kernels_here() {
    static const st_stats_kernels chosen = [] {
        st_stats_kernels k;
#if defined(__x86_64__)
        if (st_stats_vector_ok()) {
            k.floats = st_stats_avx512_ok() ? st_stats_floats_avx512 : st_stats_floats_avx2;
            k.doubles = st_stats_block_avx2;
        }
#endif
        return k;
    }();
    return chosen;
}

} // namespace st_internal
