// The statistics of a run of elements, for every dtype whose values are
// looked at, through both paths (AVX2 and portable), against the figures of
// the same values computed in long double here.
#include "st/stats/st_stats_internal.h"
#include "stats_values.h"

#include <gtest/gtest.h>

using namespace st_internal;

using namespace stats_test;

namespace {

const std::vector<std::string> float_dtypes = {"F64", "F32", "F16", "BF16", "F8_E4M3", "F8_E5M2"};
const std::vector<std::string> ieee_dtypes = {"F64", "F32", "F16", "BF16", "F8_E5M2"};
const std::vector<std::string> narrow_dtypes = {"F32", "F16", "BF16", "F8_E4M3", "F8_E5M2"};
const std::vector<std::string> int_dtypes = {"I8", "I16", "I32", "I64", "U8", "U16", "U32", "U64"};

// The smallest positive denormal of each float dtype.
double tiniest(const std::string &dtype) {
    if (dtype == "F64") return std::ldexp(1.0, -1074);
    if (dtype == "F32") return std::ldexp(1.0, -149);
    if (dtype == "BF16") return std::ldexp(1.0, -133);
    if (dtype == "F16") return std::ldexp(1.0, -24);
    if (dtype == "F8_E4M3") return std::ldexp(1.0, -9);
    return std::ldexp(1.0, -16); // F8_E5M2
}

// The largest finite value of each float dtype but F64 (whose squares
// would overflow a double).
double largest(const std::string &dtype) {
    if (dtype == "F32") return std::ldexp(16777215.0, 104); // (2 - 2^-23) 2^127
    if (dtype == "BF16") return std::ldexp(255.0, 120);     // (2 - 2^-7) 2^127
    if (dtype == "F16") return 65504;
    if (dtype == "F8_E4M3") return 448;
    return 57344; // F8_E5M2
}

// Both paths over the values encoded as dtype.
void check(const std::string &dtype, const std::vector<double> &values, const std::string &name) {
    const st_stats_code code = st_stats_code_of(dtype);
    ASSERT_NE(code, st_stats_code::none) << dtype;
    const std::string bytes = encode(dtype, values);
    ASSERT_EQ(bytes.size(), values.size() * static_cast<std::size_t>(st_stats_code_size(code)));
    for (bool vector : {false, true}) {
        st_stats_acc acc;
        st_stats_elements(code, reinterpret_cast<const unsigned char *>(bytes.data()),
                          static_cast<std::int64_t>(values.size()), acc, vector);
        const st_stats got = st_stats_result(code, static_cast<std::int64_t>(values.size()), acc);
        EXPECT_EQ(got.kind, st_stats_kind_of(dtype));
        expect_figures(got, expect_of(values),
                       dtype + " " + name + (vector ? " (AVX2 path)" : " (portable path)"));
    }
}

struct value_case {
    const char *name;
    const std::vector<std::string> *dtypes;
    std::vector<double> (*make)(const std::string &dtype);
};

// Every value is one the dtype holds; sizes cross blocks and leave tails
// that no vector fills.
const value_case float_cases[] = {
    {"normal values", &float_dtypes, [](const std::string &) { return ordinary(5003, 1); }},
    {"NaNs among them", &float_dtypes,
     [](const std::string &) {
         std::vector<double> v = ordinary(4099, 2);
         for (std::size_t i : {0u, 17u, 2048u, 4098u}) v[i] = nan_v;
         return v;
     }},
    {"infinities among them", &ieee_dtypes,
     [](const std::string &) {
         std::vector<double> v = ordinary(3001, 3);
         v[5] = inf_v;
         v[2999] = -inf_v;
         v[3000] = inf_v;
         v[1000] = nan_v;
         return v;
     }},
    {"denormals", &float_dtypes,
     [](const std::string &d) {
         std::vector<double> v;
         for (int m = 1; m <= 3; m++)
             for (int rep = 0; rep < 11; rep++) v.push_back((rep % 2 ? -m : m) * tiniest(d));
         v.push_back(1.5);
         return v;
     }},
    {"the largest finite values", &narrow_dtypes,
     [](const std::string &d) {
         // Both ends only, then everything in between as well.
         std::vector<double> v;
         for (int i = 0; i < 100; i++) v.push_back(i % 2 ? largest(d) : -largest(d));
         for (int i = 0; i < 100; i++)
             v.push_back(i % 3 == 0 ? largest(d) : i % 3 == 1 ? -largest(d) : 1.0);
         return v;
     }},
    {"+0 and -0", &float_dtypes,
     [](const std::string &) {
         std::vector<double> v = ordinary(100, 4);
         for (int i = 0; i < 40; i += 3) v[static_cast<std::size_t>(i)] = i % 2 ? -0.0 : 0.0;
         return v;
     }},
    {"all zeros", &float_dtypes,
     [](const std::string &) {
         std::vector<double> v(2500, 0.0);
         for (std::size_t i = 0; i < v.size(); i += 7) v[i] = -0.0;
         return v;
     }},
    {"blocks near and far from zero in turn", &float_dtypes,
     [](const std::string &d) {
         // Blocks of 2048: near, far, far, near, far, then a short near
         // tail. A far block's mean is hundreds of times its spread (1e6
         // against 0.29 where the dtype holds it), past what sums from zero
         // keep.
         const bool wide = d == "F32" || d == "F64";
         std::vector<double> v;
         for (int block : {0, 1, 1, 0, 1}) {
             const std::vector<double> near = ordinary(2048, 5 + static_cast<unsigned>(v.size()));
             for (int i = 0; i < 2048; i++)
                 v.push_back(block == 0 ? near[static_cast<std::size_t>(i)]
                             : wide     ? 1e6 + (i % 16) / 16.0
                             : i % 64   ? 448
                                        : 384);
         }
         for (double x : ordinary(100, 6)) v.push_back(x);
         return v;
     }},
    {"only NaNs", &float_dtypes, [](const std::string &) { return std::vector<double>(9, nan_v); }},
    {"one element", &float_dtypes, [](const std::string &) { return std::vector<double>{-2.5}; }},
    {"no elements", &float_dtypes, [](const std::string &) { return std::vector<double>{}; }},
};

TEST(StatsKernel, FloatDtypesAgreeWithTheValuesTheyHold) {
    for (const value_case &c : float_cases)
        for (const std::string &d : *c.dtypes) check(d, c.make(d), c.name);
}

TEST(StatsKernel, IntegerDtypesAgreeWithTheValuesTheyHold) {
    for (const std::string &d : int_dtypes) {
        const bool is_signed = d[0] == 'I';
        const int bits = std::stoi(d.substr(1));
        // Both ends of the dtype's range that a double holds exactly, zeros,
        // and values in between.
        const double top =
            bits == 64 ? std::ldexp(1.0, 53) : std::ldexp(1.0, is_signed ? bits - 1 : bits) - 1;
        const double bottom =
            is_signed ? (bits == 64 ? -std::ldexp(1.0, 53) : -std::ldexp(1.0, bits - 1)) : 0;
        std::mt19937 rng(static_cast<unsigned>(bits));
        std::vector<double> v;
        for (int i = 0; i < 3000; i++)
            v.push_back(std::floor(bottom + (top - bottom) * (rng() / 4294967296.0)));
        v[10] = top;
        v[2500] = bottom;
        v[11] = 0;
        v[12] = 0;
        check(d, v, "spread over the range");
        check(d, std::vector<double>(50, 0.0), "all zeros");
        check(d, std::vector<double>{is_signed ? -7.0 : 7.0}, "one element");
        check(d, std::vector<double>{}, "no elements");
    }
}

// I64 and U64 beyond 2^53, where a double would round: the extremes stay exact.
TEST(StatsKernel, SixtyFourBitExtremesAreExact) {
    const std::int64_t s[] = {INT64_MIN, INT64_MAX, 3, INT64_MAX - 1};
    const std::uint64_t u[] = {UINT64_MAX, 1, UINT64_MAX - 1, 9007199254740993ull};
    for (bool vector : {false, true}) {
        st_stats_acc a, b;
        st_stats_elements(st_stats_code::i64, reinterpret_cast<const unsigned char *>(s), 4, a,
                          vector);
        st_stats_elements(st_stats_code::u64, reinterpret_cast<const unsigned char *>(u), 4, b,
                          vector);
        const st_stats rs = st_stats_result(st_stats_code::i64, 4, a);
        const st_stats ru = st_stats_result(st_stats_code::u64, 4, b);
        EXPECT_EQ(rs.imin, INT64_MIN);
        EXPECT_EQ(rs.imax, INT64_MAX);
        EXPECT_EQ(ru.umin, 1u);
        EXPECT_EQ(ru.umax, UINT64_MAX);
        EXPECT_EQ(rs.zeros + ru.zeros, 0);
    }
}

// E4M3 has no infinities: its all-ones exponent holds numbers up to 448,
// and only S.1111.111 is NaN. E5M2's all-ones exponent is IEEE's.
TEST(StatsKernel, EightBitTopExponents) {
    struct row {
        st_stats_code code;
        unsigned char bytes[6];
        std::int64_t nan, pos_inf, neg_inf;
        double min, max;
    };
    const row rows[] = {
        // 0x78 = 256, 0x7e = 448, 0xfe = -448, 0x7f and 0xff NaN, 0x08 = 2^-6
        {st_stats_code::e4m3, {0x78, 0x7e, 0xfe, 0x7f, 0xff, 0x08}, 2, 0, 0, -448, 448},
        // 0x7c = +inf, 0xfc = -inf, 0x7d..0x7f NaN, 0x7b = 57344, 0x01 = 2^-16
        {st_stats_code::e5m2,
         {0x7c, 0xfc, 0x7d, 0x7f, 0x7b, 0x01},
         2,
         1,
         1,
         std::ldexp(1.0, -16),
         57344},
    };
    for (const row &r : rows)
        for (bool vector : {false, true}) {
            st_stats_acc acc;
            st_stats_elements(r.code, r.bytes, 6, acc, vector);
            const st_stats s = st_stats_result(r.code, 6, acc);
            EXPECT_EQ(s.nan, r.nan);
            EXPECT_EQ(s.pos_inf, r.pos_inf);
            EXPECT_EQ(s.neg_inf, r.neg_inf);
            EXPECT_EQ(s.min, r.min);
            EXPECT_EQ(s.max, r.max);
        }
}

// Every bit pattern of each narrow dtype, in a run of 64 elements that
// alternate it with +0 (spread enough for the vector path's one pass): the
// figures are those of the value it holds, which the encoder here gives
// back as the same pattern.
TEST(StatsKernel, EveryBitPatternOnBothPaths) {
    const struct {
        st_stats_code code;
        const char *dtype;
        int patterns;
    } types[] = {{st_stats_code::f16, "F16", 65536},
                 {st_stats_code::bf16, "BF16", 65536},
                 {st_stats_code::e4m3, "F8_E4M3", 256},
                 {st_stats_code::e5m2, "F8_E5M2", 256}};
    for (const auto &t : types) {
        const int size = st_stats_code_size(t.code);
        const std::uint32_t sign = size == 2 ? 0x8000u : 0x80u;
        for (int p = 0; p < t.patterns; p++) {
            std::vector<unsigned char> run(static_cast<std::size_t>(64 * size), 0);
            for (std::size_t e = 0; e < 64; e += 2) {
                run[e * static_cast<std::size_t>(size)] = static_cast<unsigned char>(p & 0xff);
                if (size == 2) run[e * 2 + 1] = static_cast<unsigned char>(p >> 8);
            }
            for (bool vector : {false, true}) {
                st_stats_acc acc;
                st_stats_elements(t.code, run.data(), 64, acc, vector);
                const st_stats s = st_stats_result(t.code, 64, acc);
                SCOPED_TRACE(std::string(t.dtype) + " pattern " + std::to_string(p) +
                             (vector ? " (AVX2)" : ""));
                if (s.nan + s.pos_inf + s.neg_inf > 0) {
                    ASSERT_EQ(s.nan + s.pos_inf + s.neg_inf, 32);
                    ASSERT_EQ(s.values, 32);
                    ASSERT_EQ(s.zeros, 32);
                    continue;
                }
                ASSERT_EQ(s.values, 64);
                const double v = s.min == 0 ? s.max : s.min;
                ASSERT_EQ(std::fmin(v, 0), s.min);
                ASSERT_EQ(std::fmax(v, 0), s.max);
                ASSERT_EQ(s.mean, v / 2);
                ASSERT_EQ(s.std, std::fabs(v) / 2);
                ASSERT_EQ(s.zeros, v == 0 ? 64 : 32);
                const std::string back = encode(t.dtype, {v});
                std::uint32_t bits = 0;
                std::memcpy(&bits, back.data(), back.size());
                if (v == 0)
                    ASSERT_EQ(bits & ~sign, 0u) << "-0 and +0 are one value to min and max";
                else
                    ASSERT_EQ(bits, static_cast<std::uint32_t>(p));
            }
        }
    }
}

// A million values far from zero with a small spread: mean and std exact
// to 1e-9 relative, on both paths.
TEST(StatsKernel, MillionValuesStayExactInFloat64) {
    std::mt19937 rng(7);
    std::vector<double> v(1000000);
    for (double &x : v) x = 1000.0 + std::ldexp(static_cast<double>(rng() % 4001) - 2000, -12);
    for (const char *d : {"F32", "F64"}) check(d, v, "a million values near 1000");
    std::vector<double> w(1000000);
    for (double &x : w)
        x = std::ldexp(static_cast<double>(rng() % 255) + 1, static_cast<int>(rng() % 20) - 10);
    for (const char *d : {"BF16", "F64"}) check(d, w, "a million values over six decades");
}

// F64 values whose sums or squared distances would overflow a double,
// though every figure fits one; on both paths, across blocks (and so
// through the merge), against long double figures.
TEST(StatsKernel, F64FiguresNearTheTopOfTheRangeStayFinite) {
    const double top = std::numeric_limits<double>::max();
    std::vector<double> spread, halves(3, top / 2), both;
    for (int i = 0; i < 700; i++) spread.insert(spread.end(), {1e200, -1e200, 3});
    both.assign(4096, top);
    both.insert(both.end(), 4096, -top);
    const struct {
        const char *name;
        std::vector<double> values;
        double mean, std; // the true figures, to 1e-9 relative
    } cases[] = {
        {"1e200, -1e200, 3", {1e200, -1e200, 3}, 1, 8.1649658092772603e199},
        {"1e200, -1e200, 3 700 times", spread, 1, 8.1649658092772603e199},
        {"three DBL_MAX / 2", halves, top / 2, 0},
        {"4096 DBL_MAX, then 4096 -DBL_MAX", both, 0, top},
    };
    for (const auto &c : cases) {
        check("F64", c.values, c.name);
        for (bool vector : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (vector ? " (AVX2 path)" : " (portable path)"));
            st_stats_acc acc;
            const auto n = static_cast<std::int64_t>(c.values.size());
            st_stats_elements(st_stats_code::f64,
                              reinterpret_cast<const unsigned char *>(c.values.data()), n, acc,
                              vector);
            const st_stats s = st_stats_result(st_stats_code::f64, n, acc);
            ASSERT_TRUE(std::isfinite(s.mean) && std::isfinite(s.std)) << s.mean << " " << s.std;
            EXPECT_LE(std::fabs(s.mean - c.mean), 1e-9 * std::max(std::fabs(c.mean), c.std));
            EXPECT_LE(std::fabs(s.std - c.std), 1e-9 * c.std);
        }
    }
}

