// Statistics through the loader's scan: tensors cut across pieces (and
// elements cut in two by a piece boundary), any number of threads, an
// opened model, and the scan's failures.
#include "fixture.h"
#include "st_reader/st_header.h"
#include "st_reader/st_stats.h"
#include "stats_values.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace stats_test;
using testing::Eq;
using testing::ExitedWithCode;

namespace {

struct stats_tensor {
    std::string name, dtype;
    std::vector<double> values;
    std::int64_t numel = -1; // -1: values.size()
};

// One shard of the given tensors, its header padded so that the data region
// starts at an odd offset: every element wider than a byte then straddles
// some piece boundary.
struct stats_shard {
    scratch_dir dir;
    std::string path;
    std::vector<std::int64_t> begins, ends;
    std::int64_t data_start = 0;
};

void write_shard(stats_shard &s, const std::vector<stats_tensor> &tensors) {
    std::string header = "{", data;
    for (std::size_t i = 0; i < tensors.size(); i++) {
        const stats_tensor &t = tensors[i];
        const std::string bytes = encode(t.dtype, t.values);
        const std::int64_t numel =
            t.numel >= 0 ? t.numel : static_cast<std::int64_t>(t.values.size());
        s.begins.push_back(static_cast<std::int64_t>(data.size()));
        data += bytes;
        s.ends.push_back(static_cast<std::int64_t>(data.size()));
        header += (i ? "," : "") + std::string("\"") + t.name + "\":{\"dtype\":\"" + t.dtype +
                  "\",\"shape\":[" + std::to_string(numel) + "],\"data_offsets\":[" +
                  std::to_string(s.begins.back()) + "," + std::to_string(s.ends.back()) + "]}";
    }
    header += "}";
    while ((8 + header.size()) % 8 != 3) header += ' ';
    s.data_start = 8 + static_cast<std::int64_t>(header.size());
    s.path = s.dir.file("model.safetensors");
    write_file(s.path, shard_bytes(header, data));
}

struct fd_closer {
    int fd;
    ~fd_closer() { close(fd); }
};

std::vector<st_stats> stats_of(const stats_shard &s, const std::vector<stats_tensor> &tensors,
                               const st_load_opts &o) {
    const fd_closer fd{open(s.path.c_str(), O_RDONLY)};
    std::vector<st_stats_range> ranges;
    for (std::size_t i = 0; i < tensors.size(); i++) {
        const std::int64_t numel = tensors[i].numel >= 0
                                       ? tensors[i].numel
                                       : static_cast<std::int64_t>(tensors[i].values.size());
        ranges.push_back({{fd.fd, -1, s.data_start + s.begins[i], s.ends[i] - s.begins[i]},
                          tensors[i].dtype,
                          numel});
    }
    std::vector<st_stats> out(ranges.size());
    st_stats_ranges(ranges, out, o);
    return out;
}

bool same_figures(const st_stats &a, const st_stats &b) {
    return a.kind == b.kind && a.count == b.count && a.values == b.values &&
           std::memcmp(&a.min, &b.min, sizeof a.min) == 0 &&
           std::memcmp(&a.max, &b.max, sizeof a.max) == 0 && a.imin == b.imin && a.imax == b.imax &&
           a.umin == b.umin && a.umax == b.umax &&
           std::memcmp(&a.mean, &b.mean, sizeof a.mean) == 0 &&
           std::memcmp(&a.std, &b.std, sizeof a.std) == 0 && a.nan == b.nan &&
           a.pos_inf == b.pos_inf && a.neg_inf == b.neg_inf && a.zeros == b.zeros;
}

// Tensors over many 4096-byte pieces, with NaNs and infinities on both
// sides of piece boundaries, small ones that share a piece, and ones whose
// values are not looked at.
std::vector<stats_tensor> mixed_tensors() {
    std::vector<stats_tensor> t;
    auto with_specials = [](std::vector<double> v) {
        for (std::size_t i = 1; i < v.size(); i += 1021) v[i] = i % 2 ? nan_v : inf_v;
        v[v.size() / 2] = -inf_v;
        return v;
    };
    t.push_back({"f32", "F32", with_specials(ordinary(20011, 11))});
    t.push_back({"tiny", "F16", {0.5}});
    t.push_back({"f64", "F64", with_specials(ordinary(9001, 12))});
    t.push_back({"bf16", "BF16", with_specials(ordinary(30001, 13))});
    t.push_back({"empty", "F32", {}});
    t.push_back({"f16", "F16", with_specials(ordinary(25013, 14))});
    t.push_back({"e4m3", "F8_E4M3", ordinary(12289, 15)});
    t.push_back({"e5m2", "F8_E5M2", with_specials(ordinary(12289, 16))});
    t.push_back({"zeros", "BF16", std::vector<double>(7000, 0.0)});
    std::vector<double> ints(6007);
    for (std::size_t i = 0; i < ints.size(); i++)
        ints[i] = static_cast<double>((i * 7919) % 100003) - 50000;
    t.push_back({"i64", "I64", ints});
    t.push_back({"i32", "I32", ints});
    std::vector<double> bytes(9000);
    for (std::size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<double>((i * 31) % 256);
    t.push_back({"u8", "U8", bytes});
    t.push_back({"u16", "U16", bytes});
    t.push_back({"flags", "U8", bytes}); // listed below as BOOL
    return t;
}

TEST(StatsScan, TensorsCutAcrossPiecesAgreeWithTheirValues) {
    std::vector<stats_tensor> tensors = mixed_tensors();
    stats_shard s;
    write_shard(s, tensors);
    tensors.back().dtype = "BOOL"; // its bytes as the header of a BOOL tensor would give them
    st_load_opts o;
    o.piece = 4096;
    o.threads = 1;
    const std::vector<st_stats> one = stats_of(s, tensors, o);
    ASSERT_EQ(one.size(), tensors.size());
    for (std::size_t i = 0; i + 1 < tensors.size(); i++) {
        EXPECT_EQ(one[i].kind, st_stats_kind_of(tensors[i].dtype)) << tensors[i].name;
        expect_figures(one[i], expect_of(tensors[i].values), tensors[i].name);
    }
    EXPECT_EQ(one.back().kind, ST_STATS_COUNT);
    EXPECT_EQ(one.back().count, 9000);
    EXPECT_EQ(one.back().values, 0);
    EXPECT_EQ(one.back().zeros, 0);

    // The same pieces merged in the same order, whoever reads them: the
    // very same figures from 8 threads, and again from 3 with O_DIRECT
    // asked for (this file is opened without it, so it is read buffered).
    for (int threads : {8, 3}) {
        o.threads = threads;
        const std::vector<st_stats> many = stats_of(s, tensors, o);
        for (std::size_t i = 0; i < tensors.size(); i++)
            EXPECT_TRUE(same_figures(many[i], one[i]))
                << tensors[i].name << ", " << threads << " threads";
    }
    // Whole tensors in one default piece: the same counts and extremes.
    o.piece = 0;
    o.threads = 4;
    const std::vector<st_stats> whole = stats_of(s, tensors, o);
    for (std::size_t i = 0; i + 1 < tensors.size(); i++)
        expect_figures(whole[i], expect_of(tensors[i].values), tensors[i].name + " in one piece");
}

// Every piece size from one element's bytes to a few: each element is cut
// at a different byte, and the figures stay those of the values.
TEST(StatsScan, EveryCutOfAnElement) {
    const std::vector<stats_tensor> tensors = {{"f64", "F64", ordinary(3000, 21)},
                                               {"f32", "F32", ordinary(3000, 22)},
                                               {"bf16", "BF16", ordinary(3000, 23)}};
    for (int pad = 0; pad < 8; pad++) {
        // The data region starts at 3 mod 8; a shift moves it further.
        std::vector<stats_tensor> shifted = tensors;
        shifted.insert(shifted.begin(),
                       {"pad", "U8", std::vector<double>(static_cast<std::size_t>(pad), 1.0)});
        stats_shard s;
        write_shard(s, shifted);
        st_load_opts o;
        o.piece = 4096;
        o.threads = 5;
        const std::vector<st_stats> got = stats_of(s, shifted, o);
        for (std::size_t i = 1; i < shifted.size(); i++)
            expect_figures(got[i], expect_of(shifted[i].values),
                           shifted[i].name + " shifted by " + std::to_string(pad));
    }
}

// A header whose byte span does not match its element count: only the
// elements whose bytes are there, and no more than numel, are looked at.
TEST(StatsScan, SpanShorterOrLongerThanTheElements) {
    std::vector<stats_tensor> tensors = {{"short", "F32", {1, 2, 3, 4, 5}},
                                         {"long", "F32", {1, 2, 3, 4, 5}}};
    tensors[0].numel = 9; // 5 elements' bytes for 9 elements
    tensors[1].numel = 3; // 5 elements' bytes for 3
    stats_shard s;
    write_shard(s, tensors);
    const std::vector<st_stats> got = stats_of(s, tensors, {});
    EXPECT_EQ(got[0].count, 9);
    EXPECT_EQ(got[0].values, 5);
    EXPECT_EQ(got[0].max, 5);
    EXPECT_EQ(got[1].count, 3);
    EXPECT_EQ(got[1].values, 3);
    EXPECT_EQ(got[1].max, 3);
    EXPECT_EQ(got[1].mean, 2);
}

TEST(StatsScan, OpenedModelInTableOrder) {
    std::vector<stats_tensor> tensors = {{"a", "BF16", ordinary(7001, 31)},
                                         {"b", "F32", ordinary(5000, 32)},
                                         {"c", "F16", {0, -0.0, 0}},
                                         {"d", "U8", {0, 1, 0, 200, 0}},
                                         {"e", "I8", {-1, 0, 5}}};
    stats_shard s;
    write_shard(s, tensors);
    st_model m;
    st_open_dir(m, s.dir.path().c_str());
    st_load_opts o;
    o.piece = 4096;
    o.threads = 4;
    const std::vector<st_stats> got = st_stats_model(m, o);
    ASSERT_EQ(got.size(), 5u);
    // Every tensor by its exact dtype: U8 and I8 apart, though the reader's
    // code is one for both.
    for (std::size_t i = 0; i < tensors.size(); i++) {
        EXPECT_EQ(got[i].kind, st_stats_kind_of(tensors[i].dtype)) << tensors[i].name;
        expect_figures(got[i], expect_of(tensors[i].values), tensors[i].name);
    }
    EXPECT_EQ(got[3].umax, 200u);
    EXPECT_EQ(got[4].imin, -1);
}

// An all_dtypes open registers every dtype of the format: each gets its
// own figures, or the count alone.
TEST(StatsScan, ModelOpenedWithAllDtypes) {
    std::vector<stats_tensor> tensors = {{"f64", "F64", ordinary(5000, 51)},
                                         {"i64", "I64", {-7, 0, 3, 1LL << 40}},
                                         {"e5m2", "F8_E5M2", {1, inf_v, -0.5}},
                                         {"flags", "U8", {1, 0, 1}}};
    stats_shard s;
    write_shard(s, tensors);
    st_model m;
    st_open_opts open;
    open.all_dtypes = true;
    st_open_dir(m, s.dir.path().c_str(), open);
    const std::vector<st_stats> got = st_stats_model(m, {});
    ASSERT_EQ(got.size(), tensors.size());
    for (std::size_t i = 0; i < tensors.size(); i++) {
        EXPECT_EQ(got[i].kind, st_stats_kind_of(tensors[i].dtype)) << tensors[i].name;
        expect_figures(got[i], expect_of(tensors[i].values), tensors[i].name);
    }
    EXPECT_EQ(got[1].imax, 1LL << 40);
}

TEST(StatsScanDeathTest, FailsAsTheScanFails) {
    std::vector<stats_tensor> tensors = {{"a", "F32", ordinary(20000, 41)}};
    stats_shard s;
    write_shard(s, tensors);
    const fd_closer fd{open(s.path.c_str(), O_RDONLY)};
    const std::int64_t nbytes = s.ends[0];
    ASSERT_EQ(truncate(s.path.c_str(), s.data_start + 50000), 0);
    std::vector<st_stats> out(1);
    const st_stats_range r{{fd.fd, -1, s.data_start, nbytes}, "F32", 20000};
    for (int threads : {1, 8}) {
        st_load_opts o;
        o.piece = 4096;
        o.threads = threads;
        EXPECT_EXIT(st_stats_ranges({&r, 1}, out, o), ExitedWithCode(1),
                    Eq("pread raw: short read at EOF (off " + std::to_string(s.data_start) +
                       ", 50000/80000 bytes) \u2014 truncated file?\n"));
    }
    EXPECT_EXIT(st_stats_ranges({&r, 1}, std::span<st_stats>(), {}), ExitedWithCode(1),
                Eq("st_stats: 0 results for 1 ranges\n"));
    const st_stats_range neg{{fd.fd, -1, s.data_start, 8}, "F32", -2};
    EXPECT_EXIT(st_stats_ranges({&neg, 1}, out, {}), ExitedWithCode(1),
                Eq("st_stats: range 0 has -2 elements\n"));
}

} // namespace
