#include "case_files.h"
#include "expect_fatal.h"
#include "fixture.h"
#include "st_reader/st.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string em_dash = "\u2014";

std::string entry(const std::string &name, const std::string &body) {
    return "\"" + name + "\":" + body;
}
std::string u8_entry(const std::string &name, std::int64_t begin, std::int64_t end) {
    return entry(name, R"({"dtype":"U8","shape":[)" + std::to_string(end - begin) +
                           R"(],"data_offsets":[)" + std::to_string(begin) + "," +
                           std::to_string(end) + "]}");
}

// ---------------------------------------------------------------------------
// Discovery, order and the loaded table.

TEST(OpenDir, LoadsShardsInNameOrderWithEveryField) {
    scratch_dir dir;
    // Written b first, so a listing in creation order would give b first.
    const std::string b_hdr =
        "{" + entry("b.w", R"({"dtype":"F32","shape":[2,2],"data_offsets":[0,16]})") + "}";
    write_file(dir.file("b.safetensors"), shard_bytes(b_hdr, pattern(16, 5, 1)));
    const std::string a_hdr =
        "{" + entry("__metadata__", R"({"format":"pt"})") + "," +
        entry("a.y", R"({"dtype":"BF16","shape":[3],"data_offsets":[4,10],"extra":1})") + "," +
        entry("a.x", R"({"shape":[],"dtype":"F16","data_offsets":[0,4]})") + "," +
        entry("a.z", R"({"dtype":"I8","shape":[0,5],"data_offsets":[10,10]})") + "}";
    write_file(dir.file("a.safetensors"), shard_bytes(a_hdr, pattern(10)));

    st_model m;
    st_open_dir(m, dir.path().c_str());
    ASSERT_EQ(m.n_shards, 2);
    EXPECT_EQ(m.paths[0], dir.file("a.safetensors"));
    EXPECT_EQ(m.paths[1], dir.file("b.safetensors"));
    ASSERT_EQ(m.n_tensors, 4);

    struct want {
        const char *name;
        int shard;
        std::int64_t offset, nbytes;
        st_dtype dtype;
        std::int64_t numel;
    };
    const std::int64_t a_data = 8 + static_cast<std::int64_t>(a_hdr.size());
    const std::int64_t b_data = 8 + static_cast<std::int64_t>(b_hdr.size());
    const want rows[] = {
        {"a.y", 0, a_data + 4, 6, ST_BF16, 3},
        {"a.x", 0, a_data, 4, ST_F16, 1},
        {"a.z", 0, a_data + 10, 0, ST_BYTE, 0},
        {"b.w", 1, b_data, 16, ST_F32, 4},
    };
    for (int i = 0; i < 4; i++) {
        const st_tensor &t = m.tensors[i];
        EXPECT_EQ(t.name, rows[i].name) << i;
        EXPECT_EQ(t.fd, m.fds[rows[i].shard]) << i;
        EXPECT_EQ(t.offset, rows[i].offset) << i;
        EXPECT_EQ(t.nbytes, rows[i].nbytes) << i;
        EXPECT_EQ(t.dtype, rows[i].dtype) << i;
        EXPECT_EQ(t.numel, rows[i].numel) << i;
        EXPECT_EQ(st_find(m, rows[i].name), &t) << i;
    }
    EXPECT_EQ(m.index_cap, 8);

    std::string out(16, '\0');
    st_read_raw(m, "b.w", out.data());
    EXPECT_EQ(out, pattern(16, 5, 1));
    out.assign(6, '\0');
    st_read_raw(m, "a.y", out.data());
    EXPECT_EQ(out, pattern(10).substr(4, 6));
}

