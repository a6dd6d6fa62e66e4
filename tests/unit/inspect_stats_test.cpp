// st_inspect --stats and --check --values run as a program on small models
// whose values are chosen here, against figures computed here.
#include "fixture.h"
#include "stats_values.h"
#include "json/json.h"

#include <cstdarg>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>

using namespace st_internal;

using namespace stats_test;
using testing::HasSubstr;

namespace {

struct tensor_values {
    std::string name, dtype;
    std::vector<double> values;
};

// One shard m.safetensors of the tensors; BOOL tensors hold their values as bytes.
struct value_model {
    scratch_dir dir;
    std::vector<tensor_values> tensors;
    explicit value_model(std::vector<tensor_values> t) : tensors(std::move(t)) {
        std::string header = "{", data;
        for (std::size_t i = 0; i < tensors.size(); i++) {
            const tensor_values &s = tensors[i];
            const std::string bytes = encode(s.dtype == "BOOL" ? "U8" : s.dtype, s.values);
            header += (i ? "," : "") + std::string("\"") + s.name + "\":{\"dtype\":\"" + s.dtype +
                      "\",\"shape\":[" + std::to_string(s.values.size()) + "],\"data_offsets\":[" +
                      std::to_string(data.size()) + "," +
                      std::to_string(data.size() + bytes.size()) + "]}";
            data += bytes;
        }
        write_file(dir.file("m.safetensors"), shard_bytes(header + "}", data));
    }
    std::string path() const { return dir.file("m.safetensors"); }
};

std::vector<tensor_values> sample() {
    return {{"a", "F32", {1, 2, 3, 4}},    {"b", "F32", {nan_v, 1.5, -inf_v, -0.5}},
            {"c", "BOOL", {1, 0}},         {"d", "I8", {-5, 0, 7}},
            {"z", "F16", {0, -0.0, 0, 0}}, {"e", "F32", {}}};
}

std::string g6(long double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", static_cast<double>(v));
    return buf;
}

std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(InspectStats, ColumnsHoldTheFiguresOfEachTensor) {
    value_model m(sample());
    const run_result r = run({ST_INSPECT, "--stats", m.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> l = lines(r.out);
    ASSERT_GE(l.size(), 7u);
    // NaN and -Inf columns, as one tensor has them; no +Inf column.
    EXPECT_EQ(words(l[0]),
              (std::vector<std::string>{"NAME", "DTYPE", "SHAPE", "BYTES", "SHARD", "OFFSET", "MIN",
                                        "MAX", "MEAN", "STD", "NAN", "-INF"}));
    for (std::size_t i = 0; i < m.tensors.size(); i++) {
        const tensor_values &t = m.tensors[i];
        const std::vector<std::string> w = words(l[i + 1]);
        ASSERT_GE(w.size(), 6u) << l[i + 1];
        EXPECT_EQ(w[0], t.name);
        const std::vector<std::string> cells(w.begin() + 6, w.end());
        const expected e = expect_of(t.values);
        std::vector<std::string> want;
        if (t.dtype == "BOOL") {
            want = {"-", "-", "-", "-", "*"};
        } else if (e.values > 0) {
            want = {g6(e.min), g6(e.max), g6(e.mean), g6(e.std)};
            if (e.nan > 0) want.push_back(std::to_string(e.nan));
            if (e.neg_inf > 0) want.push_back(std::to_string(e.neg_inf));
        }
        EXPECT_EQ(cells, want) << l[i + 1];
    }
    EXPECT_THAT(
        r.out,
        HasSubstr("\n- 1 tensor of a dtype whose values are not looked at: element count only\n"
                  "values:  1 tensor with NaN or infinities (see --check --values)\n"
                  "values:  1 tensor of zeros only (see --check --values)\n"
                  "stats:   6 tensors, 45 bytes (45 B) in "));
    // Integer extremes are the integers themselves.
    EXPECT_EQ(words(l[4])[6], "-5");
    EXPECT_EQ(words(l[4])[7], "7");
}

const j_val *member(const j_val *obj, const char *key) {
    for (int i = 0; i < obj->n; i++)
        if (std::strcmp(obj->keys[i], key) == 0) return obj->vals[i];
    return nullptr;
}

TEST(InspectStats, JsonHasAStatsObjectPerTensor) {
    value_model m(sample());
    const run_result r = run({ST_INSPECT, "--stats", "--json", "-j", "3", m.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    j_arena arena;
    j_ctx ctx{r.out.c_str(), 0, &arena};
    const j_val *doc = j_parse_val(ctx);
    ASSERT_EQ(doc->kind, J_OBJ);
    const j_val *tensors = member(doc, "tensors");
    ASSERT_EQ(tensors->n, static_cast<int>(m.tensors.size()));
    for (int i = 0; i < tensors->n; i++) {
        const tensor_values &t = m.tensors[static_cast<std::size_t>(i)];
        SCOPED_TRACE(t.name);
        const j_val *s = member(tensors->vals[i], "stats");
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->kind, J_OBJ);
        if (t.dtype == "BOOL") {
            EXPECT_EQ(member(s, "count_only")->kind, J_BOOL);
            EXPECT_EQ(member(s, "min"), nullptr);
            continue;
        }
        const expected e = expect_of(t.values);
        EXPECT_EQ(member(s, "nan")->num, e.nan);
        EXPECT_EQ(member(s, "pos_inf")->num, e.pos_inf);
        EXPECT_EQ(member(s, "neg_inf")->num, e.neg_inf);
        EXPECT_EQ(member(s, "zeros")->num, e.zeros);
        if (e.values == 0) {
            for (const char *k : {"min", "max", "mean", "std"})
                EXPECT_EQ(member(s, k)->kind, J_NULL) << k;
            continue;
        }
        EXPECT_EQ(member(s, "min")->num, e.min);
        EXPECT_EQ(member(s, "max")->num, e.max);
        EXPECT_DOUBLE_EQ(member(s, "mean")->num, static_cast<double>(e.mean));
        EXPECT_DOUBLE_EQ(member(s, "std")->num, static_cast<double>(e.std));
    }
    // Reading every byte is not --verify's claim unless --verify is given.
    EXPECT_EQ(member(member(doc, "summary"), "verified"), nullptr);
}

// F64 figures whose plain float64 sums would overflow: numbers in the
// JSON (no inf, no nan), the true figures to 1e-9.
TEST(InspectStats, JsonFiguresOfF64ValuesNearTheTopOfTheRange) {
    const double top = std::numeric_limits<double>::max();
    std::vector<double> both(4096, top);
    both.insert(both.end(), 4096, -top);
    value_model m({{"spread", "F64", {1e200, -1e200, 3}},
                   {"halves", "F64", std::vector<double>(3, top / 2)},
                   {"both", "F64", both}});
    const struct {
        double mean, std;
    } want[] = {{1, 8.1649658092772603e199}, {top / 2, 0}, {0, top}};
    const run_result r = run({ST_INSPECT, "--stats", "--json", m.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    j_arena arena;
    j_ctx ctx{r.out.c_str(), 0, &arena};
    const j_val *doc = j_parse_val(ctx);
    ASSERT_EQ(doc->kind, J_OBJ);
    const j_val *tensors = member(doc, "tensors");
    ASSERT_EQ(tensors->n, 3);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(m.tensors[static_cast<std::size_t>(i)].name);
        const j_val *s = member(tensors->vals[i], "stats");
        const j_val *mean = member(s, "mean"), *std = member(s, "std");
        ASSERT_EQ(mean->kind, J_NUM);
        ASSERT_EQ(std->kind, J_NUM);
        const auto &w = want[i];
        EXPECT_LE(std::fabs(mean->num - w.mean), 1e-9 * std::max(std::fabs(w.mean), w.std));
        EXPECT_LE(std::fabs(std->num - w.std), 1e-9 * w.std);
    }
    // The table shows the same figures with six digits.
    const run_result t = run({ST_INSPECT, "--stats", m.path()});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_THAT(t.out, HasSubstr(" 8.16497e+199"));
    EXPECT_THAT(t.out, HasSubstr(" 8.98847e+307 "));
    EXPECT_THAT(t.out, testing::Not(HasSubstr("inf ")));
}

// A tensor holding NaN and zeros is one with NaN, not one of zeros only:
// its zeros are all its finite values, but not all its values.
TEST(InspectStats, SummaryOfNanAmongZeros) {
    value_model m({{"w", "F32", {nan_v, 0}}, {"z", "BF16", {0, -0.0}}});
    const run_result r = run({ST_INSPECT, "--stats", m.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\nvalues:  1 tensor with NaN or infinities (see --check --values)\n"
                                 "values:  1 tensor of zeros only (see --check --values)\n"));
}

TEST(InspectStats, CheckValuesFlagsExactlyNonFiniteAndAllZeroTensors) {
    value_model m(sample());
    const std::string p = "st_inspect: " + m.path() + ": ";
    run_result r = run({ST_INSPECT, "--check", "--values", m.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, p + "b: values are not all finite: 1 NaN, 1 -Inf of 4 elements\n" + p +
                         "z: every value is zero (4 elements)\n");
    // Without --values the values are not looked at.
    r = run({ST_INSPECT, "--check", m.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, testing::StartsWith("no problems: 6 tensors in 1 shard"));

    // Every kind of finding, each alone in a model; zero-size and ordinary
    // tensors are no finding.
    const struct {
        tensor_values t;
        std::string problem; // "" for none
    } cases[] = {
        {{"w", "BF16", {1, inf_v, 2}}, "values are not all finite: 1 +Inf of 3 elements"},
        {{"w", "F8_E5M2", {nan_v, nan_v, inf_v, -inf_v}},
         "values are not all finite: 2 NaN, 1 +Inf, 1 -Inf of 4 elements"},
        {{"w", "F8_E4M3", {448, nan_v}}, "values are not all finite: 1 NaN of 2 elements"},
        {{"w", "F64", {-0.0}}, "every value is zero (1 elements)"},
        {{"w", "U16", {0, 0, 0}}, "every value is zero (3 elements)"},
        {{"w", "I64", {0, 0, 1}}, ""},
        {{"w", "F32", {}}, ""},
        {{"w", "F16", {std::ldexp(1.0, -24), 0}}, ""}, // a denormal is not zero
    };
    for (const auto &c : cases) {
        value_model one({c.t});
        r = run({ST_INSPECT, "--check", "--values", "-j2", one.path()});
        EXPECT_EQ(r.status, c.problem.empty() ? 0 : 1) << c.t.dtype;
        if (c.problem.empty())
            EXPECT_THAT(r.out, testing::StartsWith("no problems: 1 tensor in 1 shard"))
                << c.t.dtype;
        else
            EXPECT_EQ(r.out, "st_inspect: " + one.path() + ": w: " + c.problem + "\n") << c.t.dtype;
    }
}

// A finding names its tensor whole: "a\u0000b" is not the tensor "a" its
// name begins with (the NUL is reported as a problem of its own).
TEST(InspectStats, CheckValuesNamesATensorWithANulWhole) {
    value_model m({{"a\\u0000b", "F32", {nan_v}}, {"a", "F32", {1}}});
    const run_result r = run({ST_INSPECT, "--check", "--values", m.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr(": a\\x00b: values are not all finite: 1 NaN of 1 elements\n"));
    EXPECT_THAT(r.out, testing::Not(HasSubstr(": a: values")));
}

TEST(InspectStats, OptionsThatDoNotGoTogether) {
    value_model m(sample());
    const struct {
        std::vector<std::string> argv;
        std::string err;
    } cases[] = {
        {{ST_INSPECT, "--values", m.path()},
         "st_inspect: --values is a check of --check; see st_inspect --help\n"},
        {{ST_INSPECT, "--stats", "--check", m.path()},
         "st_inspect: --stats lists figures and --check reports problems: give one (--check "
         "--values checks the values); see st_inspect --help\n"},
    };
    for (const auto &c : cases) {
        const run_result r = run(c.argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    const run_result help = run({ST_INSPECT, "--help"});
    for (const char *option : {"\n  --stats ", "\n  --values ", "\n       st_inspect --stats ",
                               "\n       st_inspect --check --values "})
        EXPECT_THAT(help.out, HasSubstr(option)) << option;
}

TEST(InspectStats, ThreadsAndDirectGiveTheSameFigures) {
    std::vector<tensor_values> t = {{"big", "F32", ordinary(300000, 5)},
                                    {"h", "F16", ordinary(70001, 6)}};
    t[0].values[123456] = nan_v;
    value_model m(t);
    auto figures = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv = {ST_INSPECT, "--stats", "--verify"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(m.path());
        const run_result r = run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        // Everything but the two timed lines at the end.
        const std::vector<std::string> l = lines(r.out);
        EXPECT_THAT(l.back(), testing::StartsWith("verified: 2 tensors, 1340002 bytes"));
        return std::vector<std::string>(l.begin(), l.end() - 2);
    };
    const std::vector<std::string> one = figures({"-j", "1"});
    EXPECT_EQ(figures({"-j", "8"}), one);
    EXPECT_EQ(figures({"-j3", "--direct"}), one);
}

} // namespace
