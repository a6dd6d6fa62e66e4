// The writer: the bytes it lays out, what it refuses, files it writes and
// replaces, and what a failed write leaves.
#include "expect_fatal.h"
#include "fixture.h"
#include "write_wrap.h"

#include "st_reader/st_header.h"
#include "st_reader/st_write.h"

#include <algorithm>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// One input tensor, owning what st_write_tensor points to.
struct in_tensor {
    std::string name;
    st_format_dtype dtype;
    std::vector<std::int64_t> shape;
    std::string data;
};

std::vector<st_write_tensor> views(const std::vector<in_tensor> &in) {
    std::vector<st_write_tensor> out;
    for (const in_tensor &t : in)
        out.push_back({t.name, t.dtype, t.shape, t.data.data(), t.data.size()});
    return out;
}

std::string le64(std::uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; i++) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// Entries of a directory but . and ..
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (const dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

struct layout_case {
    const char *label;
    std::vector<in_tensor> tensors;
    bool has_metadata;
    st_write_metadata metadata;
    std::string header;  // the JSON text as written by hand
    std::string padding; // the spaces after it
    std::string data;
};

// The case as the test listing shows it: its label (the record's bytes
// would show its pointers, which differ from run to run).
void PrintTo(const layout_case &c, std::ostream *os) { *os << c.label; }

std::string fill(char c, std::size_t n) { return std::string(n, c); }

const std::vector<layout_case> &layout_cases() {
    static const std::vector<layout_case> cases = {
        {"nothing", {}, false, {}, "{}", "      ", ""},
        {"empty_metadata", {}, true, {}, R"({"__metadata__":{}})", "     ", ""},
        // Widest first; within a width the dtype order (I64 before F64, F32
        // before I32), then names; the sub-byte types after U8, BOOL last.
        {"order",
         {{"u8", ST_FMT_U8, {2}, fill('u', 2)},
          {"f32b", ST_FMT_F32, {1}, fill('b', 4)},
          {"bo", ST_FMT_BOOL, {1}, fill('o', 1)},
          {"f32a", ST_FMT_F32, {1}, fill('a', 4)},
          {"f4", ST_FMT_F4, {2}, fill('4', 1)},
          {"i32", ST_FMT_I32, {1}, fill('i', 4)},
          {"f64", ST_FMT_F64, {1}, fill('d', 8)},
          {"f6", ST_FMT_F6_E2M3, {4}, fill('6', 3)},
          {"bf", ST_FMT_BF16, {1}, fill('h', 2)},
          {"i64", ST_FMT_I64, {1}, fill('l', 8)}},
         false,
         {},
         R"({"i64":{"dtype":"I64","shape":[1],"data_offsets":[0,8]},)"
         R"("f64":{"dtype":"F64","shape":[1],"data_offsets":[8,16]},)"
         R"("f32a":{"dtype":"F32","shape":[1],"data_offsets":[16,20]},)"
         R"("f32b":{"dtype":"F32","shape":[1],"data_offsets":[20,24]},)"
         R"("i32":{"dtype":"I32","shape":[1],"data_offsets":[24,28]},)"
         R"("bf":{"dtype":"BF16","shape":[1],"data_offsets":[28,30]},)"
         R"("u8":{"dtype":"U8","shape":[2],"data_offsets":[30,32]},)"
         R"("f6":{"dtype":"F6_E2M3","shape":[4],"data_offsets":[32,35]},)"
         R"("f4":{"dtype":"F4","shape":[2],"data_offsets":[35,36]},)"
         R"("bo":{"dtype":"BOOL","shape":[1],"data_offsets":[36,37]}})",
         "       ",
         "llllllll" "dddddddd" "aaaa" "bbbb" "iiii" "hh" "uu" "666" "4" "o"},
        // The 16-bit dtypes in the order the format's reference writer gives
        // them (BF16, F16, U16, I16), names in the other order.
        {"sixteen_bits",
         {{"a", ST_FMT_F16, {1}, fill('f', 2)},
          {"b", ST_FMT_BF16, {1}, fill('b', 2)},
          {"c", ST_FMT_I16, {1}, fill('i', 2)},
          {"d", ST_FMT_U16, {1}, fill('u', 2)}},
         false,
         {},
         R"({"b":{"dtype":"BF16","shape":[1],"data_offsets":[0,2]},)"
         R"("a":{"dtype":"F16","shape":[1],"data_offsets":[2,4]},)"
         R"("d":{"dtype":"U16","shape":[1],"data_offsets":[4,6]},)"
         R"("c":{"dtype":"I16","shape":[1],"data_offsets":[6,8]}})",
         "  ",
         "bb" "ff" "uu" "ii"},
        // Metadata first, keys in byte order; a scalar and an empty tensor.
        {"metadata",
         {{"w", ST_FMT_U8, {2, 0}, ""}, {"s", ST_FMT_U8, {}, "s"}},
         true,
         {{"format", "pt"}, {"a", "1"}},
         R"({"__metadata__":{"a":"1","format":"pt"},)"
         R"("s":{"dtype":"U8","shape":[],"data_offsets":[0,1]},)"
         R"("w":{"dtype":"U8","shape":[2,0],"data_offsets":[1,1]}})",
         "       ",
         "s"},
        // Short escapes, \u00xx for the other controls, DEL, '/' and
        // non-ASCII as they are; a header of exactly a multiple of 8.
        {"escapes",
         {{"a\"b\\c\n\r\b\f/\xe2\x82\xac", ST_FMT_U8, {1}, "x"}},
         true,
         {{"k\t", "\x01\x1f\x7f\xc3\xa9"}},
         R"({"__metadata__":{"k\t":"\u0001\u001f)" "\x7f\xc3\xa9"
         R"("},"a\"b\\c\n\r\b\f/)" "\xe2\x82\xac" R"(":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})",
         "",
         "x"},
    };
    return cases;
}