TEST(OpenDir, ShardsOfMixedSizesEachGetTheirOwnTree) {
    // One arena serves every header in turn: trees of growing and shrinking
    // size, and a string large enough for a block of its own, must not mix.
    scratch_dir dir;
    const int counts[] = {2000, 1, 5000, 3};
    int total = 0;
    for (int s = 0; s < 4; s++) {
        std::string h = "{";
        for (int i = 0; i < counts[s]; i++) {
            std::string name = "s" + std::to_string(s) + "." + std::to_string(i);
            if (s == 1) name += std::string(60000, 'L');
            h += (i ? "," : "") + u8_entry(name, i, i + 1);
        }
        write_file(dir.file("m" + std::to_string(s) + ".safetensors"),
                   shard_bytes(h + "}", pattern(static_cast<std::size_t>(counts[s]))));
        total += counts[s];
    }
    st_model m;
    st_open_dir(m, dir.path().c_str());
    ASSERT_EQ(m.n_tensors, total);
    int k = 0;
    for (int s = 0; s < 4; s++) {
        for (int i = 0; i < counts[s]; i++, k++) {
            std::string name = "s" + std::to_string(s) + "." + std::to_string(i);
            if (s == 1) name += std::string(60000, 'L');
            ASSERT_EQ(m.tensors[k].name, name);
            ASSERT_EQ(m.tensors[k].fd, m.fds[s]);
            ASSERT_EQ(st_find(m, name.c_str()), &m.tensors[k]);
        }
    }
}

TEST(LoadShard, RegistersOneFileAndReusesItsDescriptor) {
    // st_load_shard on its own, as a caller that picks its files would use it.
    scratch_dir dir;
    const std::string path = dir.file("only.bin");
    write_file(path, shard_bytes("{" + u8_entry("w", 0, 3) + "}", "xyz"));
    st_model m;
    st_init(m);
    st_load_shard(m, path.c_str());
    st_load_shard(m, path.c_str()); // the same path: one shard, its tensors twice
    st_build_index(m);
    ASSERT_EQ(m.n_shards, 1);
    ASSERT_EQ(m.n_tensors, 2);
    EXPECT_EQ(m.tensors[0].fd, m.fds[0]);
    EXPECT_EQ(m.tensors[1].fd, m.fds[0]);
    EXPECT_EQ(st_find(m, "w"), &m.tensors[0]);
    char out[3];
    st_read_raw(m, "w", out);
    EXPECT_EQ(std::string(out, 3), "xyz");
}

TEST(OpenDir, TakesOnlyTheExactSuffixAfterTheLastDot) {
    scratch_dir dir;
    const std::string one = shard_bytes("{" + u8_entry("t", 0, 1) + "}", "x");
    for (const char *name : {"model.safetensors.bak", "x.SAFETENSORS", "safetensors", "notes.txt",
                             "a.safetensor", "b.safetensorsx"})
        write_file(dir.file(name), one);
    write_file(dir.file(".safetensors"), one);
    st_model m;
    st_open_dir(m, dir.path().c_str());
    ASSERT_EQ(m.n_shards, 1);
    EXPECT_EQ(m.paths[0], dir.file(".safetensors"));
    EXPECT_EQ(m.n_tensors, 1);
}

TEST(OpenDir, NoShardsGiveAnEmptyIndexedModel) {
    scratch_dir dir;
    write_file(dir.file("readme.md"), "hello");
    st_model m;
    st_open_dir(m, dir.path().c_str());
    EXPECT_EQ(m.n_shards, 0);
    EXPECT_EQ(m.n_tensors, 0);
    ASSERT_EQ(m.index_cap, 1);
    EXPECT_EQ(m.index[0].pos, -1);
}

TEST(OpenDir, HeadersWithoutTensorsAreAccepted) {
    scratch_dir dir;
    write_file(dir.file("a.safetensors"), shard_bytes("{}"));
    write_file(dir.file("b.safetensors"), shard_bytes(R"( {"__metadata__":[1,{"x":"y"}]} )"));
    write_file(dir.file("c.safetensors"), shard_bytes(R"({"__metadata__":7})", "trailing data"));
    st_model m;
    st_open_dir(m, dir.path().c_str());
    EXPECT_EQ(m.n_shards, 3);
    EXPECT_EQ(m.n_tensors, 0);
}

