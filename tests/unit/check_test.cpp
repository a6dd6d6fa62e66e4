// The checker as a library call and through st_inspect --check: what it
// reports of JSON, metadata and the index, the bounds on its output, and
// models that are large in shards or in lines.
#include "case_files.h"
#include "fixture.h"
#include "st_reader/st_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

namespace {

std::string u8(const std::string &name, int begin, int end) {
    return "\"" + name + "\":{\"dtype\":\"U8\",\"shape\":[" + std::to_string(end - begin) +
           "],\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(end) + "]}";
}
std::string shard(const std::string &members, std::size_t data) {
    return shard_bytes("{" + members + "}", pattern(data));
}

// Every problem of the report as "file: tensor: text", file relative to dir.
std::vector<std::string> lines(const st_check_report &r, const std::string &dir) {
    std::vector<std::string> out;
    for (const st_check_problem &p : r.problems) {
        std::string file = p.file.rfind(dir + "/", 0) == 0 ? p.file.substr(dir.size() + 1) : p.file;
        out.push_back(file + ": " + (p.tensor ? *p.tensor + ": " : "") + p.text);
    }
    return out;
}

struct check_case {
    const char *what;
    std::map<std::string, std::string> files;
    std::vector<std::string> problems;
};

std::vector<check_case> check_cases() {
    const std::string a1 = u8("a", 0, 1);
    return {
        {"metadata given twice",
         {{"m.safetensors", shard(R"("__metadata__":{},)" + a1 + R"(,"__metadata__":{})", 1)}},
         {"m.safetensors: __metadata__: given 2 times"}},
        {"leading zero",
         {{"m.safetensors", shard(a1 + R"(,"__x":{"n":08})", 1)}},
         {"m.safetensors: header is not strict JSON: at byte 64: number not in JSON form",
          "m.safetensors: __x: has malformed dtype/data_offsets/shape"}},
        {"raw control byte",
         {{"m.safetensors", shard(a1 + ",\"__x\":{\"s\":\"a\x1F\"}", 1)}},
         {"m.safetensors: header is not strict JSON: at byte 66: raw control byte 0x1F in a "
          "string",
          "m.safetensors: __x: has malformed dtype/data_offsets/shape"}},
        {"nesting of 1025 levels",
         {{"m.safetensors",
           shard(a1 + ",\"__x\":" + std::string(1024, '[') + std::string(1024, ']'), 1)}},
         {"m.safetensors: header is not strict JSON: at byte 185: nested deeper than 127 levels: "
          "other readers refuse it",
          "m.safetensors: __x: has malformed dtype/data_offsets/shape"}},
        {"nesting of 127 levels is taken",
         {{"m.safetensors",
           shard("\"a\":{\"dtype\":\"U8\",\"shape\":[1],\"data_offsets\":[0,1],\"x\":" +
                     std::string(125, '[') + std::string(125, ']') + "}",
                 1)}},
         {}},
        // The root, the entry and 126 arrays: the first depth other readers refuse.
        {"nesting of 128 levels",
         {{"m.safetensors",
           shard("\"a\":{\"dtype\":\"U8\",\"shape\":[1],\"data_offsets\":[0,1],\"x\":" +
                     std::string(126, '[') + std::string(126, ']') + "}",
                 1)}},
         {"m.safetensors: header is not strict JSON: at byte 181: nested deeper than 127 levels: "
          "other readers refuse it"}},
        {"a stray shard and a total that matches the listed ones",
         {{"a.safetensors", shard(u8("w", 0, 4), 4)},
          {"b.safetensors", shard(u8("v", 0, 2), 2)},
          {"model.safetensors.index.json",
           R"({"metadata":{"total_size":4},"weight_map":{"w":"a.safetensors"}})"}},
         {"b.safetensors: not mentioned in the index, yet its tensors are loaded with the model",
          "b.safetensors: v: not in the index's weight_map"}},
        {"an index that is a directory",
         {{"a.safetensors", shard(a1, 1)}, {"model.safetensors.index.json/", ""}},
         {"model.safetensors.index.json: is a directory, not an index file"}},
        {"the \\/ escape in a metadata value is sound",
         {{"m.safetensors", shard(R"("__metadata__":{"u":"a\/b"},)" + a1, 1)}},
         {}},
        {"a lone low surrogate in an entry member",
         {{"m.safetensors",
           shard(R"("a":{"dtype":"U8","shape":[1],"data_offsets":[0,1],"x":"\uDFFF"})", 1)}},
         {"m.safetensors: header is not strict JSON: at byte 57: \\uDFFF escapes a lone "
          "surrogate, no character"}},
        {"a file of exactly 8 bytes: a header of length 0",
         {{"m.safetensors", shard_bytes("")}},
         {"m.safetensors: header is not strict JSON: at byte 0: expected a value, found the end "
          "of the text",
          "m.safetensors: safetensors header is not a JSON object"}},
        {"the metadata key with an escaped NUL is a tensor's name to other readers",
         {{"m.safetensors", shard(R"("__metadata__\u0000x":{"k":"v"},)" + a1, 1)}},
         {"m.safetensors: __metadata__" + std::string(1, '\0') +
          "x: name holds a NUL byte (\\u0000): this reader takes the member for "
          "\"__metadata__\", other readers for a tensor"}},
        {"F6_E2M3: 2 elements in 2 bytes are not whole bytes",
         {{"m.safetensors",
           shard(R"("a":{"dtype":"F6_E2M3","shape":[2],"data_offsets":[0,2]})", 2)}},
         {"m.safetensors: a: 2 elements x 6 bits of F6_E2M3 are not a whole number of bytes: "
          "other readers refuse the tensor as misaligned"}},
        {"the last copy in a file, with copies in several shards",
         {{"a.safetensors", shard(u8("w", 0, 1) + "," + u8("x", 1, 2) + "," + u8("w", 2, 3), 3)},
          {"b.safetensors", shard(u8("y", 0, 1) + "," + u8("w", 1, 2) + "," + u8("z", 2, 3) +
                                      "," + u8("w", 3, 4),
                                  4)}},
         {"a.safetensors: w: name repeated: a lookup returns the first copy, entry 1 of "
          "a.safetensors; other readers take the last copy in a file, entry 3",
          "b.safetensors: w: name repeated: a lookup returns the first copy, entry 1 of "
          "a.safetensors",
          "b.safetensors: w: name repeated: a lookup returns the first copy, entry 1 of "
          "a.safetensors"}},
        {"a total_size past 2^53, read exactly",
         {{"a.safetensors", shard(a1, 1)},
          {"model.safetensors.index.json",
           R"({"metadata":{"total_size":9007199254740993},"weight_map":{"a":"a.safetensors"}})"}},
         {"model.safetensors.index.json: metadata.total_size 9007199254740993 != 1, the sum of the "
          "byte spans of the shards it lists"}},
        // Digits past int64 are not taken as an exact integer: the number shows.
        {"a total_size past int64",
         {{"a.safetensors", shard(a1, 1)},
          {"model.safetensors.index.json",
           R"({"metadata":{"total_size":99999999999999999999},"weight_map":{"a":"a.safetensors"}})"}},
         {"model.safetensors.index.json: metadata.total_size 1e+20 != 1, the sum of the "
          "byte spans of the shards it lists"}},
        {"an index listing a shard that is missing",
         {{"a.safetensors", shard(a1, 1)},
          {"model.safetensors.index.json",
           R"({"weight_map":{"a":"a.safetensors","b":"b.safetensors"}})"}},
         {"model.safetensors.index.json: lists shard 'b.safetensors', which is missing (1 tensor "
          "mapped to it)"}},
        {"an index mapping a name no shard holds to two shards: one line",
         {{"a.safetensors", shard(a1, 1)},
          {"b.safetensors", shard(u8("b", 0, 1), 1)},
          {"model.safetensors.index.json",
           R"({"weight_map":{"a":"a.safetensors","b":"b.safetensors","q":"a.safetensors",)"
           R"("q":"b.safetensors"}})"}},
         {"model.safetensors.index.json: q: mapped more than once: the first mapping is used here",
          "model.safetensors.index.json: q: mapped to 'a.safetensors', but no shard holds it"}},
        {"an index mapping a name no shard holds twice to one shard: one line",
         {{"a.safetensors", shard(a1, 1)},
          {"model.safetensors.index.json",
           R"({"weight_map":{"a":"a.safetensors","q":"a.safetensors","q":"a.safetensors"}})"}},
         {"model.safetensors.index.json: q: mapped more than once: the first mapping is used here",
          "model.safetensors.index.json: q: mapped to 'a.safetensors', but no shard holds it"}},
    };
}

