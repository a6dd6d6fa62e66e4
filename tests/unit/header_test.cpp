// The header view, the dtype texts of the format, and how text from files
// is shown in messages.
#include "fixture.h"
#include "st/st_dtype.h"
#include "st/st_fatal.h"
#include "st/st_header_fast.h"
#include "st/st_text.h"
#include "st_reader/st_header.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <cctype>
#include <string>
#include <vector>

using namespace st_internal;

namespace {

// The header view of a shard file holding header and data, written to a
// scratch directory and read back.
void read_shard_header(st_header_view &v, const std::string &header, const std::string &data = "") {
    scratch_dir dir;
    const std::string path = dir.file("m.safetensors");
    write_file(path, shard_bytes(header, data));
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    st_header_read(v, fd);
    close(fd);
}

TEST(DtypeText, BitsAndSpans) {
    const struct {
        const char *text;
        int bits;
        std::int64_t numel, span;
    } cases[] = {
        {"BOOL", 8, 3, 3},
        {"F8_E8M0", 8, 5, 5},
        {"BF16", 16, 3, 6},
        {"C64", 64, 2, 16},
        {"U64", 64, 1, 8},
        {"F4", 4, 3, 2},
        {"F4", 4, 4, 2},
        {"F6_E2M3", 6, 5, 4},
        {"F6_E3M2", 6, 4, 3},
        {"F4", 4, 0, 0},
        {"I64", 64, INT64_MAX / 8, INT64_MAX / 8 * 8},
        {"I64", 64, INT64_MAX / 8 + 1, -1},
        {"F4", 4, INT64_MAX, INT64_MAX / 2 + 1},
        {"bf16", 0, 1, -1},
        {"", 0, 1, -1},
        {"F32", 32, -1, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(st_dtype_text_bits(c.text), c.bits) << c.text;
        EXPECT_EQ(st_dtype_text_span(c.text, c.numel), c.span) << c.text << " " << c.numel;
    }
    st_dtype d;
    EXPECT_TRUE(st_dtype_parse("I8", d));
    EXPECT_EQ(d, ST_BYTE);
    EXPECT_FALSE(st_dtype_parse("I64", d));
    for (int i = 0; i < st_n_dtype_texts; i++)
        EXPECT_GT(st_dtype_text_bits(st_dtype_texts[i].text), 0) << st_dtype_texts[i].text;
}

// The one parse of a dtype text finds each text of the table at its own
// index and nothing else: no prefix, no extension, no other case, no text
// with a NUL inside, whether the text fits one word or not.
TEST(DtypeText, OneParseForEveryText) {
    for (int i = 0; i < st_n_dtype_texts; i++) {
        const std::string text = st_dtype_texts[i].text;
        EXPECT_EQ(st_dtype_index(text), i) << text;
        EXPECT_EQ(st_dtype_texts[i].format, i) << text;
        EXPECT_EQ(st_dtype_index(text.substr(0, text.size() - 1)), -1) << text;
        EXPECT_EQ(st_dtype_index(text + "X"), -1) << text;
        EXPECT_EQ(st_dtype_index(std::string(text).append(1, '\0')), -1) << text;
        std::string lower = text;
        for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(st_dtype_index(lower), -1) << text;
        st_format_dtype f;
        ASSERT_TRUE(st_format_dtype_parse(text, f)) << text;
        EXPECT_STREQ(st_format_dtype_text(f), text.c_str());
        EXPECT_EQ(st_format_dtype_bits(f), st_dtype_texts[i].bits);
        EXPECT_EQ(st_format_dtype_size(f), st_dtype_texts[i].bits % 8 == 0 ? st_dtype_texts[i].bits / 8 : 0);
        st_dtype reader;
        EXPECT_EQ(st_dtype_parse(text, reader), st_dtype_texts[i].reader != ST_OTHER) << text;
    }
    EXPECT_EQ(st_dtype_index("F8_E4M3FNUY"), -1);
    EXPECT_EQ(st_dtype_index(""), -1);
    EXPECT_EQ(st_format_dtype_size(static_cast<st_format_dtype>(ST_N_FORMAT_DTYPES)), 0);
}

// Every entry of a header comes back, each with its own first problem,
// where st_open_dir stops at the first one.
TEST(HeaderView, EveryEntryWithItsProblem) {
    const std::string header = R"({"ok":{"dtype":"I64","shape":[2,1],"data_offsets":[0,16]},)"
                               R"("__metadata__":{"a":"b","n":2},"bad":{"dtype":"U8"},)"
                               R"("far":{"dtype":"U8","shape":[1],"data_offsets":[0,17]},)"
                               R"("huge":{"dtype":"U8","shape":[-1],"data_offsets":[0,0]}})";
    st_header_view v;
    read_shard_header(v, header, pattern(16));
    EXPECT_FALSE(v.problem);
    EXPECT_EQ(v.data_start, 8 + static_cast<std::int64_t>(header.size()));
    EXPECT_EQ(v.text(), header);
    ASSERT_EQ(v.entries.size(), 4u);
    const st_header_entry &ok = v.entries[0];
    EXPECT_STREQ(ok.name, "ok");
    EXPECT_STREQ(ok.dtype, "I64");
    EXPECT_EQ(ok.n_dims, 2);
    EXPECT_EQ(st_header_dim(ok, 0), 2);
    EXPECT_EQ(st_header_dim(ok, 1), 1);
    EXPECT_EQ(ok.offset, v.data_start);
    EXPECT_EQ(ok.nbytes, 16);
    EXPECT_EQ(ok.numel, 2);
    EXPECT_FALSE(ok.problem);
    EXPECT_EQ(st_header_problem_text(v.entries[1].problem),
              "has malformed dtype/data_offsets/shape");
    EXPECT_EQ(st_header_problem_text(v.entries[2].problem),
              "data_offsets [0,17] out of file bounds (" + std::to_string(v.file_size) + ")");
    EXPECT_EQ(v.entries[3].problem.fault, ST_HDR_SHAPE_OVERFLOW);
    EXPECT_EQ(v.n_metadata, 1);
    ASSERT_EQ(v.metadata.size(), 2u);
    EXPECT_STREQ(v.metadata[0].value, "b");
    EXPECT_EQ(v.metadata[1].value, nullptr);
    EXPECT_STREQ(v.metadata[1].kind, "number");
}

// The element count is the product of the dimensions while it fits in
// int64, and a shape overflow the first dimension that would take it past
// 2^63-1: 3 * 2^61 fits, 4 * 2^61 = 2^63 does not.
// One view reads the headers of a model's shards one after another: its
// text block is kept for the next header while that fits and the block is
// at most twice its need (or 1 MiB), so pages once faulted in serve again,
// and a huge header's block is not held through the small ones after it.
TEST(HeaderView, KeepsItsTextBlockFromOneReadToTheNext) {
    const auto header_of = [](std::size_t pad) {
        return R"({"__metadata__":{"pad":")" + std::string(pad, 'p') +
               R"("},"t":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})";
    };
    const struct {
        std::size_t pad;
        bool same_block; // the previous read's block holds this header
    } steps[] = {
        {300000, false},  // the first block
        {200000, true},   // fits, and 300 KB is below 1 MiB
        {300000, true},   // fits exactly
        {3000000, false}, // larger: a new block
        {2000000, true},  // fits within twice its need
        {100000, false},  // 3 MB for 100 KB: given back
        {10, true},
    };
    st_header_view v;
    const char *last = nullptr;
    for (const auto &step : steps) {
        const std::string header = header_of(step.pad);
        read_shard_header(v, header, "x");
        ASSERT_FALSE(v.problem) << step.pad;
        EXPECT_EQ(v.text(), header) << step.pad;
        ASSERT_EQ(v.entries.size(), 1u);
        EXPECT_STREQ(v.entries[0].name, "t");
        EXPECT_GE(st_header_text_capacity(v), header.size() + 1);
        if (last != nullptr && step.same_block) {
            EXPECT_EQ(v.text().data(), last) << step.pad;
        }
        if (!step.same_block) {
            EXPECT_EQ(st_header_text_capacity(v), header.size() + 1) << step.pad;
        }
        last = v.text().data();
    }
}