TEST(OpenDir, Accepts512Shards) {
    scratch_dir dir;
    for (int i = 0; i < ST_MAX_SHARDS; i++)
        write_file(dir.file("s" + std::to_string(1000 + i) + ".safetensors"),
                   shard_bytes("{" + u8_entry("t" + std::to_string(i), 0, 1) + "}", "z"));
    st_model m;
    st_open_dir(m, dir.path().c_str());
    EXPECT_EQ(m.n_shards, 512);
    ASSERT_EQ(m.n_tensors, 512);
    for (int i = 0; i < 512; i++) ASSERT_EQ(m.tensors[i].name, "t" + std::to_string(i));
    EXPECT_EQ(m.paths[511], dir.file("s1511.safetensors"));
}

TEST(OpenDir, ShardsAreTakenInStrcmpOrderWhateverTheListing) {
    // Names that are prefixes of each other, bytes above 0x7f (strcmp
    // compares them as unsigned) and digits of unequal width, written in a
    // scrambled order so that the in-place reordering meets cycles of every
    // length.
    std::vector<std::string> names = {"a",   "a0",  "ab",  "b",   "B",     "\xc3\xa9", "z9",
                                      "z10", "z1",  "_",   "a00", "\x7f", "0",       "00"};
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end(), [](const std::string &x, const std::string &y) {
        return std::strcmp(x.c_str(), y.c_str()) < 0;
    });
    for (std::size_t step : {5u, 3u, 1u}) {
        scratch_dir dir;
        for (std::size_t k = 0; k < names.size(); k++) {
            const std::string &n = names[(k * step + 7) % names.size()];
            write_file(dir.file(n + ".safetensors"),
                       shard_bytes("{" + u8_entry("t" + n, 0, 1) + "}", "x"));
        }
        st_model m;
        st_open_dir(m, dir.path().c_str());
        ASSERT_EQ(m.n_shards, static_cast<int>(names.size())) << step;
        for (std::size_t i = 0; i < sorted.size(); i++) {
            EXPECT_EQ(m.paths[i], dir.file(sorted[i] + ".safetensors")) << step << " " << i;
            EXPECT_EQ(m.tensors[i].name, "t" + sorted[i]) << step << " " << i;
        }
    }
}

// Positive entry shapes: one tensor "a" and its expected fields.
struct good_case {
    const char *what;
    std::string header;
    std::size_t data_size;
    std::int64_t begin, nbytes, numel;
    st_dtype dtype = ST_BYTE;
};

TEST(OpenDir, EntryValuesAsTheyAreTaken) {
    const good_case cases[] = {
        {"empty range", R"({"a":{"dtype":"U8","shape":[0],"data_offsets":[5,5]}})", 8, 5, 0, 0},
        {"fractions truncate", R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[1.9,3.9]}})", 8, 1,
         2, 2},
        {"third item ignored", R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1,99999]}})", 1,
         0, 1, 1},
        {"string item is 0", R"({"a":{"dtype":"U8","shape":[3],"data_offsets":["7",3]}})", 3, 0, 3,
         3},
        {"end at end of file", R"({"a":{"dtype":"U8","shape":[4],"data_offsets":[4,8]}})", 8, 4, 4,
         4},
        {"zero times huge",
         R"({"a":{"dtype":"U8","shape":[0,4611686018427387904],"data_offsets":[0,0]}})", 0, 0, 0,
         0},
        {"largest product",
         R"({"a":{"dtype":"U8","shape":[2,2305843009213693952],"data_offsets":[0,0]}})", 0, 0, 0,
         4611686018427387904},
        {"non-number dims count 0",
         R"({"a":{"dtype":"U8","shape":["x",true],"data_offsets":[0,0]}})", 0, 0, 0, 0},
        {"nbytes not checked against numel",
         R"({"a":{"dtype":"F32","shape":[1000],"data_offsets":[0,2]}})", 2, 0, 2, 1000, ST_F32},
        {"duplicate member: first wins",
         R"({"a":{"dtype":"U8","dtype":"XX","shape":[1],"data_offsets":[0,1]}})", 1, 0, 1, 1},
        {"dtype cut by NUL reads as U8",
         R"({"a":{"dtype":"U8\u0000x","shape":[1],"data_offsets":[0,1]}})", 1, 0, 1, 1},
        {"I8 shares the byte code", R"({"a":{"dtype":"I8","shape":[1],"data_offsets":[0,1]}})", 1,
         0, 1, 1},
        {"empty shape", R"({"a":{"dtype":"F32","shape":[],"data_offsets":[0,4]}})", 4, 0, 4, 1,
         ST_F32},
        {"text after the root",
         std::string(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})") + "\0 junk {[", 1,
         0, 1, 1},
    };
    for (const auto &c : cases) {
        scratch_dir dir;
        write_file(dir.file("m.safetensors"), shard_bytes(c.header, pattern(c.data_size)));
        st_model m;
        st_open_dir(m, dir.path().c_str());
        ASSERT_EQ(m.n_tensors, 1) << c.what;
        const st_tensor &t = m.tensors[0];
        EXPECT_EQ(t.name, "a") << c.what;
        EXPECT_EQ(t.offset, 8 + static_cast<std::int64_t>(c.header.size()) + c.begin) << c.what;
        EXPECT_EQ(t.nbytes, c.nbytes) << c.what;
        EXPECT_EQ(t.numel, c.numel) << c.what;
        EXPECT_EQ(t.dtype, c.dtype) << c.what;
        std::string out(static_cast<std::size_t>(t.nbytes), '\0');
        st_read_raw(m, "a", out.data());
        EXPECT_EQ(
            out, pattern(c.data_size)
                     .substr(static_cast<std::size_t>(c.begin), static_cast<std::size_t>(c.nbytes)))
            << c.what;
    }
}