// F64 figures where a double's sums fail both ways: values that cancel at
// the top of the range (the mean is 0 exactly, however many blocks are
// merged: a running mean was off by a few last bits of DBL_MAX, -4.87e288),
// and standard deviations whose squares lie below a double's range (they
// underflowed to 0, or lost digits as denormals). On both paths; the true
// figures are the values', in long double.
TEST(StatsKernel, F64FiguresAtBothEndsOfTheRangeAreExact) {
    const double top = std::numeric_limits<double>::max();
    auto opposite = [top](std::size_t n) {
        std::vector<double> v(n, top);
        v.insert(v.end(), n, -top);
        return v;
    };
    std::vector<double> ramp;
    for (int k = 0; k < 2048; k++) ramp.push_back(k * 1e-310);
    const struct {
        const char *name;
        std::vector<double> values;
    } cases[] = {
        {"2049 DBL_MAX, then 2049 -DBL_MAX", opposite(2049)},
        {"65536 DBL_MAX, then 65536 -DBL_MAX", opposite(65536)},
        {"1e-300, -1e-300", {1e-300, -1e-300}},
        {"1e-160, -1e-160", {1e-160, -1e-160}},
        {"1e-200 and 0, 4096 times", [] {
             std::vector<double> v;
             for (int i = 0; i < 4096; i++) v.insert(v.end(), {1e-200, 0});
             return v;
         }()},
        {"k 1e-310, k < 2048", ramp},
    };
    for (const auto &c : cases) {
        // Summed with what each addition rounds off (Neumaier), so that the
        // opposite values cancel exactly here too.
        long double sum = 0, lost = 0, m2 = 0;
        for (double v : c.values) {
            const long double t = sum + v;
            lost += std::fabs(sum) >= std::fabs(static_cast<long double>(v)) ? (sum - t) + v
                                                                              : (v - t) + sum;
            sum = t;
        }
        const long double n = static_cast<long double>(c.values.size()), mean = (sum + lost) / n;
        for (double v : c.values) m2 += (v - mean) * (v - mean);
        const double want_mean = static_cast<double>(mean);
        const double want_std = static_cast<double>(std::sqrt(m2 / n));
        for (bool vector : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (vector ? " (AVX2 path)" : " (portable path)"));
            st_stats_acc acc;
            const auto count = static_cast<std::int64_t>(c.values.size());
            st_stats_elements(st_stats_code::f64,
                              reinterpret_cast<const unsigned char *>(c.values.data()), count,
                              acc, vector);
            const st_stats s = st_stats_result(st_stats_code::f64, count, acc);
            if (want_mean == 0)
                EXPECT_EQ(s.mean, 0);
            else
                EXPECT_NEAR(s.mean, want_mean, 1e-12 * std::fabs(want_mean));
            EXPECT_NEAR(s.std, want_std, 1e-12 * want_std);
        }
    }
}