TEST(HeaderView, ShapeOverflowsExactlyPastInt64) {
    const struct {
        const char *shape;
        std::int64_t numel; // -1: the shape overflows
    } cases[] = {
        {"[3,2305843009213693952]", 6917529027641081856},
        {"[2305843009213693952,3]", 6917529027641081856},
        {"[4,2305843009213693952]", -1},
        {"[2305843009213693952,4]", -1},
        {"[1,4611686018427387904,1]", 4611686018427387904},
        {"[2,4611686018427387904]", -1},
        {"[4611686018427387904,2,0]", -1},
        {"[0,4611686018427387904,2]", 0},
        {"[9223372036854775807]", 9223372036854775807}, // read exactly, not as 2^63
        {"[9223372036854775808]", -1},
        {"[2147483648,4294967295]", 9223372034707292160},
        {"[2147483648,4294967296]", -1},
        {"[]", 1},
    };
    std::string header = "{";
    for (std::size_t i = 0; i < std::size(cases); i++)
        header += (i ? ",\"t" : "\"t") + std::to_string(i) +
                  R"(":{"dtype":"U8","data_offsets":[0,0],"shape":)" + cases[i].shape + "}";
    header += "}";
    st_header_view v;
    read_shard_header(v, header);
    ASSERT_FALSE(v.problem) << st_header_problem_text(v.problem);
    ASSERT_EQ(v.entries.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); i++) {
        const st_header_entry &e = v.entries[i];
        if (cases[i].numel < 0) {
            EXPECT_EQ(e.problem.fault, ST_HDR_SHAPE_OVERFLOW) << cases[i].shape;
        } else {
            EXPECT_FALSE(e.problem) << cases[i].shape << ": " << st_header_problem_text(e.problem);
            EXPECT_EQ(e.numel, cases[i].numel) << cases[i].shape;
        }
    }
}