// ---------------------------------------------------------------------------
// Corrupt and hostile shards: each row is one file "m.safetensors" and the
// exact text the process ends with ('@' stands for the shard path).

struct bad_case {
    const char *name;
    std::string bytes;
    std::string message;
};

std::string bad_entry(const std::string &value) {
    return shard_bytes("{\"a\":" + value + "}");
}

std::string hlen_only(std::uint64_t hlen, std::size_t total) {
    return shard_bytes(hlen, std::string(total - 8, ' '), "");
}

std::string oob(const std::string &offsets, std::size_t data, const std::string &shown) {
    return "@: tensor 'a' data_offsets " + shown + " out of file bounds (" +
           std::to_string(8 +
                          std::string(R"({"a":{"dtype":"U8","shape":[],"data_offsets":)").size() +
                          offsets.size() + 2 + data) +
           ")\n";
}
std::string oob_file(const std::string &offsets, std::size_t data) {
    return shard_bytes(R"({"a":{"dtype":"U8","shape":[],"data_offsets":)" + offsets + "}}",
                       std::string(data, 'd'));
}

const std::string malformed = "@: tensor 'a' has malformed dtype/data_offsets/shape\n";
const std::string overflow =
    "@: tensor 'a' shape overflows int64 " + em_dash + " refusing (hostile or corrupt file)\n";
std::string shape_file(const std::string &shape) {
    return bad_entry(R"({"dtype":"U8","shape":)" + shape + R"(,"data_offsets":[0,0]})");
}
std::string many(const std::string &item, int n) {
    std::string s = "[";
    for (int i = 0; i < n; i++) s += (i ? "," : "") + item;
    return s + "]";
}

