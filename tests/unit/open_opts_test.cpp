// Opening options: every dtype of the format with all_dtypes, the exact
// dtype of each tensor in every mode, a directory opened by its index, and
// each shard judged as a strict open of it alone would.
#include "expect_fatal.h"
#include "fixture.h"
#include "st_reader/st.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct typed {
    const char *name, *dtype, *shape;
    std::int64_t numel, nbytes;
    st_format_dtype fmt;
    st_dtype code;
};

// An engine's mix: position ids, packed weights with their scales, FP8 with
// F32 scales, a mask, and the five the reader always loads.
const typed mixed[] = {
    {"position_ids", "I64", "[1,3]", 3, 24, ST_FMT_I64, ST_OTHER},
    {"qweight", "I32", "[2,2]", 4, 16, ST_FMT_I32, ST_OTHER},
    {"scales", "F16", "[2]", 2, 4, ST_FMT_F16, ST_F16},
    {"fp8", "F8_E4M3", "[5]", 5, 5, ST_FMT_F8_E4M3, ST_OTHER},
    {"fp8_scale", "F32", "[]", 1, 4, ST_FMT_F32, ST_F32},
    {"mask", "BOOL", "[3]", 3, 3, ST_FMT_BOOL, ST_OTHER},
    {"norm", "BF16", "[2]", 2, 4, ST_FMT_BF16, ST_BF16},
    {"bytes_u", "U8", "[2]", 2, 2, ST_FMT_U8, ST_BYTE},
    {"bytes_i", "I8", "[2]", 2, 2, ST_FMT_I8, ST_BYTE},
    {"fnuz", "F8_E5M2FNUZ", "[1]", 1, 1, ST_FMT_F8_E5M2FNUZ, ST_OTHER},
    {"nibbles", "F4", "[4]", 4, 2, ST_FMT_F4, ST_OTHER},
};

// A shard of the given tensors packed one after another; data_start is set
// to where its data region begins.
std::string shard_of(const std::vector<typed> &ts, std::int64_t &data_start) {
    std::string h = "{";
    std::int64_t at = 0;
    for (const typed &t : ts) {
        if (at > 0 || h.size() > 1) h += ",";
        h += "\"" + std::string(t.name) + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":" + t.shape +
             ",\"data_offsets\":[" + std::to_string(at) + "," + std::to_string(at + t.nbytes) +
             "]}";
        at += t.nbytes;
    }
    h += "}";
    data_start = 8 + static_cast<std::int64_t>(h.size());
    return shard_bytes(h, pattern(static_cast<std::size_t>(at)));
}

TEST(OpenOptions, AllDtypesRegistersEveryTensorWithItsExactDtype) {
    scratch_dir dir;
    std::int64_t data_start = 0;
    const std::vector<typed> ts(std::begin(mixed), std::end(mixed));
    write_file(dir.file("m.safetensors"), shard_of(ts, data_start));
    st_open_opts opts;
    opts.all_dtypes = true;
    st_model m;
    st_open_dir(m, dir.path().c_str(), opts);
    ASSERT_EQ(m.n_tensors, static_cast<int>(ts.size()));
    std::int64_t at = data_start;
    for (std::size_t i = 0; i < ts.size(); i++) {
        const st_tensor &t = m.tensors[i];
        EXPECT_EQ(t.name, ts[i].name);
        EXPECT_EQ(t.format_dtype, ts[i].fmt) << ts[i].name;
        EXPECT_STREQ(st_format_dtype_text(t.format_dtype), ts[i].dtype);
        EXPECT_EQ(t.dtype, ts[i].code) << ts[i].name;
        EXPECT_EQ(t.numel, ts[i].numel) << ts[i].name;
        EXPECT_EQ(t.nbytes, ts[i].nbytes) << ts[i].name;
        EXPECT_EQ(t.offset, at) << ts[i].name;
        at += ts[i].nbytes;
    }
    // Bytes of a tensor outside the five read as any other.
    std::string got(24, '\0');
    st_read_raw(m, "position_ids", got.data());
    EXPECT_EQ(got, pattern(24));
}

TEST(OpenOptions, TheDefaultOpenKeepsItsFiveDtypesAndTellsThemApart) {
    scratch_dir dir;
    std::int64_t data_start = 0;
    write_file(dir.file("m.safetensors"),
               shard_of({mixed[2], mixed[4], mixed[6], mixed[7], mixed[8]}, data_start));
    st_model m;
    st_open_dir(m, dir.path().c_str());
    ASSERT_EQ(m.n_tensors, 5);
    // U8 and I8 share ST_BYTE; the exact dtype tells them apart.
    EXPECT_EQ(m.tensors[3].dtype, ST_BYTE);
    EXPECT_EQ(m.tensors[4].dtype, ST_BYTE);
    EXPECT_EQ(m.tensors[3].format_dtype, ST_FMT_U8);
    EXPECT_EQ(m.tensors[4].format_dtype, ST_FMT_I8);
    EXPECT_EQ(m.tensors[0].format_dtype, ST_FMT_F16);
}

