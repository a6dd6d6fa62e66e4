// Strict opening: a model opens only when the checker finds nothing, and the
// first problem is the open's one line. Each case is a class of file the
// lenient reading lets through and other readers refuse.
#include "case_files.h"
#include "expect_fatal.h"
#include "fixture.h"
#include "st_reader/st.h"
#include "st_reader/st_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string entry(const std::string &name, const std::string &body) {
    return "\"" + name + "\":" + body;
}
std::string u8(const std::string &name, int begin, int end) {
    return entry(name, "{\"dtype\":\"U8\",\"shape\":[" + std::to_string(end - begin) +
                           "],\"data_offsets\":[" + std::to_string(begin) + "," +
                           std::to_string(end) + "]}");
}
std::string shard(const std::string &members, std::size_t data) {
    return shard_bytes("{" + members + "}", pattern(data));
}


// The strict open's line for a problem; a NUL in it shows as \x00.
std::string line_of(const st_check_problem &p) {
    std::string raw = p.file + ": " + (p.tensor ? "tensor '" + *p.tensor + "' " : "") + p.text;
    std::string out;
    for (char ch : raw) out += ch == '\0' ? std::string("\\x00") : std::string(1, ch);
    return out + "\n";
}

struct strict_case {
    const char *label;
    std::map<std::string, std::string> files; // name in the directory -> bytes
    std::string line;                         // the strict open's line; "@" is the directory
};

const std::string m = "m.safetensors";

std::string nest(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
}