std::vector<bad_case> bad_cases() {
    const std::string not_object = "@: safetensors header is not a JSON object\n";
    const std::string hdr = R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})";
    return {
        {"empty_file", "",
         "pread hlen: short read at EOF (off 0, 0/8 bytes) " + em_dash + " truncated file?\n"},
        {"five_bytes", std::string("\x05\0\0\0\0", 5),
         "pread hlen: short read at EOF (off 0, 5/8 bytes) " + em_dash + " truncated file?\n"},
        {"hlen_one_past_file", shard_bytes(hdr.size() + 1, hdr, ""),
         "@: bad safetensors header length " + std::to_string(hdr.size() + 1) + " (file " +
             std::to_string(hdr.size() + 8) + " bytes)\n"},
        {"hlen_2_pow_63", hlen_only(1ULL << 63, 100),
         "@: bad safetensors header length 9223372036854775808 (file 100 bytes)\n"},
        {"hlen_2_pow_64_minus_1", hlen_only(~0ULL, 100),
         "@: bad safetensors header length 18446744073709551615 (file 100 bytes)\n"},
        {"hlen_above_limit_small_file", hlen_only(0x20000001, 100),
         "@: bad safetensors header length 536870913 (file 100 bytes)\n"},
        {"empty_header", shard_bytes(""), not_object},
        {"blank_header", shard_bytes(" \t\r\n "), not_object},
        {"root_array", shard_bytes("[{}]"), not_object},
        {"root_string", shard_bytes("\"{}\""), not_object},
        {"root_null", shard_bytes("null"), not_object},
        {"nul_first", shard_bytes(std::string("\0{}", 3)), not_object},
        {"too_deep_root", shard_bytes(std::string(1025, '[')), not_object},
        {"empty_entry", bad_entry("{}"), malformed},
        {"number_entry", bad_entry("1"), malformed},
        {"null_entry", bad_entry("null"), malformed},
        {"missing_dtype", bad_entry(R"({"shape":[],"data_offsets":[0,0]})"), malformed},
        {"dtype_number", bad_entry(R"({"dtype":8,"shape":[],"data_offsets":[0,0]})"), malformed},
        {"one_offset", bad_entry(R"({"dtype":"U8","shape":[],"data_offsets":[0]})"), malformed},
        {"offsets_object", bad_entry(R"({"dtype":"U8","shape":[],"data_offsets":{"a":0,"b":0}})"),
         malformed},
        {"shape_number", bad_entry(R"({"dtype":"U8","shape":1,"data_offsets":[0,0]})"), malformed},
        {"missing_shape", bad_entry(R"({"dtype":"U8","data_offsets":[0,0]})"), malformed},
        // Three members, one of them twice: still one missing.
        {"dtype_twice_no_shape", bad_entry(R"({"dtype":"U8","dtype":"U8","data_offsets":[0,0]})"),
         malformed},
        {"offsets_twice_no_dtype",
         bad_entry(R"({"data_offsets":[0,0],"shape":[],"data_offsets":[0,0]})"), malformed},
        {"form_before_offsets", bad_entry(R"({"dtype":1,"shape":[],"data_offsets":[9,1]})"),
         malformed},
        {"key_cut_by_nul", shard_bytes("{\"a\\u0000b\":{}}"), malformed},
        {"u_escape_cut_by_header_end", shard_bytes("{\"a\\u4"),
         "@: tensor 'a\\x04' has malformed dtype/data_offsets/shape\n"},
        {"entry_too_deep", bad_entry(R"({"dtype":"U8","shape":)" + std::string(1030, '[') + "]"),
         malformed},
        {"header_ends_early", shard_bytes(R"({"a":{"dtype":"U8","shape":[1],"data_off)"),
         malformed},
        {"end_one_past_data", oob_file("[0,4]", 3), oob("[0,4]", 3, "[0,4]")},
        {"begin_negative", oob_file("[-1,2]", 3), oob("[-1,2]", 3, "[-1,2]")},
        {"end_below_begin", oob_file("[2,1]", 3), oob("[2,1]", 3, "[2,1]")},
        {"huge_1e30", oob_file("[0,1e30]", 3), oob("[0,1e30]", 3, "[0,-9223372036854775808]")},
        {"near_2_pow_63", oob_file("[0,9223372036854774784]", 3),
         oob("[0,9223372036854774784]", 3, "[0,9223372036854774784]")},
        {"begin_near_2_pow_63", oob_file("[9223372036854774784,9223372036854774784]", 0),
         oob("[9223372036854774784,9223372036854774784]", 0,
             "[9223372036854774784,9223372036854774784]")},
        {"at_2_pow_63_minus_1024", oob_file("[9223372036854774784,1]", 0),
         oob("[9223372036854774784,1]", 0, "[9223372036854774784,1]")},
        {"nan", oob_file("[NaN,1]", 3), oob("[NaN,1]", 3, "[-9223372036854775808,1]")},
        {"infinity", oob_file("[0,Infinity]", 3),
         oob("[0,Infinity]", 3, "[0,-9223372036854775808]")},
        {"minus_infinity", oob_file("[-inf,0]", 3), oob("[-inf,0]", 3, "[-9223372036854775808,0]")},
        {"offsets_before_shape", bad_entry(R"({"dtype":"U8","shape":[-1],"data_offsets":[0,5]})"),
         "@: tensor 'a' data_offsets [0,5] out of file bounds (" +
             std::to_string(
                 8 +
                 std::string(R"({"a":{"dtype":"U8","shape":[-1],"data_offsets":[0,5]}})").size()) +
             ")\n"},
        {"shape_2_pow_32_squared", shape_file("[4294967296,4294967296]"), overflow},
        {"shape_2_times_max", shape_file("[2,9223372036854775807]"), overflow},
        {"shape_minus_one", shape_file("[-1]"), overflow},
        {"shape_2_pow_63", shape_file("[9223372036854775808]"), overflow},
        {"shape_2_pow_62_times_2", shape_file("[2,4611686018427387904]"), overflow},
        {"shape_63_twos", shape_file(many("2", 63)), overflow},
        {"shape_nan", shape_file("[NaN]"), overflow},
        {"shape_before_dtype", bad_entry(R"({"dtype":"bf16","shape":[-2],"data_offsets":[0,0]})"),
         overflow},
        {"dtype_lower_case", bad_entry(R"({"dtype":"bf16","shape":[],"data_offsets":[0,0]})"),
         "unsupported dtype: bf16\n"},
        {"dtype_f64", bad_entry(R"({"dtype":"F64","shape":[],"data_offsets":[0,0]})"),
         "unsupported dtype: F64\n"},
        {"control_bytes_in_name", shard_bytes("{\"a\\nb\\u001b[31m\\u007f\":{}}"),
         "@: tensor 'a\\x0Ab\\x1B[31m\\x7F' has malformed dtype/data_offsets/shape\n"},
        {"control_bytes_in_dtype",
         bad_entry(R"({"dtype":"U8\r\n","shape":[],"data_offsets":[0,0]})"),
         "unsupported dtype: U8\\x0D\\x0A\n"},
        {"second_tensor_named",
         shard_bytes(R"({"ok":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},"bad":{}})", "x"),
         "@: tensor 'bad' has malformed dtype/data_offsets/shape\n"},
    };
}