struct refused {
    const char *label;
    std::vector<typed> tensors;
    bool all_dtypes;
    const char *line;
};

void PrintTo(const refused &c, std::ostream *os) {
    *os << c.label;
}

class OpenOptionsRefuses : public testing::TestWithParam<refused> {};

TEST_P(OpenOptionsRefuses, WithTheDtypeLine) {
    const refused &c = GetParam();
    scratch_dir dir;
    std::int64_t data_start = 0;
    write_file(dir.file("m.safetensors"), shard_of(c.tensors, data_start));
    st_open_opts opts;
    opts.all_dtypes = c.all_dtypes;
    st_model m;
    EXPECT_FATAL(st_open_dir(m, dir.path().c_str(), opts), std::string(c.line));
    EXPECT_FATAL(st_load_shard(m, dir.file("m.safetensors").c_str(), opts), std::string(c.line));
    if (!c.all_dtypes) {
        EXPECT_FATAL(st_open_dir(m, dir.path().c_str()), std::string(c.line));
    }
}

const typed unknown = {"x", "X9", "[1]", 1, 1, ST_FMT_BOOL, ST_OTHER};
const typed lower = {"x", "f16", "[1]", 1, 2, ST_FMT_BOOL, ST_OTHER};

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenOptionsRefuses,
    testing::Values(refused{"default_i64", {mixed[2], mixed[0]}, false, "unsupported dtype: I64\n"},
                    refused{"default_bool", {mixed[5]}, false, "unsupported dtype: BOOL\n"},
                    refused{"default_fnuz", {mixed[9]}, false,
                            "unsupported dtype: F8_E5M2FNUZ\n"},
                    refused{"all_unknown", {mixed[0], unknown}, true, "unsupported dtype: X9\n"},
                    refused{"all_case", {lower}, true, "unsupported dtype: f16\n"}),
    [](const testing::TestParamInfo<refused> &info) { return std::string(info.param.label); });

TEST(OpenOptions, LoadShardTakesTheOptions) {
    scratch_dir dir;
    std::int64_t data_start = 0;
    write_file(dir.file("m.safetensors"), shard_of({mixed[0], mixed[5]}, data_start));
    st_open_opts opts;
    opts.all_dtypes = true;
    st_model m;
    st_init(m);
    st_load_shard(m, dir.file("m.safetensors").c_str(), opts);
    ASSERT_EQ(m.n_tensors, 2);
    EXPECT_EQ(m.tensors[1].format_dtype, ST_FMT_BOOL);
    EXPECT_EQ(m.tensors[1].dtype, ST_OTHER);
}

TEST(FormatDtype, TextsAndBitsOfEveryValue) {
    const struct {
        st_format_dtype d;
        const char *text;
        int bits;
    } rows[] = {
        {ST_FMT_BOOL, "BOOL", 8},       {ST_FMT_U8, "U8", 8},
        {ST_FMT_I8, "I8", 8},           {ST_FMT_F8_E5M2, "F8_E5M2", 8},
        {ST_FMT_F8_E4M3, "F8_E4M3", 8}, {ST_FMT_F8_E8M0, "F8_E8M0", 8},
        {ST_FMT_I16, "I16", 16},        {ST_FMT_U16, "U16", 16},
        {ST_FMT_F16, "F16", 16},        {ST_FMT_BF16, "BF16", 16},
        {ST_FMT_I32, "I32", 32},        {ST_FMT_U32, "U32", 32},
        {ST_FMT_F32, "F32", 32},        {ST_FMT_C64, "C64", 64},
        {ST_FMT_F64, "F64", 64},        {ST_FMT_I64, "I64", 64},
        {ST_FMT_U64, "U64", 64},        {ST_FMT_F4, "F4", 4},
        {ST_FMT_F6_E2M3, "F6_E2M3", 6}, {ST_FMT_F6_E3M2, "F6_E3M2", 6},
        {ST_FMT_F8_E4M3FNUZ, "F8_E4M3FNUZ", 8}, {ST_FMT_F8_E5M2FNUZ, "F8_E5M2FNUZ", 8},
    };
    ASSERT_EQ(std::size(rows), static_cast<std::size_t>(ST_N_FORMAT_DTYPES));
    for (const auto &r : rows) {
        EXPECT_STREQ(st_format_dtype_text(r.d), r.text);
        EXPECT_EQ(st_format_dtype_bits(r.d), r.bits) << r.text;
    }
    for (const int bad : {-1, ST_N_FORMAT_DTYPES}) {
        EXPECT_STREQ(st_format_dtype_text(static_cast<st_format_dtype>(bad)), "?");
        EXPECT_EQ(st_format_dtype_bits(static_cast<st_format_dtype>(bad)), 0);
    }
    EXPECT_STREQ(st_dtype_name(ST_OTHER), "other");
    EXPECT_EQ(st_dtype_size(ST_OTHER), 0);
}