const strict_case cases[] = {
    {"member_twice",
     {{m, shard(entry("a", R"({"dtype":"F32","dtype":"U8","shape":[1],"data_offsets":[0,4]})"), 4)}},
     "@/m.safetensors: tensor 'a' member \"dtype\" given 2 times: this reader takes the first, "
     "other readers refuse the entry\n"},
    {"offset_with_fraction",
     {{m, shard(entry("a", R"({"dtype":"U8","shape":[4],"data_offsets":[0,4.0]})"), 4)}},
     "@/m.safetensors: tensor 'a' data_offsets item 1 is not a non-negative integer (number 4 "
     "not written as plain digits)\n"},
    {"dimension_with_exponent",
     {{m, shard(entry("a", R"({"dtype":"U8","shape":[4e0],"data_offsets":[0,4]})"), 4)}},
     "@/m.safetensors: tensor 'a' shape item 0 is not a non-negative integer (number 4 not "
     "written as plain digits)\n"},
    {"negative_zero",
     {{m, shard(entry("a", R"({"dtype":"U8","shape":[-0],"data_offsets":[0,0]})"), 0)}},
     "@/m.safetensors: tensor 'a' shape item 0 is not a non-negative integer (number -0 not "
     "written as plain digits)\n"},
    {"strings_for_numbers",
     {{m, shard(entry("a", R"({"dtype":"U8","shape":["1024"],"data_offsets":["0","4096"]})"), 0)}},
     "@/m.safetensors: tensor 'a' shape item 0 is not a non-negative integer (a string)\n"},
    {"null_offset",
     {{m, shard(entry("a", R"({"dtype":"U8","shape":[0],"data_offsets":[null,0]})"), 0)}},
     "@/m.safetensors: tensor 'a' data_offsets item 0 is not a non-negative integer (null)\n"},
    {"boolean_dimension",
     {{m, shard(entry("a", R"({"dtype":"U8","shape":[false],"data_offsets":[0,0]})"), 0)}},
     "@/m.safetensors: tensor 'a' shape item 0 is not a non-negative integer (false)\n"},
    {"array_dimension",
     {{m, shard(entry("a", R"({"dtype":"U8","shape":[[0]],"data_offsets":[0,0]})"), 0)}},
     "@/m.safetensors: tensor 'a' shape item 0 is not a non-negative integer (an array)\n"},
    {"three_offsets",
     {{m, shard(entry("a", R"({"dtype":"U8","shape":[4],"data_offsets":[0,4,8]})"), 4)}},
     "@/m.safetensors: tensor 'a' data_offsets has 3 items: other readers take exactly 2\n"},
    {"zero_size_inside_another",
     {{m, shard(u8("a", 0, 8) + "," + u8("b", 4, 4), 8)}},
     "@/m.safetensors: tensor 'b' data [4,4) overlaps 'a' [0,8)\n"},
    {"bytes_not_utf8_in_a_member_name",
     {{m, shard(entry("a", "{\"dtype\":\"U8\",\"shape\":[1],\"data_offsets\":[0,1],\"x\xFF\":1}"),
                1)}},
     "@/m.safetensors: header is not valid UTF-8 at byte 54: other readers refuse it\n"},
    {"lone_surrogate",
     {{m, shard(entry("a", R"({"dtype":"U8","shape":[1],"data_offsets":[0,1],"x":"\uDC00"})"),
                1)}},
     "@/m.safetensors: header is not strict JSON: at byte 57: \\uDC00 escapes a lone surrogate, "
     "no character\n"},
    {"high_surrogate_without_low",
     {{m, shard(entry("a", R"({"dtype":"U8","shape":[1],"data_offsets":[0,1],"x":"\uD800\u0041"})"),
                1)}},
     "@/m.safetensors: header is not strict JSON: at byte 57: \\uD800 escapes a lone surrogate, "
     "no character\n"},
    {"nul_in_a_key",
     {{m, shard(entry("a", R"({"dtype\u0000x":"F32","dtype":"U8","shape":[1],"data_offsets":[0,1]})"),
                1)}},
     "@/m.safetensors: tensor 'a' member 'dtype\\x00x' holds a NUL byte (\\u0000): this reader "
     "takes it for \"dtype\", other readers do not\n"},
    {"nul_in_a_dtype",
     {{m, shard(entry("a", R"({"dtype":"U8\u0000x","shape":[1],"data_offsets":[0,1]})"), 1)}},
     "@/m.safetensors: tensor 'a' dtype 'U8\\x00x' holds a NUL byte (\\u0000): this reader takes "
     "it for U8, other readers for an unknown dtype\n"},
    {"nul_in_names",
     {{m, shard(entry("a\\u0000x", R"({"dtype":"U8","shape":[1],"data_offsets":[0,1]})") + "," +
                    entry("a\\u0000y", R"({"dtype":"U8","shape":[1],"data_offsets":[1,2]})"),
                2)}},
     "@/m.safetensors: tensor 'a\\x00x' name holds a NUL byte (\\u0000): this reader, whose names "
     "are C strings, takes it for 'a'\n"},
    {"nul_in_the_metadata_key",
     {{m, shard(entry("__metadata__\\u0000x", R"({"k":"v"})") + "," + u8("a", 0, 1), 1)}},
     "@/m.safetensors: tensor '__metadata__\\x00x' name holds a NUL byte (\\u0000): this reader "
     "takes the member for \"__metadata__\", other readers for a tensor\n"},
    {"index_lists_a_missing_shard",
     {{"a.safetensors", shard(u8("w", 0, 1), 1)},
      {"model.safetensors.index.json", R"({"weight_map":{"w":"a.safetensors","v":"b.safetensors"}})"}},
     "@/model.safetensors.index.json: lists shard 'b.safetensors', which is missing (1 tensor "
     "mapped to it)\n"},
    {"nested_128",
     {{m, shard(entry("a", "{\"dtype\":\"U8\",\"shape\":[1],\"data_offsets\":[0,1],\"x\":" +
                               nest(126) + "}"),
                1)}},
     "@/m.safetensors: header is not strict JSON: at byte 181: nested deeper than 127 levels: "
     "other readers refuse it\n"},
    {"nested_129",
     {{m, shard(entry("a", "{\"dtype\":\"U8\",\"shape\":[1],\"data_offsets\":[0,1],\"x\":" +
                               nest(127) + "}"),
                1)}},
     "@/m.safetensors: header is not strict JSON: at byte 181: nested deeper than 127 levels: "
     "other readers refuse it\n"},
    {"f4_odd_count",
     {{m, shard(entry("a", R"({"dtype":"F4","shape":[3],"data_offsets":[0,2]})"), 2)}},
     "@/m.safetensors: tensor 'a' 3 elements x 4 bits of F4 are not a whole number of bytes: "
     "other readers refuse the tensor as misaligned\n"},
    {"f4_one_element",
     {{m, shard(entry("a", R"({"dtype":"F4","shape":[1],"data_offsets":[0,1]})"), 1)}},
     "@/m.safetensors: tensor 'a' 1 elements x 4 bits of F4 are not a whole number of bytes: "
     "other readers refuse the tensor as misaligned\n"},
    {"unknown_dtype",
     {{m, shard(entry("a", R"({"dtype":"F8_E4M3FNUZZ","shape":[1],"data_offsets":[0,1]})"), 1)}},
     "@/m.safetensors: tensor 'a' unknown dtype 'F8_E4M3FNUZZ'\n"},
    {"name_twice_in_a_file",
     {{m, shard(u8("a", 0, 1) + "," + u8("a", 1, 2), 2)}},
     "@/m.safetensors: tensor 'a' name repeated: a lookup returns the first copy, entry 1 of "
     "m.safetensors; other readers take the last copy in a file, entry 2\n"},
    {"leading_blank",
     {{m, shard_bytes(" {" + u8("a", 0, 1) + "}", "x")}},
     "@/m.safetensors: header does not begin with '{': other readers refuse it\n"},
    {"span_against_shape",
     {{m, shard(entry("a", R"({"dtype":"F32","shape":[2],"data_offsets":[0,4]})"), 4)}},
     "@/m.safetensors: tensor 'a' byte span 4 != 2 elements x 4 bytes of F32 = 8\n"},
    {"gap",
     {{m, shard(u8("a", 0, 1) + "," + u8("b", 2, 3), 3)}},
     "@/m.safetensors: no tensor covers data bytes [1,2) between 'a' and 'b'\n"},
    {"metadata_twice",
     {{m, shard(R"("__metadata__":{"a":"b"},)" + u8("a", 0, 1) + R"(,"__metadata__":{})", 1)}},
     "@/m.safetensors: tensor '__metadata__' given 2 times\n"},
    {"name_across_shards",
     {{"a.safetensors", shard(u8("w", 0, 1), 1)}, {"b.safetensors", shard(u8("w", 0, 1), 1)}},
     "@/b.safetensors: tensor 'w' name repeated: a lookup returns the first copy, entry 1 of "
     "a.safetensors\n"},
    {"stray_shard",
     {{"a.safetensors", shard(u8("w", 0, 1), 1)},
      {"b.safetensors", shard(u8("v", 0, 1), 1)},
      {"model.safetensors.index.json", R"({"weight_map":{"w":"a.safetensors"}})"}},
     "@/b.safetensors: not mentioned in the index, yet its tensors are loaded with the model\n"},
};