class WriteLayout : public testing::TestWithParam<layout_case> {};

TEST_P(WriteLayout, SerializeGivesTheHandWrittenFile) {
    const layout_case &c = GetParam();
    const std::string header = c.header + c.padding;
    ASSERT_EQ(header.size() % 8, 0u) << "the expected file itself is misaligned";
    const std::string expected = le64(header.size()) + header + c.data;
    const auto t = views(c.tensors);
    EXPECT_EQ(st_serialize(t, c.has_metadata ? &c.metadata : nullptr), expected);
    // The input's order does not show: reversed, the same bytes.
    std::vector<st_write_tensor> reversed(t.rbegin(), t.rend());
    EXPECT_EQ(st_serialize(reversed, c.has_metadata ? &c.metadata : nullptr), expected);
}

TEST_P(WriteLayout, SaveFileWritesTheSameBytes) {
    const layout_case &c = GetParam();
    scratch_dir dir;
    const auto t = views(c.tensors);
    const st_write_metadata *meta = c.has_metadata ? &c.metadata : nullptr;
    st_save_file(dir.file("m.safetensors").c_str(), t, meta);
    EXPECT_EQ(slurp(dir.file("m.safetensors")), st_serialize(t, meta));
    EXPECT_THAT(entries(dir.path()), testing::ElementsAre("m.safetensors"));
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteLayout, testing::ValuesIn(layout_cases()),
                         [](const testing::TestParamInfo<layout_case> &i) { return i.param.label; });

struct refusal_case {
    const char *label;
    std::vector<in_tensor> tensors;
    std::string line;
};