// A directory opened by its index file (by_index): the indexed shards
// model-00001-of-00002 ("a") and model-00002-of-00002 ("b"), and beside them
// a left-over consolidated.safetensors ("a" again, and "old.extra").
struct index_case {
    const char *label;
    const char *index; // the index file's text; null for none
    // The shards the open takes, by file name, in order; empty when it fails.
    std::vector<std::string> opened;
    const char *line;  // the failure's line after "st_reader: DIR"; null when it opens
};

void PrintTo(const index_case &c, std::ostream *os) {
    *os << c.label;
}

const char *const by_map =
    R"({"metadata":{"total_size":2},"weight_map":{"a":"model-00001-of-00002.safetensors",)"
    R"("b":"model-00002-of-00002.safetensors"}})";
const std::vector<std::string> all_three = {"consolidated.safetensors",
                                            "model-00001-of-00002.safetensors",
                                            "model-00002-of-00002.safetensors"};

class OpenByIndex : public testing::TestWithParam<index_case> {};

TEST_P(OpenByIndex, OpensTheShardsTheIndexNames) {
    const index_case &c = GetParam();
    scratch_dir dir;
    const auto one = [](const char *name, char byte) {
        return shard_bytes(std::string(R"({")") + name +
                               R"(":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})",
                           std::string(1, byte));
    };
    write_file(dir.file("model-00001-of-00002.safetensors"), one("a", 1));
    write_file(dir.file("model-00002-of-00002.safetensors"), one("b", 2));
    write_file(dir.file("consolidated.safetensors"),
               shard_bytes(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},)"
                           R"("old.extra":{"dtype":"U8","shape":[1],"data_offsets":[1,2]}})",
                           std::string("\0\3", 2)));
    if (c.index != nullptr) write_file(dir.file("model.safetensors.index.json"), c.index);
    st_open_opts opts;
    opts.by_index = true;
    st_model m;
    if (c.line != nullptr) {
        EXPECT_FATAL(st_open_dir(m, dir.path().c_str(), opts), "st_reader: " + dir.path() + c.line);
        return;
    }
    st_open_dir(m, dir.path().c_str(), opts);
    std::vector<std::string> opened;
    for (int s = 0; s < m.n_shards; s++) opened.push_back(m.paths[s].substr(dir.path().size() + 1));
    EXPECT_EQ(opened, c.opened);
    // "a" is the indexed shard's wherever the stray one is left out.
    const bool stray = c.opened.front() == "consolidated.safetensors";
    const bool first = c.opened.front() == "model-00001-of-00002.safetensors";
    ASSERT_EQ(st_find(m, "a") != nullptr, stray || first);
    if (st_find(m, "a") != nullptr) {
        std::uint8_t a = 9;
        st_read_raw(m, "a", &a);
        EXPECT_EQ(a, stray ? 0 : 1);
    }
    EXPECT_EQ(st_find(m, "old.extra") != nullptr, stray);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenByIndex,
    testing::Values(
        index_case{"stray_shard_left_out", by_map,
                   {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"},
                   nullptr},
        index_case{"one_of_two_listed",
                   R"({"weight_map":{"b":"model-00002-of-00002.safetensors"}})",
                   {"model-00002-of-00002.safetensors"}, nullptr},
        index_case{"no_index", nullptr, all_three, nullptr},
        index_case{"index_not_json", "not JSON", all_three, nullptr},
        index_case{"no_weight_map", R"({"metadata":{}})", all_three, nullptr},
        index_case{"no_file_names", R"({"weight_map":{"a":3,"b":null}})", all_three, nullptr},
        // A name mapped twice counts by its first mapping.
        index_case{"first_mapping_counts",
                   R"({"weight_map":{"a":"model-00001-of-00002.safetensors",)"
                   R"("a":"gone.safetensors"}})",
                   {"model-00001-of-00002.safetensors"}, nullptr},
        index_case{"missing_shard",
                   R"({"weight_map":{"a":"model-00001-of-00002.safetensors",)"
                   R"("c":"gone.safetensors","d":"gone.safetensors"}})",
                   {},
                   "/model.safetensors.index.json: shard 'gone.safetensors' is missing, yet tensor "
                   "'c' is mapped to it\n"}),
    [](const testing::TestParamInfo<index_case> &info) { return std::string(info.param.label); });