// The same files for the Python tests, which open them with other readers.
[[maybe_unused]] const bool check_cases_shared = register_case_files("check_problems", [] {
    std::vector<case_files> out;
    for (const check_case &c : check_cases()) out.push_back({c.what, c.files});
    return out;
});

TEST(Check, EachProblemOfJsonMetadataAndIndex) {
    for (const check_case &c : check_cases()) {
        scratch_dir dir;
        for (const auto &[name, bytes] : c.files) {
            if (name.back() == '/')
                ASSERT_EQ(mkdir(dir.file(name).c_str(), 0700), 0);
            else
                write_file(dir.file(name), bytes);
        }
        EXPECT_EQ(lines(st_check(dir.path().c_str()), dir.path()), c.problems) << c.what;
    }
}

TEST(Check, IndexParsedWithinAMemoryBudget) {
    // Items of one byte each take a node of 48 bytes: three times the
    // budget a header of this length would have.
    scratch_dir dir;
    write_file(dir.file("a.safetensors"), shard(u8("a", 0, 1), 1));
    std::string index = R"({"weight_map":{"a":"a.safetensors"},"x":[)";
    for (int i = 0; i < 500000; i++) index += "0,";
    index += "0]}";
    write_file(dir.file("model.safetensors.index.json"), index);
    const std::uint64_t budget = index.size() * 16 + (1 << 20);
    EXPECT_EQ(lines(st_check(dir.path().c_str()), dir.path()),
              std::vector<std::string>{"model.safetensors.index.json: needs more than " +
                                       std::to_string(budget) +
                                       " bytes of memory to parse \u2014 refusing (hostile or "
                                       "corrupt file)"});
}