std::string with_path(const std::string &msg, const std::string &path) {
    std::string out;
    for (char c : msg) {
        if (c == '@')
            out += path;
        else
            out += c;
    }
    return out;
}

void PrintTo(const bad_case &c, std::ostream *os) {
    *os << c.name;
}

class OpenDirDeathTest : public testing::TestWithParam<bad_case> {};

TEST_P(OpenDirDeathTest, EndsWithItsOneLine) {
    const bad_case &c = GetParam();
    scratch_dir dir;
    const std::string path = dir.file("m.safetensors");
    write_file(path, c.bytes);
    st_model m;
    EXPECT_FATAL(st_open_dir(m, dir.path().c_str()), with_path(c.message, path));
#if ST_FATAL_THROWS
    // The failed open left the model released and ready for another.
    EXPECT_EQ(m.n_shards, 0);
    EXPECT_EQ(m.n_tensors, 0);
    EXPECT_FALSE(m.tensors);
    EXPECT_FALSE(m.index);
    write_file(path, shard_bytes(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})", "x"));
    st_open_dir(m, dir.path().c_str());
    EXPECT_EQ(m.n_tensors, 1);
#endif
}

INSTANTIATE_TEST_SUITE_P(Shards, OpenDirDeathTest, testing::ValuesIn(bad_cases()),
                         [](const testing::TestParamInfo<bad_case> &info) {
                             return std::string(info.param.name);
                         });

// The same files for the Python tests, which open them with other readers.
[[maybe_unused]] const bool bad_cases_shared = register_case_files("open_refused", [] {
    std::vector<case_files> out;
    for (const bad_case &c : bad_cases()) out.push_back({c.name, {{"m.safetensors", c.bytes}}});
    return out;
});

