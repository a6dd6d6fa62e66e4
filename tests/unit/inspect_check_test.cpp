// st_inspect --check, and the listing of every dtype, on models built here.
#include "fixture.h"
#include "st_reader/st_header.h"
#include "json/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

using namespace st_internal;

namespace {

std::string entry(const std::string &name, const std::string &dtype, const std::string &shape,
                  std::int64_t begin, std::int64_t end) {
    return "\"" + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":" + shape +
           ",\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(end) + "]}";
}

// Files of one model directory: name -> bytes.
using model_files = std::map<std::string, std::string>;

std::string shard(const std::string &members, std::size_t data) {
    return shard_bytes("{" + members + "}", pattern(data));
}


run_result check(const model_files &files, const std::string &dir_path, bool json = false) {
    for (const auto &[name, bytes] : files) write_file(dir_path + "/" + name, bytes);
    if (json) return run({ST_INSPECT, "--check", "--json", dir_path});
    return run({ST_INSPECT, "--check", dir_path});
}

const std::string a8 = entry("a", "U8", "[8]", 0, 8);

struct check_case {
    const char *what;
    model_files files;
    std::string lines; // what --check prints; "@" is the directory
};

// Runs --check on the case's model: exactly its lines, status 1 unless
// there is no problem.
void expect_lines(const check_case &c) {
    scratch_dir dir;
    const run_result r = check(c.files, dir.path());
    EXPECT_EQ(r.out, at_dir(c.lines, dir.path())) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.status, c.lines.rfind("no problems", 0) == 0 ? 0 : 1) << c.what;
}