// Runs merged as the pieces of a tensor are: means at both ends of the
// range, and a merged m2 past a double's.
TEST(StatsKernel, MergeOfRunsAtOppositeEndsOfTheRange) {
    const double top = std::numeric_limits<double>::max();
    std::vector<double> up(5000, top), down(3000, -top);
    st_stats_acc a, b;
    st_stats_elements(st_stats_code::f64, reinterpret_cast<const unsigned char *>(up.data()), 5000,
                      a, true);
    st_stats_elements(st_stats_code::f64, reinterpret_cast<const unsigned char *>(down.data()),
                      3000, b, true);
    st_stats_merge(a, b);
    const st_stats s = st_stats_result(st_stats_code::f64, 8000, a);
    // mean = top (5000 - 3000) / 8000; std = 2 top sqrt(5000 * 3000) / 8000.
    EXPECT_DOUBLE_EQ(s.mean, top / 4);
    EXPECT_DOUBLE_EQ(s.std, top * (std::sqrt(15e6) / 4000));
    EXPECT_EQ(s.min, -top);
    EXPECT_EQ(s.max, top);
}

// Values far from zero with a small spread, in one block and in many:
// their distances from the block's own values are summed, not the values,
// so the spread is not lost to cancellation (the plain sum of squares of
// 1e6 + k/16 leaves about two of std's digits). Through the vector kernel
// itself, whose result is held to the portable one's precision.
TEST(StatsKernel, ValuesFarFromZeroThroughTheVectorKernel) {
    struct row {
        const char *name;
        std::vector<double> values;
    };
    std::vector<double> sixteenths(2048), spread(2048), many(100000);
    for (int k = 0; k < 2048; k++) {
        sixteenths[static_cast<std::size_t>(k)] = 1e6 + k / 16.0;
        spread[static_cast<std::size_t>(k)] = 1e6 + (k % 16) / 16.0;
    }
    for (std::size_t k = 0; k < many.size(); k++) many[k] = -3e7 + static_cast<double>(k % 7) * 2;
    const row rows[] = {{"1e6 + k/16", sixteenths}, {"1e6 + (k % 16)/16", spread},
                        {"-3e7 + 2 (k % 7), 100000 values", many}};
    for (const row &r : rows) {
        const expected e = expect_of(r.values);
        const std::string bytes = encode("F32", r.values);
        const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
        const auto n = static_cast<std::int64_t>(r.values.size());
        std::vector<std::pair<std::string, st_stats_acc>> runs(2);
        runs[0].first = "portable";
        st_stats_elements(st_stats_code::f32, p, n, runs[0].second, false);
#if defined(__x86_64__)
        if (st_stats_vector_ok()) {
            runs[1].first = "AVX2 kernel";
            st_stats_floats_avx2(st_stats_code::f32, p, n, runs[1].second);
        }
#endif
        for (const auto &[path, acc] : runs) {
            if (path.empty()) continue;
            SCOPED_TRACE(std::string(r.name) + " " + path);
            const st_stats s = st_stats_result(st_stats_code::f32, n, acc);
            EXPECT_LE(std::fabs(s.mean - e.mean), 1e-12L * std::fabs(e.mean));
            EXPECT_LE(std::fabs(s.std - e.std), 1e-9L * e.std) << s.std << " vs " << e.std;
        }
    }
    EXPECT_NEAR(static_cast<double>(expect_of(spread).std), 0.28811076, 1e-8);
}