TEST(InspectCheckOutput, HeaderLengthOtherReadersRefuse) {
    // Through the tool, whose reader reads in large chunks: 100 MB in the
    // tests' 7-byte reads would take seconds.
    scratch_dir dir;
    for (const std::size_t hlen : {std::size_t{100000000}, std::size_t{100000001}}) {
        std::string header = "{}";
        header.resize(hlen, ' ');
        write_file(dir.file("m.safetensors"), shard_bytes(header));
        const run_result r = run({ST_INSPECT, "--check", dir.path()});
        EXPECT_EQ(r.out, hlen > 100000000 ? "st_inspect: " + dir.file("m.safetensors") +
                                                ": header of 100000001 bytes: other readers "
                                                "refuse headers over 100000000 bytes\n"
                                          : std::string("no problems: 0 tensors in 1 shard\n"))
            << hlen;
    }
}

TEST(Check, OneDescriptorAtATime) {
    scratch_dir dir;
    const int n = 200;
    for (int i = 0; i < n; i++)
        write_file(dir.file("s" + std::to_string(1000 + i) + ".safetensors"),
                   shard(u8("t" + std::to_string(i), 0, 1), 1));
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 64; // far fewer than the shards
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const st_check_report r = st_check(dir.path().c_str());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_TRUE(r.problems.empty()) << r.problems.front().text;
    EXPECT_EQ(r.shards, n);
    EXPECT_EQ(r.tensors, n);
}

