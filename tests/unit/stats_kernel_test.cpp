// The statistics of a run of elements, for every dtype whose values are
// looked at, through both paths (AVX2 and portable), against the figures of
// the same values computed in long double here.
#include "stats_values.h"
#include "st/stats/st_stats_internal.h"

#include <gtest/gtest.h>

using namespace stats_test;

namespace {

const std::vector<std::string> float_dtypes = {"F64", "F32", "F16", "BF16", "F8_E4M3", "F8_E5M2"};
const std::vector<std::string> ieee_dtypes = {"F64", "F32", "F16", "BF16", "F8_E5M2"};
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

// Mean and std agree to 1e-9 of the data's scale (a mean near zero of
// values near one is not known to 1e-9 of itself).
void expect_figures(const st_stats &got, const expected &want, const std::string &what) {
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
    EXPECT_LE(std::fabs(got.mean - want.mean), 1e-9L * scale) << got.mean << " vs " << static_cast<double>(want.mean);
    EXPECT_LE(std::fabs(got.std - want.std), 1e-9L * scale) << got.std << " vs " << static_cast<double>(want.std);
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
        const double top = bits == 64 ? std::ldexp(1.0, 53) : std::ldexp(1.0, is_signed ? bits - 1 : bits) - 1;
        const double bottom = is_signed ? (bits == 64 ? -std::ldexp(1.0, 53) : -std::ldexp(1.0, bits - 1)) : 0;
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
        st_stats_elements(st_stats_code::i64, reinterpret_cast<const unsigned char *>(s), 4, a, vector);
        st_stats_elements(st_stats_code::u64, reinterpret_cast<const unsigned char *>(u), 4, b, vector);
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
        {st_stats_code::e5m2, {0x7c, 0xfc, 0x7d, 0x7f, 0x7b, 0x01}, 2, 1, 1, std::ldexp(1.0, -16), 57344},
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

// Every 8-bit pattern and every 16-bit one decodes the same through both
// paths, and as the encoder here reads them back.
TEST(StatsKernel, DecodingIsTheSameOnBothPaths) {
    std::vector<unsigned char> bytes(2 * 65536);
    for (int i = 0; i < 65536; i++) {
        bytes[2 * static_cast<std::size_t>(i)] = static_cast<unsigned char>(i & 0xff);
        bytes[2 * static_cast<std::size_t>(i) + 1] = static_cast<unsigned char>(i >> 8);
    }
    for (st_stats_code code : {st_stats_code::f16, st_stats_code::bf16, st_stats_code::e4m3, st_stats_code::e5m2}) {
        const int n = st_stats_code_size(code) == 2 ? 65536 : 256;
        std::vector<float> a(static_cast<std::size_t>(n)), b(a.size());
        std::vector<unsigned char> in(bytes.begin(), bytes.begin() + n * st_stats_code_size(code));
        if (st_stats_code_size(code) == 1)
            for (int i = 0; i < 256; i++) in[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
        for (int at = 0; at < n; at += ST_STATS_BLOCK) {
            const int k = std::min(ST_STATS_BLOCK, n - at);
            const unsigned char *p = in.data() + at * st_stats_code_size(code);
            st_stats_decode(code, p, k, a.data() + at);
#if defined(__x86_64__)
            if (st_stats_vector_ok()) st_stats_decode_avx2(code, p, k, b.data() + at);
            else st_stats_decode(code, p, k, b.data() + at);
#else
            st_stats_decode(code, p, k, b.data() + at);
#endif
        }
        for (int i = 0; i < n; i++) {
            const float x = a[static_cast<std::size_t>(i)], y = b[static_cast<std::size_t>(i)];
            ASSERT_TRUE((std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, 4) == 0)
                << "code " << static_cast<int>(code) << " pattern " << i << ": " << x << " vs " << y;
            if (!std::isnan(x) && !std::isinf(x) && code != st_stats_code::bf16) {
                // The encoder gives back the pattern (one zero of each sign).
                const std::string dt = code == st_stats_code::f16 ? "F16" : code == st_stats_code::e4m3 ? "F8_E4M3" : "F8_E5M2";
                const std::string enc = encode(dt, {static_cast<double>(x)});
                std::uint32_t back = 0;
                std::memcpy(&back, enc.data(), enc.size());
                ASSERT_EQ(back, static_cast<std::uint32_t>(i)) << dt << " value " << x;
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
    for (double &x : w) x = std::ldexp(static_cast<double>(rng() % 255) + 1, static_cast<int>(rng() % 20) - 10);
    for (const char *d : {"BF16", "F64"}) check(d, w, "a million values over six decades");
}

TEST(StatsKernel, KindsOfDtypeTexts) {
    const std::pair<const char *, st_stats_kind> rows[] = {
        {"F64", ST_STATS_FLOAT},  {"F8_E4M3", ST_STATS_FLOAT}, {"I16", ST_STATS_SIGNED},
        {"U64", ST_STATS_UNSIGNED}, {"BOOL", ST_STATS_COUNT},  {"C64", ST_STATS_COUNT},
        {"F8_E8M0", ST_STATS_COUNT}, {"F4", ST_STATS_COUNT},     {"F6_E2M3", ST_STATS_COUNT},
        {"F8_E4M3FNUZ", ST_STATS_COUNT}, {"f32", ST_STATS_COUNT}, {"", ST_STATS_COUNT},
    };
    for (const auto &[text, kind] : rows) EXPECT_EQ(st_stats_kind_of(text), kind) << text;
}

} // namespace