// NaN and infinities where they are alone, first, scattered or in every
// lane of a block: counted by kind, the rest of the block's figures those
// of its finite values. A model of random bits has some in nearly every
// block, so these blocks stay on the vector kernel.
TEST(StatsKernel, NonFiniteValuesInEveryPlaceOfABlock) {
    const struct {
        const char *name;
        std::vector<double> (*make)();
    } layouts[] = {
        {"NaN first, far from zero after",
         [] {
             std::vector<double> v(2048, 1e6);
             for (std::size_t k = 0; k < v.size(); k++) v[k] += static_cast<double>(k % 16) / 16;
             v[0] = nan_v;
             return v;
         }},
        {"the first 64 not finite",
         [] {
             std::vector<double> v = ordinary(4096, 9);
             for (std::size_t k = 0; k < 64; k++) v[k] = k % 3 == 0 ? nan_v : k % 3 == 1 ? inf_v : -inf_v;
             return v;
         }},
        {"one in each 40",
         [] {
             std::vector<double> v = ordinary(6000, 10);
             for (std::size_t k = 5; k < v.size(); k += 40) v[k] = k % 80 == 5 ? nan_v : -inf_v;
             return v;
         }},
        {"a block of NaN between finite ones",
         [] {
             std::vector<double> v = ordinary(6144, 11);
             std::fill(v.begin() + 2048, v.begin() + 4096, nan_v);
             return v;
         }},
        {"NaN and one finite value",
         [] {
             std::vector<double> v(2048, nan_v);
             v[1777] = -1.5;
             return v;
         }},
        {"no finite value, in a block an odd multiple of 16 long",
         [] {
             // 2048, then 53: 48 in whole vectors of sixteen and a tail of
             // five; infinities of both signs among the last sixteen.
             std::vector<double> v(2048 + 53);
             for (std::size_t k = 0; k < v.size(); k++)
                 v[k] = k % 5 == 0 ? inf_v : k % 7 == 0 ? -inf_v : nan_v;
             return v;
         }},
    };
    for (const auto &l : layouts)
        for (const std::string &d : ieee_dtypes) {
            std::vector<double> v = l.make();
            if (d != "F64" && d != "F32")
                for (double &x : v)
                    if (std::fabs(x) > 1e3) x = 96; // a value every dtype holds
            check(d, v, l.name);
        }
    // E4M3 has NaN only.
    std::vector<double> v = ordinary(4096, 12);
    for (std::size_t k = 0; k < v.size(); k += 7) v[k] = nan_v;
    check("F8_E4M3", v, "NaN in each 7");
}