TEST(InspectCheckOutput, BoundedForALongNameThatManyTensorsOverlap) {
    // A 65535-byte name over [0, 20000) and 20000 one-byte tensors inside it.
    const std::string big(65535, 'n');
    std::string members = u8(big, 0, 20000);
    for (int i = 0; i < 20000; i++) members += "," + u8("t" + std::to_string(i), i, i + 1);
    const std::string header = "{" + members + "}";
    scratch_dir dir;
    write_file(dir.file("m.safetensors"), shard_bytes(header, pattern(20000)));
    const run_result r = run({ST_INSPECT, "--check", dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_LT(r.out.size(), 10 * header.size());
    const std::string shown = "'" + std::string(128, 'n') + "...' (65535-byte name)";
    // The long name's own line, then 20 of the tensors inside it.
    EXPECT_THAT(r.out, testing::HasSubstr(": " + shown + ": data [0,20000) overlaps 't0' [0,1)\n"));
    EXPECT_THAT(r.out, testing::HasSubstr(": t20: data [20,21) overlaps " + shown + " [0,20000)\n"));
    EXPECT_THAT(r.out, testing::Not(testing::HasSubstr(": t21: ")));
    EXPECT_THAT(r.out, testing::HasSubstr(": 19979 more problems of the same kind about " + shown +
                                          " left out (st_inspect --all-problems shows every "
                                          "one)\n"));
    // Lifted, every line is there, each still short.
    const run_result all = run({ST_INSPECT, "--check", "--all-problems", dir.path()});
    EXPECT_EQ(all.status, 1);
    EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 20000);
    EXPECT_THAT(all.out, testing::HasSubstr(": t19999: data [19999,20000) overlaps " + shown));
}

TEST(InspectCheckOutput, NamesUpTo128BytesAreShownWhole) {
    // The name before a line's problem, and quoted inside it.
    for (const std::size_t len : {std::size_t{128}, std::size_t{129}}) {
        const std::string name(len, 'n'), other = std::string(len - 1, 'n') + "m";
        scratch_dir dir;
        write_file(dir.file("m.safetensors"), shard(u8(name, 0, 2) + "," + u8("b", 1, 2), 2));
        write_file(dir.file("n.safetensors"), shard(u8("a", 0, 2) + "," + u8(other, 1, 2), 2));
        const run_result r = run({ST_INSPECT, "--check", dir.path()});
        const std::string cut = "'" + std::string(128, 'n') + "...' (129-byte name)";
        const std::string shown = len == 128 ? other : cut;
        const std::string quoted = len == 128 ? "'" + name + "'" : cut;
        EXPECT_EQ(r.out, "st_inspect: " + dir.file("m.safetensors") + ": b: data [1,2) overlaps " +
                             quoted + " [0,2)\nst_inspect: " + dir.file("n.safetensors") + ": " +
                             shown + ": data [1,2) overlaps 'a' [0,2)\n")
            << len;
    }
}

TEST(InspectCheckOutput, ManyProblemsOfALongNameHoldItOnce) {
    // One entry with a 65535-byte name and 20000 shape items written as 1.0:
    // every problem is about that name, which the report, the lines and the
    // JSON list each hold once (the lines shortened, the list by reference).
    const std::string big(65535, 'n');
    std::string shape = "[";
    for (int i = 0; i < 20000; i++) shape += i ? ",1.0" : "1.0";
    shape += "]";
    const std::string header =
        "{\"" + big + "\":{\"dtype\":\"U8\",\"shape\":" + shape + ",\"data_offsets\":[0,1]}}";
    scratch_dir dir;
    write_file(dir.file("m.safetensors"), shard_bytes(header, "x"));
    st_check_options all;
    all.max_lines_per_kind = 0;
    const st_check_report r = st_check(dir.path().c_str(), all);
    ASSERT_EQ(r.problems.size(), 20000u);
    for (const st_check_problem &p : r.problems) {
        ASSERT_TRUE(p.tensor);
        EXPECT_EQ(p.tensor.get(), r.problems[0].tensor.get());
    }
    EXPECT_EQ(*r.problems[0].tensor, big);

    const run_result j = run({ST_INSPECT, "--check", "--all-problems", "--json", dir.path()});
    EXPECT_EQ(j.status, 1);
    EXPECT_LT(j.out.size(), 2 * header.size() + 20000 * 200);
    EXPECT_THAT(j.out, testing::HasSubstr("\"tensor\":\"" + big + "\","));
    EXPECT_THAT(j.out, testing::HasSubstr(
                           "{\"file\":\"" + dir.file("m.safetensors") + "\"" +
                           ",\"tensor_ref\":0,\"problem\":\"shape item 19999 is not a "
                           "non-negative integer (number 1 not written as plain digits)\"}\n]\n"));
}

TEST(InspectCheckOutput, CountsWhatWasCheckedAndGoesOnPastFilesThatAreNoShards) {
    scratch_dir dir;
    write_file(dir.file("a.safetensors"), shard(u8("x", 0, 1) + "," + u8("y", 1, 2), 2));
    write_file(dir.file("b.safetensors"), shard(u8("p", 0, 1) + "," + u8("q", 1, 2) + "," +
                                                    u8("r", 2, 3), 3));
    run_result r = run({ST_INSPECT, "--check", "--filter", "x", dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "no problems: 5 tensors in 2 shards\n");

    ASSERT_EQ(mkfifo(dir.file("c.safetensors").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("d.safetensors").c_str(), 0700), 0);
    write_file(dir.file("e.safetensors"), shard(u8("z", 0, 1), 2));
    r = run({ST_INSPECT, "--check", dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "st_inspect: " + dir.file("c.safetensors") +
                         ": is a FIFO, not a regular file: no header can be read from it\n"
                         "st_inspect: " + dir.file("d.safetensors") +
                         ": is a directory, not a regular file: no header can be read from it\n"
                         "st_inspect: " + dir.file("e.safetensors") +
                         ": no tensor covers data bytes [1,2) after the last tensor\n");
}

} // namespace