TEST(InspectCheck, EachProblemItsLines) {
    const check_case cases[] = {
        {"sound model", {{"m.safetensors", shard(a8, 8)}}, "no problems: 1 tensor in 1 shard\n"},
        {"byte span against shape",
         {{"m.safetensors", shard(entry("w", "F32", "[1000]", 0, 4), 4)}},
         "st_inspect: @/m.safetensors: w: byte span 4 != 1000 elements x 4 bytes of F32 = 4000\n"},
        {"overlap",
         {{"m.safetensors",
           shard(entry("a", "U8", "[4]", 0, 4) + "," + entry("b", "U8", "[4]", 2, 6), 6)}},
         "st_inspect: @/m.safetensors: b: data [2,6) overlaps 'a' [0,4)\n"},
        {"gap",
         {{"m.safetensors",
           shard(entry("a", "U8", "[2]", 0, 2) + "," + entry("b", "U8", "[2]", 4, 6), 6)}},
         "st_inspect: @/m.safetensors: no tensor covers data bytes [2,4) between 'a' and 'b'\n"},
        {"uncovered data",
         {{"m.safetensors", shard(entry("a", "U8", "[2]", 0, 2), 5)}},
         "st_inspect: @/m.safetensors: no tensor covers data bytes [2,5) after the last tensor\n"},
        {"name repeated in a shard",
         {{"m.safetensors", shard(a8 + "," + entry("a", "U8", "[0]", 8, 8), 8)}},
         "st_inspect: @/m.safetensors: a: name repeated: a lookup returns the first copy, entry 1 "
         "of m.safetensors; other readers take the last copy in a file, entry 2\n"},
        {"name repeated across shards",
         {{"a.safetensors", shard(a8, 8)}, {"b.safetensors", shard(a8, 8)}},
         "st_inspect: @/b.safetensors: a: name repeated: a lookup returns the first copy, entry 1 "
         "of a.safetensors\n"},
        {"name not UTF-8",
         {{"m.safetensors", shard(entry("b\xC3", "U8", "[8]", 0, 8), 8)}},
         "st_inspect: @/m.safetensors: b\\xC3: name is not valid UTF-8\n"},
        {"metadata",
         {{"m.safetensors",
           shard("\"__metadata__\":{\"n\":1,\"k\xFF\":\"v\",\"v\":\"\xE2\x82\"}," + a8, 8)}},
         "st_inspect: @/m.safetensors: __metadata__: value of 'n' is not a string (number)\n"
         "st_inspect: @/m.safetensors: __metadata__: key 'k\\xFF' is not valid UTF-8\n"
         "st_inspect: @/m.safetensors: __metadata__: value of 'v' is not valid UTF-8\n"},
        {"missing comma",
         {{"m.safetensors",
           shard(entry("a", "U8", "[4]", 0, 4) + entry("b", "U8", "[4]", 4, 8), 8)}},
         "st_inspect: @/m.safetensors: header is not strict JSON: at byte 52: expected ',' or '}' "
         "after a member\n"
         "st_inspect: @/m.safetensors: no tensor covers data bytes [4,8) after the last tensor\n"},
        {"second root value",
         {{"m.safetensors", shard_bytes("{" + a8 + "} {}", pattern(8))}},
         "st_inspect: @/m.safetensors: header is not strict JSON: at byte 54: text after the root "
         "value\n"},
        {"hex number",
         {{"m.safetensors", shard(entry("a", "U8", "[0x8]", 0, 8), 8)}},
         "st_inspect: @/m.safetensors: header is not strict JSON: at byte 28: number not in JSON "
         "form\n"},
        // The digits a fraction or an exponent needs, which strtod does without
        // (the lenient parse stops at the 'e', which ends the shape there).
        {"fraction without digits",
         {{"m.safetensors", shard(entry("a", "U8", "[8.]", 0, 8), 8)}},
         "st_inspect: @/m.safetensors: header is not strict JSON: at byte 30: number not in JSON "
         "form\n"},
        {"exponent without digits",
         {{"m.safetensors", shard(entry("a", "U8", "[8e]", 0, 8), 8)}},
         "st_inspect: @/m.safetensors: header is not strict JSON: at byte 30: number not in JSON "
         "form\n"
         "st_inspect: @/m.safetensors: a: has malformed dtype/data_offsets/shape\n"
         "st_inspect: @/m.safetensors: no tensor covers data bytes [0,8)\n"},
        {"signed exponent without digits",
         {{"m.safetensors", shard(entry("a", "U8", "[8E+]", 0, 8), 8)}},
         "st_inspect: @/m.safetensors: header is not strict JSON: at byte 31: number not in JSON "
         "form\n"
         "st_inspect: @/m.safetensors: a: has malformed dtype/data_offsets/shape\n"
         "st_inspect: @/m.safetensors: no tensor covers data bytes [0,8)\n"},
        {"plus sign",
         {{"m.safetensors", shard(entry("a", "U8", "[8]", 0, 8) + ",\"b\":{\"x\":+2.9}", 8)}},
         "st_inspect: @/m.safetensors: header is not strict JSON: at byte 62: number not in JSON "
         "form\n"
         "st_inspect: @/m.safetensors: b: has malformed dtype/data_offsets/shape\n"},
        {"dtype unknown",
         {{"m.safetensors", shard(entry("a", "bf16", "[4]", 0, 8), 8)}},
         "st_inspect: @/m.safetensors: a: unknown dtype 'bf16'\n"},
        {"dtype only an all_dtypes open registers",
         {{"m.safetensors", shard(entry("a", "I64", "[1]", 0, 8), 8)}},
         "no problems: 1 tensor in 1 shard (1 tensor of a dtype that only an all_dtypes open "
         "registers)\n"},
        {"every problem of the reader's checks, in every file",
         {{"a.safetensors",
           shard("\"m\":{\"dtype\":\"U8\"}," + entry("o", "U8", "[4]", 0, 9) + "," +
                     entry("s", "U8", "[4294967296,4294967296]", 0, 8) + "," + a8,
                 8)},
          {"b.safetensors", shard_bytes(99, "{}", "")},
          {"c.safetensors", shard_bytes("[]")},
          {"d.safetensors", "\x01\x02"}},
         "st_inspect: @/a.safetensors: m: has malformed dtype/data_offsets/shape\n"
         "st_inspect: @/a.safetensors: o: data_offsets [0,9] out of file bounds (212)\n"
         "st_inspect: @/a.safetensors: s: shape overflows int64 \u2014 refusing (hostile or "
         "corrupt file)\n"
         "st_inspect: @/b.safetensors: bad safetensors header length 99 (file 10 bytes)\n"
         "st_inspect: @/c.safetensors: safetensors header is not a JSON object\n"
         "st_inspect: @/d.safetensors: file of 2 bytes is too short for its 8-byte header "
         "length\n"},
    };
    for (const check_case &c : cases) expect_lines(c);

    check_case too_many{"more shards than the reader takes", {}, ""};
    for (int i = 0; i <= ST_MAX_SHARDS; i++)
        too_many.files["s" + std::to_string(1000 + i) + ".safetensors"] = shard_bytes("{}");
    too_many.lines =
        "st_inspect: @: 513 shard files: st_open_dir takes at most 512 (ST_MAX_SHARDS)\n";
    expect_lines(too_many);
}