TEST(WriteRefused, EachMistakeGivesItsLine) {
    const std::int64_t big = std::int64_t{1} << 62;
    const std::vector<refusal_case> cases = {
        {"duplicate", {{"w", ST_FMT_U8, {1}, "a"}, {"w", ST_FMT_F16, {1}, "ab"}},
         "st_write: two tensors are named 'w'\n"},
        {"too_few_bytes", {{"w", ST_FMT_F32, {2}, "abc"}},
         "st_write: tensor 'w' has 3 bytes where its shape and F32 need 8\n"},
        {"too_many_bytes", {{"w", ST_FMT_U8, {}, "ab"}},
         "st_write: tensor 'w' has 2 bytes where its shape and U8 need 1\n"},
        {"sub_byte_exact", {{"w", ST_FMT_F6_E3M2, {4}, "ab"}},
         "st_write: tensor 'w' has 2 bytes where its shape and F6_E3M2 need 3\n"},
        {"sub_byte_partial", {{"w", ST_FMT_F4, {3}, "ab"}},
         "st_write: tensor 'w': 3 elements of F4 are 12 bits, no whole number of bytes\n"},
        {"numel_overflow", {{"w", ST_FMT_U8, {big, 4}, ""}},
         "st_write: tensor 'w': the element count of its shape overflows 64 bits\n"},
        {"bits_overflow", {{"w", ST_FMT_F64, {big}, ""}},
         "st_write: tensor 'w': the bit count of its shape overflows 64 bits\n"},
        {"negative", {{"w", ST_FMT_U8, {2, -1}, ""}},
         "st_write: tensor 'w' has the negative dimension -1\n"},
        {"not_utf8", {{"w\xff", ST_FMT_U8, {1}, "a"}},
         "st_write: tensor name 'w\\xFF' is not valid UTF-8\n"},
        {"reserved", {{"__metadata__", ST_FMT_U8, {1}, "a"}},
         "st_write: '__metadata__' names the metadata and cannot name a tensor\n"},
        {"nul_in_name", {{std::string("w\0x", 3), ST_FMT_U8, {1}, "a"}},
         "st_write: tensor name 'w\\x00x' holds a NUL, which readers cut it at\n"},
        {"nul_before_metadata", {{std::string("__metadata__\0", 13), ST_FMT_U8, {1}, "a"}},
         "st_write: tensor name '__metadata__\\x00' holds a NUL, which readers cut it at\n"},
        {"no_dtype", {{"w", static_cast<st_format_dtype>(99), {1}, "a"}},
         "st_write: tensor 'w' has no dtype of the format (99)\n"},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.label);
        const auto t = views(c.tensors);
        EXPECT_FATAL(st_serialize(t, nullptr), c.line);
    }
}

TEST(WriteRefused, MetadataThatIsNotUtf8) {
    const st_write_metadata bad_value = {{"k", "\xc3("}};
    EXPECT_FATAL(st_serialize({}, &bad_value), "st_write: metadata value '\\xC3(' is not valid UTF-8\n");
    const st_write_metadata bad_key = {{"\xe2\x82", "v"}};
    EXPECT_FATAL(st_serialize({}, &bad_key),
                 "st_write: metadata key '\\xE2\\x82' is not valid UTF-8\n");
}

TEST(WriteRefused, HeaderLongerThanOthersRead) {
    // One metadata value makes the header just longer than the limit; one
    // byte less fits.
    const std::size_t frame = std::string(R"({"__metadata__":{"k":""}})").size();
    st_write_metadata meta = {{"k", std::string(ST_OTHERS_MAX_HEADER - frame + 1, 'v')}};
    EXPECT_FATAL(st_serialize({}, &meta),
                 "st_write: the header would be 100000008 bytes, more than the 100000000 a reader "
                 "takes\n");
    meta["k"].pop_back();
    EXPECT_EQ(st_write_plan({}, &meta).head.size(), 8 + ST_OTHERS_MAX_HEADER);
}

TEST(WriteRefused, NothingIsCreatedForARefusedInput) {
    scratch_dir dir;
    const std::vector<in_tensor> in = {{"w", ST_FMT_F32, {2}, "abc"}};
    const auto t = views(in);
    EXPECT_FATAL(st_save_file(dir.file("m.safetensors").c_str(), t, nullptr),
                 "st_write: tensor 'w' has 3 bytes where its shape and F32 need 8\n");
    EXPECT_THAT(entries(dir.path()), testing::IsEmpty());
}

TEST(WriteRefused, BadThreadsAndMissingDirectory) {
    scratch_dir dir;
    st_write_opts opts;
    opts.threads = -1;
    EXPECT_FATAL(st_save_file(dir.file("m").c_str(), {}, nullptr, opts),
                 "st_write: threads must be between 0 and 64, not -1\n");
    const std::string missing = dir.file("no/m.safetensors");
    EXPECT_FATAL(st_save_file(missing.c_str(), {}, nullptr),
                 "st_write: " + missing + ": No such file or directory\n");
}