// A case prints as its label, not as its bytes.
void PrintTo(const strict_case &c, std::ostream *os) {
    *os << c.label;
}

class StrictOpen : public testing::TestWithParam<strict_case> {};

TEST_P(StrictOpen, RefusesWithTheCheckersFirstLine) {
    const strict_case &c = GetParam();
    scratch_dir dir;
    for (const auto &[name, bytes] : c.files) write_file(dir.file(name), bytes);
    const std::string line = at_dir(c.line, dir.path());
    st_open_opts opts;
    opts.all_dtypes = true;
    opts.strict = true;
    st_model model;
    EXPECT_FATAL(st_open_dir(model, dir.path().c_str(), opts), line);
    EXPECT_EQ(model.n_tensors, 0);
    // The checker finds the same first problem, as a value.
    const st_check_report r = st_check(dir.path().c_str());
    ASSERT_FALSE(r.problems.empty());
    EXPECT_EQ(line_of(r.problems.front()), line);
    // The default open reads past it.
    if (c.files.count("model.safetensors.index.json") == 0 &&
        c.line.find("unknown dtype") == std::string::npos &&
        c.line.find("F4") == std::string::npos) {
        st_open_dir(model, dir.path().c_str());
        EXPECT_GT(model.n_tensors, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Classes, StrictOpen, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<strict_case> &info) {
                             return std::string(info.param.label);
                         });

// The same files for the Python tests, which open them with other readers.
[[maybe_unused]] const bool cases_shared = register_case_files("strict_refused", [] {
    std::vector<case_files> out;
    for (const strict_case &c : cases) out.push_back({c.label, c.files});
    return out;
});

TEST(StrictOpen, LoadShardChecksTheOneShard) {
    scratch_dir dir;
    write_file(dir.file(m), shard(u8("a", 0, 1) + "," + u8("b", 2, 3), 3));
    st_open_opts opts;
    opts.strict = true;
    st_model model;
    st_init(model);
    EXPECT_FATAL(st_load_shard(model, dir.file(m).c_str(), opts),
                 dir.file(m) + ": no tensor covers data bytes [1,2) between 'a' and 'b'\n");
}

TEST(StrictOpen, LoadShardRefusesANameGivenTwiceInTheFile) {
    scratch_dir dir;
    write_file(dir.file(m), shard(u8("a", 0, 1) + "," + u8("a", 1, 2), 2));
    st_open_opts opts;
    opts.strict = true;
    st_model model;
    st_init(model);
    EXPECT_FATAL(st_load_shard(model, dir.file(m).c_str(), opts),
                 dir.file(m) + ": tensor 'a' name repeated: a lookup returns the first copy, entry "
                               "1 of m.safetensors; other readers take the last copy in a file, "
                               "entry 2\n");
    EXPECT_EQ(model.n_tensors, 0);
    st_load_shard(model, dir.file(m).c_str());
    EXPECT_EQ(model.n_tensors, 2);
}

TEST(StrictOpen, AnEmptyDirectoryIsRefusedWhereTheDefaultOpensNoTensors) {
    scratch_dir dir;
    const st_check_report r = st_check(dir.path().c_str());
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_EQ(line_of(r.problems.front()), dir.path() + ": no .safetensors files\n");
    st_open_opts opts;
    opts.strict = true;
    st_model model;
    EXPECT_FATAL(st_open_dir(model, dir.path().c_str(), opts),
                 dir.path() + ": no .safetensors files\n");
    st_open_dir(model, dir.path().c_str());
    EXPECT_EQ(model.n_tensors, 0);
    EXPECT_EQ(model.n_shards, 0);
}

TEST(StrictOpen, ItsLineNamesTensorsWholeWhereTheCheckerShortensThem) {
    // The strict open words problems with names whole; the checker's
    // default shortens them past 128 bytes.
    const std::string a(200, 'a'), b(200, 'b');
    scratch_dir dir;
    write_file(dir.file(m), shard(u8(a, 0, 8) + "," + u8(b, 4, 4), 8));
    st_open_opts opts;
    opts.strict = true;
    st_model model;
    EXPECT_FATAL(st_open_dir(model, dir.path().c_str(), opts),
                 dir.file(m) + ": tensor '" + b + "' data [4,4) overlaps '" + a + "' [0,8)\n");
    const st_check_report r = st_check(dir.path().c_str());
    ASSERT_FALSE(r.problems.empty());
    EXPECT_EQ(r.problems.front().text,
              "data [4,4) overlaps '" + a.substr(0, 128) + "...' (200-byte name) [0,8)");
}

// "dir/name" paths of ST_PATH_MAX - 1 bytes are taken, of ST_PATH_MAX
// refused: by the default open, so the checker reports them.
TEST(StrictOpen, AShardPathOfPathMaxBytesIsAProblem) {
    scratch_dir top;
    std::string dir = top.path();
    while (dir.size() < static_cast<std::size_t>(ST_PATH_MAX) - 300) {
        dir += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    }
    for (const std::size_t len : {std::size_t{ST_PATH_MAX} - 1, std::size_t{ST_PATH_MAX}}) {
        const std::string name = std::string(len - dir.size() - 1 - 12, 'n') + ".safetensors";
        const std::string path = dir + "/" + name;
        ASSERT_EQ(path.size(), len);
        write_file(path, shard(u8("w", 0, 1), 1));
        const st_check_report r = st_check(dir.c_str());
        st_model model;
        if (len < static_cast<std::size_t>(ST_PATH_MAX)) {
            EXPECT_TRUE(r.problems.empty()) << r.problems.front().text;
            st_open_dir(model, dir.c_str());
            EXPECT_EQ(model.n_tensors, 1);
        } else {
            ASSERT_EQ(r.problems.size(), 1u);
            EXPECT_EQ(line_of(r.problems.front()),
                      path + ": path of 1024 bytes: st_open_dir takes at most 1023 (ST_PATH_MAX)\n");
            EXPECT_FATAL(st_open_dir(model, dir.c_str()),
                         path + ": path too long (>1023 bytes): raise ST_PATH_MAX\n");
        }
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
}

TEST(StrictOpen, PairsAtTheEdgesOfTheSurrogateRangesAreCharacters) {
    // High and low halves at both ends of their ranges: each pair is one
    // character, and the model is sound.
    scratch_dir dir;
    const std::string pairs = R"("a":"\uD800\uDC00","b":"\uDBFF\uDFFF","c":"\uD83D\uDFFF")";
    write_file(dir.file(m), shard("\"__metadata__\":{" + pairs + "}," + u8("w", 0, 1), 1));
    const st_check_report r = st_check(dir.path().c_str());
    EXPECT_TRUE(r.problems.empty()) << r.problems.front().text;
    EXPECT_EQ(r.tensors, 1);
}

TEST(StrictOpen, OpensASoundModelOfEveryDtype) {
    // I64, I32, F16, F8_E4M3, F32, BOOL and BF16, an FNUZ text and a
    // sub-byte tensor of whole bytes, over two shards and their index.
    scratch_dir dir;
    const std::string a =
        entry("ids", R"({"dtype":"I64","shape":[2],"data_offsets":[0,16]})") + "," +
        entry("q", R"({"dtype":"I32","shape":[1],"data_offsets":[16,20]})") + "," +
        entry("s", R"({"dtype":"F16","shape":[2],"data_offsets":[20,24]})") + "," +
        entry("f8", R"({"dtype":"F8_E4M3","shape":[3],"data_offsets":[24,27]})");
    const std::string b =
        entry("scale", R"({"dtype":"F32","shape":[],"data_offsets":[0,4]})") + "," +
        entry("mask", R"({"dtype":"BOOL","shape":[2],"data_offsets":[4,6]})") + "," +
        entry("norm", R"({"dtype":"BF16","shape":[1],"data_offsets":[6,8]})") + "," +
        entry("fnuz", R"({"dtype":"F8_E5M2FNUZ","shape":[1],"data_offsets":[8,9]})") + "," +
        entry("nib", R"({"dtype":"F4","shape":[2,3],"data_offsets":[9,12]})");
    write_file(dir.file("a.safetensors"), shard(a, 27));
    write_file(dir.file("b.safetensors"), shard(b, 12));
    write_file(dir.file("model.safetensors.index.json"),
               R"({"metadata":{"total_size":39},"weight_map":{"ids":"a.safetensors",)"
               R"("q":"a.safetensors","s":"a.safetensors","f8":"a.safetensors",)"
               R"("scale":"b.safetensors","mask":"b.safetensors","norm":"b.safetensors",)"
               R"("fnuz":"b.safetensors","nib":"b.safetensors"}})");
    const st_check_report r = st_check(dir.path().c_str());
    EXPECT_TRUE(r.problems.empty()) << r.problems.front().text;
    EXPECT_EQ(r.shards, 2);
    EXPECT_EQ(r.tensors, 9);
    EXPECT_EQ(r.need_all_dtypes, 6); // all but F16, F32 and BF16

    st_open_opts opts;
    opts.all_dtypes = true;
    opts.strict = true;
    st_model model;
    st_open_dir(model, dir.path().c_str(), opts);
    ASSERT_EQ(model.n_tensors, 9);
    const st_tensor *nib = st_find(model, "nib");
    ASSERT_NE(nib, nullptr);
    EXPECT_EQ(nib->format_dtype, ST_FMT_F4);
    EXPECT_EQ(nib->numel, 6);
    EXPECT_EQ(nib->nbytes, 6 * st_format_dtype_bits(nib->format_dtype) / 8);
    // Strict does not widen the dtypes: without all_dtypes the first
    // tensor outside the five still ends the open.
    opts.all_dtypes = false;
    EXPECT_FATAL(st_open_dir(model, dir.path().c_str(), opts), "unsupported dtype: I64\n");
}

TEST(StrictOpen, AFifoNamedLikeAShardIsItsProblem) {
    scratch_dir dir;
    ASSERT_EQ(mkfifo(dir.file("a.safetensors").c_str(), 0600), 0);
    write_file(dir.file("b.safetensors"), shard(u8("w", 0, 1), 1));
    st_open_opts opts;
    opts.strict = true;
    st_model model;
    EXPECT_FATAL(st_open_dir(model, dir.path().c_str(), opts),
                 dir.file("a.safetensors") +
                     ": is a FIFO, not a regular file: no header can be read from it\n");
    const st_check_report r = st_check(dir.path().c_str());
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_EQ(r.shards, 2); // and the check went on to the next shard
    EXPECT_EQ(r.tensors, 1);
}

} // namespace