// ---------------------------------------------------------------------------
// Failures that need more than one file's bytes.

TEST(OpenDirDeathTest, The513thShardIsRefused) {
    scratch_dir dir;
    for (int i = 0; i <= ST_MAX_SHARDS; i++)
        write_file(dir.file("s" + std::to_string(i) + ".safetensors"), shard_bytes("{}"));
    st_model m;
    EXPECT_FATAL(st_open_dir(m, dir.path().c_str()),
                 "too many shards (>512): raise ST_MAX_SHARDS\n");
}

TEST(OpenDirDeathTest, RegisteringA513thShardDirectlyIsRefused) {
    scratch_dir dir;
    write_file(dir.file("one.safetensors"), shard_bytes("{}"));
    st_model m;
    st_init(m);
    // The same path counts once; a new path past the limit is refused.
    for (int i = 0; i < ST_MAX_SHARDS; i++) {
        const std::string link = dir.file("l" + std::to_string(i) + ".safetensors");
        ASSERT_EQ(symlink("one.safetensors", link.c_str()), 0);
        st_shard_fd(m, link.c_str());
        st_shard_fd(m, link.c_str());
    }
    EXPECT_EQ(m.n_shards, ST_MAX_SHARDS);
    EXPECT_FATAL(st_shard_fd(m, dir.file("one.safetensors").c_str()),
                 "too many shards (>512): raise ST_MAX_SHARDS\n");
}