// Every dtype of the format, read back through an all_dtypes open.
TEST(WriteRoundTrip, EveryDtypeReadsBack) {
    std::vector<in_tensor> in;
    for (int d = 0; d < ST_N_FORMAT_DTYPES; d++) {
        const auto dtype = static_cast<st_format_dtype>(d);
        const std::int64_t numel = 8; // 8 elements fill whole bytes in every dtype
        in.push_back({std::string("t_") + st_format_dtype_text(dtype), dtype, {2, numel / 2},
                      pattern(static_cast<std::size_t>(numel * st_format_dtype_bits(dtype) / 8), 7,
                              static_cast<unsigned>(d))});
    }
    scratch_dir dir;
    const auto t = views(in);
    st_write_opts opts;
    opts.threads = 3;
    st_save_file(dir.file("m.safetensors").c_str(), t, nullptr, opts);
    st_model m;
    st_open_opts o;
    o.all_dtypes = true;
    o.strict = true; // no gaps, no overlaps, sizes exact
    st_open_dir(m, dir.path().c_str(), o);
    ASSERT_EQ(m.n_tensors, ST_N_FORMAT_DTYPES);
    for (const in_tensor &x : in) {
        SCOPED_TRACE(x.name);
        const st_tensor *found = st_find(m, x.name.c_str());
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->format_dtype, x.dtype);
        EXPECT_EQ(found->numel, 8);
        std::string back(static_cast<std::size_t>(found->nbytes), '\0');
        st_read_raw(m, x.name.c_str(), back.data());
        EXPECT_EQ(back, x.data);
    }
}

// Texts far past the JSON reader's designed string cut come back whole: two
// names sharing their first 70000 bytes stay two, and a metadata value of
// 200000 bytes with an escape in it. The metadata file sorts first, so the
// small header after it is parsed into an arena that has held the large
// value. (A header of the most bytes the writer allows is the Python
// tests': this build reads in chunks of a few bytes.)
TEST(WriteRoundTrip, LongNamesAndMetadataReadBackWhole) {
    const std::string shared(70000, 'n');
    const std::vector<in_tensor> in = {{shared + "a", ST_FMT_U8, {1}, "a"},
                                       {shared + "b", ST_FMT_U8, {2}, "bc"}};
    std::string value(200000, 'v');
    value[123456] = '\t'; // written as an escape
    const st_write_metadata meta = {{"k", value}};

    scratch_dir dir;
    st_save_file(dir.file("names.safetensors").c_str(), views(in), nullptr);
    st_save_file(dir.file("meta.safetensors").c_str(), {}, &meta);

    st_model m;
    st_open_dir(m, dir.path().c_str());
    ASSERT_EQ(m.n_tensors, 2);
    for (const in_tensor &x : in) {
        const st_tensor *found = st_find(m, x.name.c_str());
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->name.size(), x.name.size());
        std::string back(static_cast<std::size_t>(found->nbytes), '\0');
        st_read_raw(m, x.name.c_str(), back.data());
        EXPECT_EQ(back, x.data);
    }
    st_header_view view;
    st_header_read(view, st_shard_fd(m, dir.file("meta.safetensors").c_str()));
    ASSERT_FALSE(view.problem);
    ASSERT_EQ(view.metadata.size(), 1u);
    EXPECT_TRUE(std::string_view(view.metadata[0].value, view.metadata[0].value_len) == value);
}

// Tensors of many pieces, crossing piece boundaries, with a ragged end.
std::vector<in_tensor> many_pieces() {
    const std::size_t piece = ST_WRITE_PIECE;
    return {
        {"big", ST_FMT_U8, {static_cast<std::int64_t>(2 * piece + 12345)}, pattern(2 * piece + 12345)},
        {"mid", ST_FMT_F32, {static_cast<std::int64_t>(piece / 8 + 3)}, pattern(piece / 2 + 12, 11, 5)},
        {"small", ST_FMT_U8, {5}, "abcde"},
        {"empty", ST_FMT_U8, {0}, ""},
        {"tail", ST_FMT_U8, {static_cast<std::int64_t>(piece - 7)}, pattern(piece - 7, 13, 1)},
    };
}