TEST(OpenByIndex, TheDefaultOpenTakesEveryShardOfTheDirectory) {
    scratch_dir dir;
    write_file(dir.file("a.safetensors"), shard_bytes("{}"));
    write_file(dir.file("stray.safetensors"), shard_bytes("{}"));
    write_file(dir.file("model.safetensors.index.json"), R"({"weight_map":{"w":"a.safetensors"}})");
    st_model m;
    st_open_dir(m, dir.path().c_str());
    EXPECT_EQ(m.n_shards, 2);
}

TEST(OpenByIndex, ADirectoryWithoutShardsIsRefused) {
    scratch_dir dir;
    write_file(dir.file("notes.txt"), "no weights here");
    st_open_opts opts;
    opts.by_index = true;
    st_model m;
    EXPECT_FATAL(st_open_dir(m, dir.path().c_str(), opts),
                 "st_reader: " + dir.path() + ": no .safetensors files\n");
    // Without the option, the directory is a model of no tensors.
    st_open_dir(m, dir.path().c_str());
    EXPECT_EQ(m.n_tensors, 0);
}

#if ST_FATAL_THROWS
// failed_shard names the shard whose read failed, which a short read's line
// does not; an open that fails elsewhere leaves it empty.
TEST(OpenFailedShard, NamesTheShardBeingRead) {
    scratch_dir dir;
    write_file(dir.file("a.safetensors"), shard_bytes("{}"));
    write_file(dir.file("b.safetensors"), "abc");
    std::string failed = "stale";
    st_open_opts opts;
    opts.failed_shard = &failed;
    st_model m;
    EXPECT_THROW(st_open_dir(m, dir.path().c_str(), opts), st_error);
    EXPECT_EQ(failed, dir.file("b.safetensors"));
    EXPECT_THROW(st_open_dir(m, dir.file("none").c_str(), opts), st_error);
    EXPECT_EQ(failed, "");
    EXPECT_THROW(st_load_shard(m, dir.file("b.safetensors").c_str(), opts), st_error);
    EXPECT_EQ(failed, dir.file("b.safetensors"));
    st_init(m);
    st_load_shard(m, dir.file("a.safetensors").c_str(), opts);
    EXPECT_EQ(failed, "");
}
#endif

// each_shard_strict: each shard judged as a strict open of it alone judges
// it, its first problem told once the open's own refusals are past.
TEST(OpenEachShardStrict, RefusesWhatAStrictOpenOfOneShardRefusesAfterTheOpensOwnRefusals) {
    scratch_dir dir;
    write_file(dir.file("a.safetensors"),
               shard_bytes(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})", "\1"));
    const std::string b = dir.file("b.safetensors"); // its data begins with a gap
    write_file(b, shard_bytes(R"({"w":{"dtype":"U8","shape":[2],"data_offsets":[2,4]}})", "xxxx"));
    const std::string line = b + ": no tensor covers data bytes [0,2) before 'w'\n";
    {
        st_model m;
        st_open_dir(m, dir.path().c_str());
        EXPECT_EQ(m.n_tensors, 2);
    }
    st_open_opts strict;
    strict.strict = true;
    st_open_opts each;
    each.each_shard_strict = true;
    {
        st_model m;
        EXPECT_FATAL(st_load_shard(m, b.c_str(), strict), line);
    }
    {
        st_model m;
        EXPECT_FATAL(st_load_shard(m, b.c_str(), each), line);
    }
    {
        st_model m;
        EXPECT_FATAL(st_open_dir(m, dir.path().c_str(), each), line);
    }
    // A later shard the open itself refuses is told first.
    write_file(dir.file("c.safetensors"),
               shard_bytes(R"({"i":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})",
                           std::string(8, '\0')));
    {
        st_model m;
        EXPECT_FATAL(st_open_dir(m, dir.path().c_str(), each), "unsupported dtype: I64\n");
    }
}

TEST(OpenEachShardStrict, LeavesWhatSpansShardsToTheStrictOpen) {
    // A name in two shards is sound in each of them alone.
    scratch_dir dir;
    for (const char *file : {"a.safetensors", "b.safetensors"})
        write_file(dir.file(file),
                   shard_bytes(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})", "\1"));
    st_open_opts each;
    each.each_shard_strict = true;
    st_model m;
    st_open_dir(m, dir.path().c_str(), each);
    EXPECT_EQ(m.n_tensors, 2);
    st_open_opts strict;
    strict.strict = true;
    st_model s;
    EXPECT_FATAL(st_open_dir(s, dir.path().c_str(), strict),
                 dir.file("b.safetensors") +
                     ": tensor 'a' name repeated: a lookup returns the first copy, entry 1 of "
                     "a.safetensors\n");
}

} // namespace
