// The helpers an embedding program uses beside the whole-tensor read: dtype
// names and sizes, and reads of part of a tensor.
#include "expect_fatal.h"
#include "fixture.h"
#include "st_reader/st.h"

#include <climits>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

TEST(Dtype, NamesAndElementSizes) {
    const struct {
        st_dtype d;
        const char *name;
        int size;
    } rows[] = {
        {ST_BF16, "BF16", 2}, {ST_F16, "F16", 2}, {ST_F32, "F32", 4}, {ST_BYTE, "U8/I8", 1}};
    for (const auto &r : rows) {
        EXPECT_STREQ(st_dtype_name(r.d), r.name);
        EXPECT_EQ(st_dtype_size(r.d), r.size) << r.name;
    }
    EXPECT_STREQ(st_dtype_name(static_cast<st_dtype>(9)), "?");
    EXPECT_EQ(st_dtype_size(static_cast<st_dtype>(-1)), 0);
}

// One F32 tensor "w" of 4 rows of 3 elements (12 bytes a row), after an
// unrelated tensor so that its data does not start at the data region.
struct range_model {
    scratch_dir dir;
    std::string data = pattern(4 + 48);
    st_model m;
    range_model() {
        write_file(dir.file("m.safetensors"),
                   shard_bytes(R"({"pad":{"dtype":"U8","shape":[4],"data_offsets":[0,4]},)"
                               R"("w":{"dtype":"F32","shape":[4,3],"data_offsets":[4,52]}})",
                               data));
        st_open_dir(m, dir.path().c_str());
    }
};

TEST(ReadRange, ReadsRowsOfATensor) {
    range_model r;
    const st_tensor *t = st_find(r.m, "w");
    ASSERT_NE(t, nullptr);
    const std::int64_t row_bytes = 3 * st_dtype_size(t->dtype);
    // Rows [1, 3), then every single row, then the whole tensor and an
    // empty range at its end.
    const struct {
        std::int64_t r0, r1;
    } rows[] = {{1, 3}, {0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 4}, {4, 4}};
    for (const auto &row : rows) {
        const std::int64_t off = row.r0 * row_bytes, n = (row.r1 - row.r0) * row_bytes;
        std::string out(static_cast<std::size_t>(n), '\0');
        st_read_range(r.m, "w", off, n, out.data());
        EXPECT_EQ(out,
                  r.data.substr(static_cast<std::size_t>(4 + off), static_cast<std::size_t>(n)))
            << row.r0 << ".." << row.r1;
    }
}

TEST(ReadRange, RangesOutsideTheTensorAreRefused) {
    range_model r;
    const struct {
        std::int64_t off, n;
    } rows[] = {
        {0, 49},                // one byte past the end
        {48, 1},                // starts at the end
        {49, 0},                // starts past the end, even when empty
        {-1, 2},                // negative offset
        {0, -1},                // negative length
        {8, INT64_MAX},         // offset + length would overflow
        {INT64_MAX, INT64_MAX}, // both huge
        {INT64_MIN, 0},
    };
    char out[64];
    for (const auto &row : rows) {
        EXPECT_FATAL(st_read_range(r.m, "w", row.off, row.n, out),
                     "read range: tensor 'w': " + std::to_string(row.n) + " bytes at offset " +
                         std::to_string(row.off) + " lie outside its 48 bytes\n");
    }
    EXPECT_FATAL(st_read_range(r.m, "nope", 0, 0, out), "missing tensor: nope\n");
}

TEST(ReadRange, ATruncatedFileGivesTheHonestShortRead) {
    range_model r;
    const std::int64_t w = st_find(r.m, "w")->offset;
    // 30 of w's 48 bytes remain: bytes [24, 48) start at w + 24, 6 of them there.
    ASSERT_EQ(truncate(r.dir.file("m.safetensors").c_str(), static_cast<off_t>(w + 30)), 0);
    char out[24];
    EXPECT_FATAL(st_read_range(r.m, "w", 24, 24, out),
                 "pread raw: short read at EOF (off " + std::to_string(w + 24) +
                     ", 6/24 bytes) \u2014 truncated file?\n");
}

} // namespace