// A file of many pieces written by several threads, buffered and direct:
// the same bytes as in memory.
TEST(WriteData, PiecesAndThreadsGiveTheSameBytes) {
    const std::vector<in_tensor> in = many_pieces();
    const auto t = views(in);
    const std::string expected = st_serialize(t, nullptr);
    for (const bool direct : {false, true}) {
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(testing::Message() << "direct " << direct << " threads " << threads);
            scratch_dir dir;
            st_write_opts opts;
            opts.direct = direct;
            opts.threads = threads;
            st_save_file(dir.file("m.safetensors").c_str(), t, nullptr, opts);
            EXPECT_TRUE(slurp(dir.file("m.safetensors")) == expected);
            EXPECT_THAT(entries(dir.path()), testing::ElementsAre("m.safetensors"));
        }
    }
}

// A file system that takes O_DIRECT at open and refuses the writes
// (EINVAL): the save is written whole through the page cache instead.
TEST(WriteData, RefusedDirectWritesAreWrittenThroughThePageCache) {
    ST_NEED_O_DIRECT();
    write_scope scope;
    g_write.refuse_direct = true;
    const std::vector<in_tensor> in = many_pieces();
    const auto t = views(in);
    const std::string expected = st_serialize(t, nullptr);
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        g_write.refused = 0;
        scratch_dir dir(direct_parent());
        st_write_opts opts;
        opts.direct = true;
        opts.threads = threads;
        st_save_file(dir.file("m.safetensors").c_str(), t, nullptr, opts);
        EXPECT_GT(g_write.refused.load(), 0);
        EXPECT_TRUE(slurp(dir.file("m.safetensors")) == expected);
        EXPECT_THAT(entries(dir.path()), testing::ElementsAre("m.safetensors"));
    }
}

class WriteFile : public testing::TestWithParam<bool> {
  protected:
    write_scope scope_;
    void SetUp() override { g_write.no_tmpfile = GetParam(); }
};

TEST_P(WriteFile, ReplacesAnExistingFile) {
    scratch_dir dir;
    const std::string path = dir.file("m.safetensors");
    write_file(path, "old bytes");
    const std::vector<in_tensor> in = {{"w", ST_FMT_U8, {3}, "new"}};
    const auto t = views(in);
    st_save_file(path.c_str(), t, nullptr);
    EXPECT_EQ(slurp(path), st_serialize(t, nullptr));
    EXPECT_THAT(entries(dir.path()), testing::ElementsAre("m.safetensors"));
}

TEST_P(WriteFile, AFailedWriteLeavesTheOldFileAndNothingElse) {
    scratch_dir dir;
    const std::string path = dir.file("m.safetensors");
    write_file(path, "old bytes");
    const std::vector<in_tensor> in = {
        {"w", ST_FMT_U8, {static_cast<std::int64_t>(3 * ST_WRITE_PIECE)}, pattern(3 * ST_WRITE_PIECE)}};
    const auto t = views(in);
    st_write_opts opts;
    opts.threads = 2;
    for (const int after : {0, 2}) {
        SCOPED_TRACE(after);
        g_write.fail_after = after;
        EXPECT_FATAL(st_save_file(path.c_str(), t, nullptr, opts),
                     "st_write: " + path + ": No space left on device\n");
        EXPECT_EQ(slurp(path), "old bytes");
        EXPECT_THAT(entries(dir.path()), testing::ElementsAre("m.safetensors"));
    }
}

TEST_P(WriteFile, AFailedWriteOfANewNameLeavesNothing) {
    scratch_dir dir;
    const std::vector<in_tensor> in = {{"w", ST_FMT_U8, {3}, "new"}};
    const auto t = views(in);
    g_write.fail_after = 0;
    g_write.fail_errno = EIO;
    EXPECT_FATAL(st_save_file(dir.file("m.safetensors").c_str(), t, nullptr),
                 "st_write: " + dir.file("m.safetensors") + ": Input/output error\n");
    EXPECT_THAT(entries(dir.path()), testing::IsEmpty());
}

TEST_P(WriteFile, AFailedSyncOfTheFileLeavesTheOldFileAndNothingElse) {
    scratch_dir dir;
    const std::string path = dir.file("m.safetensors");
    write_file(path, "old bytes");
    const std::vector<in_tensor> in = {{"w", ST_FMT_U8, {3}, "new"}};
    const auto t = views(in);
    g_write.fsync_file_errno = EIO;
    EXPECT_FATAL(st_save_file(path.c_str(), t, nullptr),
                 "st_write: " + path + ": Input/output error\n");
    EXPECT_EQ(slurp(path), "old bytes");
    EXPECT_THAT(entries(dir.path()), testing::ElementsAre("m.safetensors"));
}