// The bits of a narrow float dtype: its width, exponent and mantissa bits.
struct bit_layout {
    st_stats_code code;
    const char *dtype;
    int bytes, ebits, mbits;
};
const bit_layout narrow_layouts[] = {{st_stats_code::f32, "F32", 4, 8, 23},
                                     {st_stats_code::f16, "F16", 2, 5, 10},
                                     {st_stats_code::bf16, "BF16", 2, 8, 7},
                                     {st_stats_code::e4m3, "F8_E4M3", 1, 4, 3},
                                     {st_stats_code::e5m2, "F8_E5M2", 1, 5, 2}};

// One element's bits from its fields.
std::uint32_t bits_of(const bit_layout &l, std::uint32_t sign, std::uint32_t e,
                      std::uint32_t m) {
    return (sign << (l.ebits + l.mbits)) | (e << l.mbits) | (m & ((1u << l.mbits) - 1));
}

// Kinds of runs by their bits: every bit drawn; a model's weights (small
// exponents around the bias's lower side, one in 1024 ten binades up); half
// of the elements NaN or infinite patterns (all-ones exponent); and values
// far from zero against their spread (one exponent near the top, positive).
std::vector<unsigned char> bits_run(const bit_layout &l, const std::string &kind, std::size_t n,
                                    unsigned seed) {
    std::mt19937 rng(seed);
    const std::uint32_t top = (1u << l.ebits) - 1, bias = top / 2;
    std::vector<unsigned char> out(n * static_cast<std::size_t>(l.bytes));
    for (std::size_t i = 0; i < n; i++) {
        const std::uint32_t r = rng();
        std::uint32_t b = rng();
        if (kind == "weights") {
            const std::uint32_t band = std::min<std::uint32_t>(bias, 6);
            std::uint32_t e = bias - 1 - r % band;
            if (r % 1024 == 0) e = std::min(top - 1, e + 10);
            b = bits_of(l, r >> 31, e, b);
        } else if (kind == "NaN-heavy") {
            b = bits_of(l, r >> 31, r % 2 ? top : (r >> 8) % top, b);
        } else if (kind == "far from zero") {
            b = bits_of(l, 0, top - 1 - (l.code == st_stats_code::e4m3 ? 0 : 1), b % 8);
            if (l.code == st_stats_code::e4m3 && (b & 7) == 7) b ^= 1; // 0x7f is NaN
        }
        std::memcpy(out.data() + i * static_cast<std::size_t>(l.bytes), &b,
                    static_cast<std::size_t>(l.bytes)); // low bytes first
    }
    return out;
}