const j_val *member(const j_val *obj, const char *key) {
    for (int i = 0; i < obj->n; i++)
        if (std::string_view(obj->keys[i]) == key) return obj->vals[i];
    return nullptr;
}

TEST(InspectCheck, JsonListParsesBack) {
    scratch_dir dir;
    const run_result r = check(
        {{"m.safetensors", shard(entry("w\xC2\x9B", "F32", "[1000]", 0, 4), 6)}}, dir.path(), true);
    EXPECT_EQ(r.status, 1);
    j_arena arena;
    j_ctx ctx{r.out.c_str(), 0, &arena};
    const j_val *doc = j_parse_val(ctx);
    EXPECT_STREQ(ctx.p, "\n");
    ASSERT_EQ(doc->kind, J_ARR);
    ASSERT_EQ(doc->n, 2);
    EXPECT_EQ(member(doc->vals[0], "file")->str, dir.file("m.safetensors"));
    EXPECT_STREQ(member(doc->vals[0], "tensor")->str, "w\xC2\x9B");
    EXPECT_STREQ(member(doc->vals[0], "problem")->str,
                 "byte span 4 != 1000 elements x 4 bytes of F32 = 4000");
    EXPECT_EQ(member(doc->vals[1], "tensor"), nullptr);
    EXPECT_STREQ(member(doc->vals[1], "problem")->str,
                 "no tensor covers data bytes [4,6) after the last tensor");
    // The control is a \u escape in the text itself.
    EXPECT_THAT(r.out, testing::HasSubstr("\"tensor\":\"w\\u009b\""));

    scratch_dir sound;
    const run_result ok = check({{"m.safetensors", shard(a8, 8)}}, sound.path(), true);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "[]\n");
}

const char index_name[] = "model.safetensors.index.json";

std::string index_json(const std::string &map, const std::string &total = "") {
    return "{\"metadata\":{" + (total.empty() ? "" : "\"total_size\":" + total) +
           "},\"weight_map\":{" + map + "}}";
}