TEST(OpenDirDeathTest, APathThatDoesNotFitIsRefusedNotCut) {
    scratch_dir root;
    // Build a directory path of about 1000 bytes, then a name that pushes
    // "dir/name" past 1023 bytes.
    std::string dir = root.path();
    while (dir.size() < 1000 - 100) {
        dir += "/" + std::string(90, 'd');
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    const std::string fits(1023 - dir.size() - 1 - 12, 'n');
    write_file(dir + "/" + fits + ".safetensors", shard_bytes("{}"));
    st_model m;
    st_open_dir(m, dir.c_str()); // exactly 1023 bytes: accepted
    ASSERT_EQ(m.n_shards, 1);
    EXPECT_EQ(m.paths[0].size(), 1023u);

    const std::string too_long = fits + "x.safetensors";
    write_file(dir + "/" + too_long, shard_bytes("{}"));
    EXPECT_FATAL(st_open_dir(m, dir.c_str()),
                 dir + "/" + too_long + ": path too long (>1023 bytes): raise ST_PATH_MAX\n");
}

TEST(OpenDirDeathTest, SystemErrorsNameThePath) {
    scratch_dir dir;
    st_model m;
    const std::string missing = dir.file("nope");
    EXPECT_FATAL(st_open_dir(m, missing.c_str()), missing + ": No such file or directory\n");

    // A shard that cannot be opened: a link to nothing.
    ASSERT_EQ(symlink("gone", dir.file("a.safetensors").c_str()), 0);
    EXPECT_FATAL(st_open_dir(m, dir.path().c_str()),
                 dir.file("a.safetensors") + ": No such file or directory\n");
}

TEST(OpenDirDeathTest, FilesThatAreNotRegularFailTheirFirstRead) {
    // The file type is not examined: a directory fails its first read, and
    // a FIFO fails it too instead of blocking the open.
    const struct {
        int (*make)(const char *);
        const char *message;
    } cases[] = {
        {[](const char *p) { return mkdir(p, 0755); },
         "pread hlen: Is a directory (off 0, 0/8 bytes)\n"},
        {[](const char *p) { return mkfifo(p, 0644); },
         "pread hlen: Illegal seek (off 0, 0/8 bytes)\n"},
    };
    for (const auto &c : cases) {
        scratch_dir dir;
        ASSERT_EQ(c.make(dir.file("x.safetensors").c_str()), 0);
        st_model m;
        EXPECT_FATAL(st_open_dir(m, dir.path().c_str()), c.message);
    }
}

TEST(OpenDirDeathTest, HeaderLengthBounds) {
    scratch_dir dir;
    const std::string path = dir.file("m.safetensors");
    st_model m;
    // hlen = size - 8, an empty data region, is accepted.
    write_file(path, shard_bytes(R"({"a":{"dtype":"U8","shape":[0],"data_offsets":[0,0]}})"));
    st_open_dir(m, dir.path().c_str());
    EXPECT_EQ(m.n_tensors, 1);

    // 0x20000001 is refused however large the file (a sparse one here).
    write_file(path, shard_bytes(0x20000001, "{}", ""));
    ASSERT_EQ(truncate(path.c_str(), 0x20000100), 0);
    EXPECT_FATAL(st_open_dir(m, dir.path().c_str()),
                 path + ": bad safetensors header length 536870913 (file 536871168 bytes)\n");
}

TEST(OpenDirDeathTest, TruncatedAfterOpenGivesTheHonestShortRead) {
    scratch_dir dir;
    const std::string path = dir.file("model.safetensors");
    const std::string hdr = R"({"t":{"dtype":"U8","shape":[96],"data_offsets":[0,96]}})";
    write_file(path, shard_bytes(hdr, pattern(96)));
    st_model m;
    st_open_dir(m, dir.path().c_str());
    ASSERT_EQ(truncate(path.c_str(), 119), 0);
    char out[96];
    EXPECT_FATAL(st_read_raw(m, "t", out), "pread raw: short read at EOF (off 63, 56/96 bytes) " +
                                               em_dash + " truncated file?\n");
}

TEST(OpenDir, NestingPastTheLimitInMetadataEndsTheHeader) {
    // The 1025th container is null and its bracket ends every open container,
    // the root included: the tensor after it is never seen.
    scratch_dir dir;
    const std::string hdr = R"({"__metadata__":)" + std::string(1030, '[') + R"(,"a":{}})";
    write_file(dir.file("m.safetensors"), shard_bytes(hdr));
    st_model m;
    st_open_dir(m, dir.path().c_str());
    EXPECT_EQ(m.n_tensors, 0);
}

// Names past the JSON reader's designed cut of J_STR_MAX bytes are read
// whole: two that share their first J_STR_MAX bytes stay two, each found by
// its own name, and neither by the shared part. Plain names take the
// decoder's copy path, escaped ones its slow path; a name near the cut takes
// the long form of the length.
TEST(OpenDir, LongNamesAreReadWhole) {
    const std::string shared(70000, 'k');
    struct {
        std::string a, b;     // as written in the header
        std::string wa, wb;   // as decoded
    } cases[] = {
        {shared + "a", shared + "b", shared + "a", shared + "b"},
        {shared + "\\n\\u00e9a", shared + "\\n\\u00e9b", shared + "\n\xc3\xa9" "a", shared + "\n\xc3\xa9" "b"},
        {std::string(65534, 'k'), std::string(65535, 'k'), std::string(65534, 'k'), std::string(65535, 'k')},
    };
    for (const auto &c : cases) {
        scratch_dir dir;
        write_file(dir.file("m.safetensors"),
                   shard_bytes("{" + u8_entry(c.a, 0, 1) + "," + u8_entry(c.b, 1, 2) + "," +
                                   u8_entry("__metadata__" + c.a, 0, 1) + "}",
                               "xy"));
        st_model m;
        st_open_dir(m, dir.path().c_str());
        ASSERT_EQ(m.n_tensors, 3);
        EXPECT_EQ(m.tensors[0].name, c.wa);
        EXPECT_EQ(m.tensors[1].name, c.wb);
        EXPECT_EQ(m.tensors[2].name, "__metadata__" + c.wa);
        EXPECT_EQ(st_find(m, c.wa.c_str()), &m.tensors[0]);
        EXPECT_EQ(st_find(m, c.wb.c_str()), &m.tensors[1]);
        EXPECT_EQ(st_find(m, c.wa.substr(0, 65535).c_str()),
                  c.wa.size() <= 65535 ? &m.tensors[0] : nullptr);
    }
}

} // namespace