// The order no file shows: the data is on the device before any name points
// at it, and the directory is synced once the name is in place. A new name
// is linked straight (unnamed file) or renamed from the temporary name; an
// existing one is replaced by a rename, the unnamed file first linked to a
// temporary name after the link to the target met the old file.
TEST_P(WriteFile, SyncsTheDataBeforeTheNameAndTheDirectoryAfter) {
    const bool named = GetParam();
    struct order_case {
        bool replace;
        std::vector<std::string> steps;
    };
    const std::vector<order_case> cases = {
        {false, named ? std::vector<std::string>{"write", "fsync file", "rename", "fsync dir"}
                      : std::vector<std::string>{"write", "fsync file", "link", "fsync dir"}},
        {true, named ? std::vector<std::string>{"write", "fsync file", "rename", "fsync dir"}
                     : std::vector<std::string>{"write", "fsync file", "link", "link", "rename",
                                                "fsync dir"}},
    };
    for (const order_case &c : cases) {
        SCOPED_TRACE(c.replace ? "replacing a file" : "a new name");
        scratch_dir dir;
        const std::string path = dir.file("m.safetensors");
        if (c.replace) write_file(path, "old bytes");
        const std::vector<in_tensor> in = {{"w", ST_FMT_U8, {3}, "new"}};
        const auto t = views(in);
        {
            const std::lock_guard<std::mutex> lock(g_write.log_lock);
            g_write.log.clear();
        }
        g_write.logging = true;
        st_save_file(path.c_str(), t, nullptr);
        g_write.logging = false;
        const std::lock_guard<std::mutex> lock(g_write.log_lock);
        EXPECT_THAT(g_write.log, testing::ElementsAreArray(c.steps));
        EXPECT_EQ(slurp(path), st_serialize(t, nullptr));
    }
}

// A name longer than the file system takes, and a directory, are refused
// before the first byte: writes fail here with another error, which would
// show instead.
TEST_P(WriteFile, ANameTooLongOrADirectoryIsRefusedBeforeAnyWrite) {
    scratch_dir dir;
    const std::string path = dir.file(std::string(256, 'n'));
    const std::vector<in_tensor> in = {{"w", ST_FMT_U8, {3}, "new"}};
    const auto t = views(in);
    g_write.fail_after = 0;
    g_write.fail_errno = EIO;
    EXPECT_FATAL(st_save_file(path.c_str(), t, nullptr),
                 "st_write: " + path + ": File name too long\n");
    EXPECT_THAT(entries(dir.path()), testing::IsEmpty());
    // So is a directory, or a link to one, which no file can replace.
    ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
    ASSERT_EQ(symlink("d", dir.file("to_d").c_str()), 0);
    for (const char *name : {"d", "to_d"})
        EXPECT_FATAL(st_save_file(dir.file(name).c_str(), t, nullptr),
                     "st_write: " + dir.file(name) + ": Is a directory\n");
    EXPECT_THAT(entries(dir.path()), testing::ElementsAre("d", "to_d"));
    EXPECT_THAT(entries(dir.file("d")), testing::IsEmpty());
    ASSERT_EQ(unlink(dir.file("to_d").c_str()), 0);
    ASSERT_EQ(rmdir(dir.file("d").c_str()), 0);
    // 255 bytes, the most a directory entry holds, are written as any name.
    write_scope::reset();
    g_write.no_tmpfile = GetParam();
    st_save_file(dir.file(std::string(255, 'n')).c_str(), t, nullptr);
    EXPECT_THAT(entries(dir.path()), testing::ElementsAre(std::string(255, 'n')));
}

// Saving to a symbolic link writes the file it leads to and keeps the link,
// as open(path, O_WRONLY | O_CREAT) does: a directory of links into a shared
// store stays one.
struct link_case {
    const char *label;
    // Links made first, (name, text), in the scratch directory: "sub/" is a
    // directory beside them. The save is to the first link.
    std::vector<std::pair<std::string, std::string>> links;
    std::string target;   // the file the save writes, relative to the scratch directory
    bool target_exists;   // it holds old bytes before the save
};