// The portable path's figures as the ones to hold.
expected figures_of(const st_stats &s) {
    expected e;
    e.count = s.count;
    e.values = s.values;
    e.nan = s.nan;
    e.pos_inf = s.pos_inf;
    e.neg_inf = s.neg_inf;
    e.zeros = s.zeros;
    e.min = s.min;
    e.max = s.max;
    e.mean = s.mean;
    e.std = s.std;
    return e;
}

// The vector kernels against the portable one, on the same bytes: the same
// counts and extremes, and mean and std to 1e-9 of the run's scale, over
// lengths that leave a tail of each size class (none, under a vector, one
// block and a bit). The kernel the processor selects, and each one it can
// run: the AVX2 passes where AVX-512 is selected, so that both are held.
TEST(StatsKernel, FastKernelsAgreeWithThePortableOne) {
    if (!st_stats_vector_ok()) GTEST_SKIP() << "no AVX2 on this processor";
    using kernel_fn = void (*)(st_stats_code, const unsigned char *, std::int64_t, st_stats_acc &);
    const auto selected = [](st_stats_code code, const unsigned char *bytes, std::int64_t n,
                             st_stats_acc &acc) { st_stats_elements(code, bytes, n, acc, true); };
    std::vector<std::pair<const char *, kernel_fn>> kernels = {{"selected", selected}};
#if defined(__x86_64__)
    kernels.emplace_back("AVX2", st_stats_floats_avx2);
    if (st_stats_avx512_ok()) kernels.emplace_back("AVX-512", st_stats_floats_avx512);
#endif
    const std::string kinds[] = {"random bits", "weights", "NaN-heavy", "far from zero"};
    const std::size_t lengths[] = {3 * 2048, 3 * 2048 + 37, 5, 2048 + 31};
    unsigned seed = 1;
    for (const bit_layout &l : narrow_layouts)
        for (const std::string &kind : kinds)
            for (std::size_t n : lengths) {
                const std::vector<unsigned char> bytes = bits_run(l, kind, n, seed++);
                const auto count = static_cast<std::int64_t>(n);
                st_stats_acc portable;
                st_stats_elements(l.code, bytes.data(), count, portable, false);
                const st_stats want = st_stats_result(l.code, count, portable);
                for (const auto &[name, kernel] : kernels) {
                    st_stats_acc acc;
                    kernel(l.code, bytes.data(), count, acc);
                    expect_figures(st_stats_result(l.code, count, acc), figures_of(want),
                                   std::string(name) + " " + l.dtype + " " + kind + " " +
                                       std::to_string(n));
                }
                // The runs are what their kind says.
                if (kind == "NaN-heavy") {
                    EXPECT_GT(want.nan + want.pos_inf + want.neg_inf, 0);
                }
                if (kind == "far from zero") {
                    EXPECT_GT(want.mean, 3 * want.std);
                }
            }
}

TEST(StatsKernel, KindsOfDtypeTexts) {
    const std::pair<const char *, st_stats_kind> rows[] = {
        {"F64", ST_STATS_FLOAT},         {"F8_E4M3", ST_STATS_FLOAT}, {"I16", ST_STATS_SIGNED},
        {"U64", ST_STATS_UNSIGNED},      {"BOOL", ST_STATS_COUNT},    {"C64", ST_STATS_COUNT},
        {"F8_E8M0", ST_STATS_COUNT},     {"F4", ST_STATS_COUNT},      {"F6_E2M3", ST_STATS_COUNT},
        {"F8_E4M3FNUZ", ST_STATS_COUNT}, {"f32", ST_STATS_COUNT},     {"", ST_STATS_COUNT},
    };
    for (const auto &[text, kind] : rows) EXPECT_EQ(st_stats_kind_of(text), kind) << text;
}

} // namespace