TEST(InspectCheck, AgainstTheIndex) {
    const std::string x = entry("x", "U8", "[4]", 0, 4), y = entry("y", "U8", "[4]", 4, 8);
    const check_case cases[] = {
        {"sound index",
         {{"a.safetensors", shard(x, 4)},
          {"b.safetensors", shard(entry("y", "U8", "[4]", 0, 4), 4)},
          {index_name, index_json(R"("x":"a.safetensors","y":"b.safetensors")", "8")}},
         "no problems: 2 tensors in 2 shards\n"},
        {"listed shard missing",
         {{"a.safetensors", shard(x, 4)},
          {index_name,
           index_json(R"("x":"a.safetensors","y":"b.safetensors","z":"b.safetensors")")}},
         "st_inspect: @/model.safetensors.index.json: lists shard 'b.safetensors', which is "
         "missing (2 tensors mapped to it)\n"},
        {"tensor in another shard than mapped",
         {{"a.safetensors", shard(x + "," + y, 8)},
          {"b.safetensors", shard(entry("z", "U8", "[4]", 0, 4), 4)},
          {index_name,
           index_json(R"("x":"a.safetensors","y":"b.safetensors","z":"b.safetensors")")}},
         "st_inspect: @/a.safetensors: y: the index maps it to 'b.safetensors'\n"},
        {"tensor the map omits",
         {{"a.safetensors", shard(x + "," + y, 8)},
          {index_name, index_json(R"("x":"a.safetensors")")}},
         "st_inspect: @/a.safetensors: y: not in the index's weight_map\n"},
        {"tensor no shard holds",
         {{"a.safetensors", shard(x, 4)},
          {index_name, index_json(R"("x":"a.safetensors","q":"a.safetensors")")}},
         "st_inspect: @/model.safetensors.index.json: q: mapped to 'a.safetensors', but no shard "
         "holds it\n"},
        {"stray shard that shadows",
         {{"consolidated.safetensors", shard(x, 4)},
          {"model.safetensors", shard(x, 4)},
          {index_name, index_json(R"("x":"model.safetensors")")}},
         "st_inspect: @/model.safetensors: x: name repeated: a lookup returns the first copy, "
         "entry "
         "1 of consolidated.safetensors\n"
         "st_inspect: @/consolidated.safetensors: not mentioned in the index, yet its tensors are "
         "loaded with the model\n"
         "st_inspect: @/consolidated.safetensors: x: the index maps it to 'model.safetensors'\n"},
        {"total size",
         {{"a.safetensors", shard(x, 4)}, {index_name, index_json(R"("x":"a.safetensors")", "16")}},
         "st_inspect: @/model.safetensors.index.json: metadata.total_size 16 != 4, the sum of the "
         "byte spans of the shards it lists\n"},
        {"total size below the sum",
         {{"a.safetensors", shard(x, 4)}, {index_name, index_json(R"("x":"a.safetensors")", "3")}},
         "st_inspect: @/model.safetensors.index.json: metadata.total_size 3 != 4, the sum of the "
         "byte spans of the shards it lists\n"},
        {"tensor mapped twice",
         {{"a.safetensors", shard(x, 4)},
          {index_name, index_json(R"("x":"a.safetensors","x":"a.safetensors")")}},
         "st_inspect: @/model.safetensors.index.json: x: mapped more than once: the first mapping "
         "is used here\n"},
        {"index without a weight map",
         {{"a.safetensors", shard(x, 4)}, {index_name, "{\"weight_map\":[] \"x\"}"}},
         "st_inspect: @/model.safetensors.index.json: not strict JSON: at byte 17: expected ',' or "
         "'}' after a member\n"
         "st_inspect: @/model.safetensors.index.json: has no \"weight_map\" object\n"},
    };
    for (const check_case &c : cases) expect_lines(c);
}