// Named by its label, so that test names do not change from run to run.
void PrintTo(const link_case &c, std::ostream *os) {
    *os << c.label;
}

std::vector<link_case> link_cases() {
    return {
        {"relative_link", {{"m.safetensors", "blob"}}, "blob", true},
        {"chain_of_links", {{"m.safetensors", "a"}, {"a", "sub/b"}, {"sub/b", "c"}}, "sub/c", true},
        {"dangling_link_creates_its_target", {{"m.safetensors", "sub/new"}}, "sub/new", false},
        {"absolute_link", {{"m.safetensors", "@/sub/blob"}}, "sub/blob", true},
        {"link_into_a_linked_directory",
         {{"m.safetensors", "d/blob"}, {"d", "sub"}},
         "sub/blob",
         true},
    };
}

class WriteThroughLink : public testing::TestWithParam<std::tuple<link_case, bool>> {
  protected:
    write_scope scope_;
    void SetUp() override { g_write.no_tmpfile = std::get<1>(GetParam()); }
};

TEST_P(WriteThroughLink, WritesTheLinkedFileAndKeepsTheLinks) {
    const link_case &c = std::get<0>(GetParam());
    scratch_dir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    for (const auto &[name, text] : c.links) {
        // "@" stands for the scratch directory, whose path a case cannot know.
        const std::string to = text[0] == '@' ? dir.path() + text.substr(1) : text;
        ASSERT_EQ(symlink(to.c_str(), dir.file(name).c_str()), 0) << name;
    }
    const std::string target = dir.file(c.target);
    if (c.target_exists) write_file(target, "old bytes");
    const std::vector<in_tensor> in = {{"w", ST_FMT_U8, {3}, "new"}};
    const auto t = views(in);
    st_save_file(dir.file(c.links.front().first).c_str(), t, nullptr);
    EXPECT_EQ(slurp(target), st_serialize(t, nullptr));
    for (const auto &[name, text] : c.links) {
        struct stat sb {};
        ASSERT_EQ(lstat(dir.file(name).c_str(), &sb), 0) << name;
        EXPECT_TRUE(S_ISLNK(sb.st_mode)) << name << " is no longer a link";
    }
    // Nothing else is left: no temporary name beside the link or the target.
    std::vector<std::string> top = {"sub"}, sub;
    const auto place = [&](const std::string &name) {
        if (name.rfind("sub/", 0) == 0)
            sub.push_back(name.substr(4));
        else
            top.push_back(name);
    };
    for (const auto &[name, text] : c.links) place(name);
    place(c.target);
    std::sort(top.begin(), top.end());
    std::sort(sub.begin(), sub.end());
    EXPECT_EQ(entries(dir.path()), top);
    EXPECT_EQ(entries(dir.file("sub")), sub);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteThroughLink,
                         testing::Combine(testing::ValuesIn(link_cases()),
                                          testing::Values(false, true)),
                         [](const testing::TestParamInfo<std::tuple<link_case, bool>> &i) {
                             return std::string(std::get<0>(i.param).label) +
                                    (std::get<1>(i.param) ? "_named_temporary" : "_unnamed");
                         });

TEST(WriteThroughLinkRefused, ALoopOfLinksIsRefusedAndLeftAsItWas) {
    scratch_dir dir;
    ASSERT_EQ(symlink("b", dir.file("a").c_str()), 0);
    ASSERT_EQ(symlink("a", dir.file("b").c_str()), 0);
    const std::vector<in_tensor> in = {{"w", ST_FMT_U8, {3}, "new"}};
    const auto t = views(in);
    EXPECT_FATAL(st_save_file(dir.file("a").c_str(), t, nullptr),
                 "st_write: " + dir.file("a") + ": Too many levels of symbolic links\n");
    EXPECT_THAT(entries(dir.path()), testing::ElementsAre("a", "b"));
}

INSTANTIATE_TEST_SUITE_P(Modes, WriteFile, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &i) {
                             return i.param ? "named_temporary" : "unnamed";
                         });

TEST(WriteFileMode, NewFilesGetTheUsualPermissions) {
    scratch_dir dir;
    const mode_t old = umask(022);
    st_save_file(dir.file("m.safetensors").c_str(), {}, nullptr);
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(dir.file("m.safetensors").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

} // namespace