// Integers written as digits are read exactly, where a double rounds them
// past 2^53: 2^53 + 1, a 16-digit one that rounds up to 10^16, and one of
// 18 digits; dimensions and offsets alike. Other forms of a number are
// still taken through a double, truncated.
TEST(HeaderView, IntegersAreReadExactly) {
    const struct {
        const char *shape, *offsets;
        std::vector<std::int64_t> dims;
        std::string problem; // "" for a sound entry
    } cases[] = {
        {"[9007199254740993,0]", "[0,0]", {9007199254740993, 0}, ""},
        {"[0,123456789012345678]", "[0,0]", {0, 123456789012345678}, ""},
        {"[9999999999999999,0]", "[0,0]", {9999999999999999, 0}, ""},
        {"[999999999999999,0]", "[0,0]", {999999999999999, 0}, ""},
        {"[9007199254740993.0,0]", "[0,0]", {9007199254740992, 0}, ""},
        {"[1]", "[9007199254740993,9007199254740993]", {},
         "data_offsets [9007199254740993,9007199254740993] out of file bounds (FILE)"},
        {"[1]", "[0,123456789012345678]", {},
         "data_offsets [0,123456789012345678] out of file bounds (FILE)"},
    };
    std::string header = "{";
    for (std::size_t i = 0; i < std::size(cases); i++)
        header += (i ? ",\"t" : "\"t") + std::to_string(i) + R"(":{"dtype":"U8","shape":)" +
                  cases[i].shape + ",\"data_offsets\":" + cases[i].offsets + "}";
    header += "}";
    st_header_view v;
    read_shard_header(v, header);
    ASSERT_EQ(v.entries.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); i++) {
        const st_header_entry &e = v.entries[i];
        std::string want = cases[i].problem;
        if (const auto at = want.find("FILE"); at != std::string::npos)
            want.replace(at, 4, std::to_string(v.file_size));
        EXPECT_EQ(e.problem ? st_header_problem_text(e.problem) : "", want) << cases[i].shape;
        if (e.problem) continue;
        std::vector<std::int64_t> dims;
        for (int d = 0; d < e.n_dims; d++) dims.push_back(st_header_dim(e, d));
        EXPECT_EQ(dims, cases[i].dims) << cases[i].shape;
    }
}

TEST(TextClass, ControlsAndPlainText) {
    const struct {
        const char *bytes;
        st_text_class cls;
        std::size_t len;
    } cases[] = {
        {"a", ST_TEXT_PLAIN, 1},
        {"\x1b", ST_TEXT_CONTROL, 1},
        {"\x7f", ST_TEXT_CONTROL, 1},
        {"\x9b", ST_TEXT_CONTROL, 1},
        {"\x80", ST_TEXT_CONTROL, 1},
        {"\xa0", ST_TEXT_INVALID, 1},
        {"\xff", ST_TEXT_INVALID, 1},
        {"\xc2\x85", ST_TEXT_CONTROL, 2},
        {"\xc2\x9b", ST_TEXT_CONTROL, 2},
        {"\xc2\xa0", ST_TEXT_PLAIN, 2},
        {"\xc3\xa9", ST_TEXT_PLAIN, 2},
        {"\xc3\x9b", ST_TEXT_PLAIN, 2},
        {"\xe2\x80\xa8", ST_TEXT_CONTROL, 3},
        {"\xe2\x80\xa9", ST_TEXT_CONTROL, 3},
        {"\xe2\x80\xaa", ST_TEXT_CONTROL, 3},
        {"\xe2\x80\xae", ST_TEXT_CONTROL, 3},
        {"\xe2\x80\xaf", ST_TEXT_PLAIN, 3},
        {"\xe2\x81\xa6", ST_TEXT_CONTROL, 3},
        {"\xe2\x81\xa9", ST_TEXT_CONTROL, 3},
        {"\xe2\x81\xaa", ST_TEXT_PLAIN, 3},
        {"\xe2\x80\x94", ST_TEXT_PLAIN, 3},
        {"\xf0\x9f\x98\x80", ST_TEXT_PLAIN, 4},
        {"\xed\xa0\x80", ST_TEXT_INVALID, 1},
        {"\xc0\x80", ST_TEXT_INVALID, 1},
    };
    for (const auto &c : cases) {
        const std::string_view s = c.bytes;
        std::size_t len = 0;
        unsigned cp = 0;
        EXPECT_EQ(
            st_text_next(reinterpret_cast<const unsigned char *>(s.data()), s.size(), len, cp),
            c.cls)
            << testing::PrintToString(s);
        EXPECT_EQ(len, c.len) << testing::PrintToString(s);
    }
}

TEST(FatalMessage, EscapesEveryControlAndKeepsOtherText) {
    EXPECT_EXIT(st_fatal("n\xC2\x85 \xE2\x80\xA8 \xE2\x81\xA7 \x9B[2J \xC3\xA9\xC3\x9B \xFF ok\n"),
                testing::ExitedWithCode(1),
                "^n\\\\xC2\\\\x85 \\\\xE2\\\\x80\\\\xA8 \\\\xE2\\\\x81\\\\xA7 \\\\x9B\\[2J "
                "\xC3\xA9\xC3\x9B \xFF ok\n$");
}

} // namespace