TEST(InspectCheck, ListingAndVerifyAgainstTheIndex) {
    // One of two shards deleted: every byte present reads back, yet the
    // model is not whole.
    scratch_dir dir;
    write_file(dir.file("a.safetensors"), shard(entry("x", "U8", "[4]", 0, 4), 4));
    write_file(dir.file(index_name), index_json(R"("x":"a.safetensors","y":"b.safetensors")"));
    run_result r = run({ST_INSPECT, dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, testing::HasSubstr("\nindex:   model.safetensors.index.json disagrees with "
                                          "the shards in 1 place (see --check)\n"));
    r = run({ST_INSPECT, "--verify", dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "st_inspect: " + dir.path() +
                         ": every byte read, but model.safetensors.index.json disagrees with the "
                         "shards in 1 place (see --check)\n");
    r = run({ST_INSPECT, "--json", dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, testing::HasSubstr(",\"index_problems\":1,"));
}

// Splits a table line into its cells (none of the cells here hold blanks).
std::vector<std::string> cells(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

TEST(InspectListing, EveryDtypeOfTheFormat) {
    // Three elements of each, packed one after another; sub-byte dtypes
    // take their bits rounded up to whole bytes.
    struct row {
        const char *dtype;
        std::int64_t bytes;
    };
    const row rows[] = {{"BOOL", 3},    {"U8", 3},   {"I8", 3},   {"F8_E5M2", 3}, {"F8_E4M3", 3},
                        {"F8_E8M0", 3}, {"I16", 6},  {"U16", 6},  {"F16", 6},     {"BF16", 6},
                        {"I32", 12},    {"U32", 12}, {"F32", 12}, {"C64", 24},    {"F64", 24},
                        {"I64", 24},    {"U64", 24}, {"F4", 2},   {"F6_E2M3", 3}, {"F6_E3M2", 3},
                        {"F8_E4M3FNUZ", 3}, {"F8_E5M2FNUZ", 3}, {"X9", 3}};
    ASSERT_EQ(st_n_dtype_texts, 22);
    std::string members;
    std::int64_t at = 0;
    for (const row &r : rows) {
        members +=
            (at ? "," : "") + entry(std::string("t_") + r.dtype, r.dtype, "[3]", at, at + r.bytes);
        at += r.bytes;
    }
    scratch_dir dir;
    const std::string header = "{" + members + "}";
    write_file(dir.file("all.safetensors"),
               shard_bytes(header, pattern(static_cast<std::size_t>(at))));
    const run_result r = run({ST_INSPECT, dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream out(r.out);
    std::string line;
    std::getline(out, line);
    EXPECT_EQ(cells(line),
              (std::vector<std::string>{"NAME", "DTYPE", "SHAPE", "BYTES", "SHARD", "OFFSET"}));
    std::int64_t offset = 8 + static_cast<std::int64_t>(header.size());
    for (const row &rw : rows) {
        std::getline(out, line);
        st_dtype code;
        std::vector<std::string> want = {
            std::string("t_") + rw.dtype, rw.dtype,          "[3]",
            std::to_string(rw.bytes),     "all.safetensors", std::to_string(offset)};
        // * marks what the reader cannot load; ! a span the shape does not give.
        const std::string mark = std::string(st_dtype_parse(rw.dtype, code) ? "" : "*") +
                                 (std::string(rw.dtype) == "X9" ? "!" : "");
        if (!mark.empty()) want.push_back(mark);
        EXPECT_EQ(cells(line), want) << rw.dtype;
        offset += rw.bytes;
    }
    std::string rest((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_THAT(rest, testing::StartsWith("\ntensors: 23\nshards:  1\nparams:  69\ndata:    " +
                                          std::to_string(at) + " bytes"));
    EXPECT_THAT(rest, testing::HasSubstr("\n  F6_E2M3     1 tensor, 3 elements, 3 bytes (3 B)\n"));
    EXPECT_THAT(rest, testing::HasSubstr("\n  F4          1 tensor, 3 elements, 2 bytes (2 B)\n"));
    EXPECT_THAT(rest,
                testing::EndsWith(
                    "* 18 tensors of a dtype that the reader cannot load (st_open_dir refuses "
                    "this model)\n"
                    "! 1 tensor whose bytes do not match shape and dtype (see --check)\n"));
}

TEST(InspectListing, FilterAndSingleFile) {
    scratch_dir dir;
    write_file(dir.file("a.safetensors"), shard(entry("layer.0.w", "U8", "[2]", 0, 2) + "," +
                                                    entry("layer.1.w", "U8", "[2]", 2, 4) + "," +
                                                    entry("embed", "U8", "[2]", 4, 6),
                                                6));
    write_file(dir.file("b.safetensors"), shard(entry("layer.2.w", "U8", "[2]", 0, 2), 2));
    run_result r = run({ST_INSPECT, "--filter", "layer.[01].*", dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, testing::HasSubstr("\nlayer.0.w "));
    EXPECT_THAT(r.out, testing::HasSubstr("\nlayer.1.w "));
    EXPECT_THAT(r.out, testing::Not(testing::HasSubstr("embed")));
    EXPECT_THAT(r.out, testing::Not(testing::HasSubstr("layer.2.w")));
    EXPECT_THAT(r.out,
                testing::HasSubstr("\ntensors: 2 of 4 (--filter layer.[01].*)\nshards:  2\n"));

    r = run({ST_INSPECT, "--verify", "--filter=*.w", dir.file("b.safetensors")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, testing::StartsWith("NAME       DTYPE  SHAPE  BYTES  SHARD          OFFSET\n"
                                           "layer.2.w  U8     [2]        2  b.safetensors"));
    EXPECT_THAT(r.out, testing::HasSubstr("\nshards:  1\n"));
    EXPECT_THAT(r.out, testing::HasSubstr("\nverified: 1 tensor, 2 bytes (2 B) in "));
}

TEST(InspectListing, VerifyReadsTensorsOfEveryDtype) {
    // The reader would refuse an I64 tensor, but bytes are bytes: --verify
    // reads them all the same.
    scratch_dir dir;
    const std::string header = "{" + entry("pos", "I64", "[4]", 0, 32) + "}";
    write_file(dir.file("m.safetensors"), shard_bytes(header, pattern(32)));
    const run_result r = run({ST_INSPECT, "--verify", dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, testing::HasSubstr("\nverified: 1 tensor, 32 bytes (32 B) in "));
}

} // namespace
