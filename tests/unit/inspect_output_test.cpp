// st_inspect's output as people and scripts read it: marks for overlapping
// tensors, counts and units, alignment by display width, and JSON whose
// objects never repeat a member name.
#include "fixture.h"
#include "json/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <string>

using namespace st_internal;

using testing::HasSubstr;

namespace {

std::string entry(const std::string &name, const std::string &dtype, const std::string &shape,
                  std::int64_t begin, std::int64_t end) {
    return "\"" + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":" + shape +
           ",\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(end) + "]}";
}

std::string u8(const std::string &name, std::int64_t begin, std::int64_t end) {
    return entry(name, "U8", "[" + std::to_string(end - begin) + "]", begin, end);
}

const j_val *member(const j_val *obj, const char *key) {
    for (int i = 0; i < obj->n; i++)
        if (std::string_view(obj->keys[i]) == key) return obj->vals[i];
    return nullptr;
}

// Every object of the tree, at any depth, has each member name once.
void expect_unique_names(const j_val *v, const std::string &where = "$") {
    if (v == nullptr) return;
    if (v->kind == J_OBJ) {
        std::set<std::string_view> seen;
        for (int i = 0; i < v->n; i++) {
            EXPECT_TRUE(seen.insert(v->keys[i]).second) << where << " repeats " << v->keys[i];
            expect_unique_names(v->vals[i], where + "." + v->keys[i]);
        }
    } else if (v->kind == J_ARR) {
        for (int i = 0; i < v->n; i++) expect_unique_names(v->vals[i], where + "[]");
    }
}

// a [0,4) and b [2,6) share bytes; c [6,8) touches b and shares none.
struct overlapping_model {
    scratch_dir dir;
    overlapping_model() {
        write_file(
            dir.file("m.safetensors"),
            shard_bytes("{" + u8("a", 0, 4) + "," + u8("b", 2, 6) + "," + u8("c", 6, 8) + "}",
                        pattern(8)));
    }
};

TEST(InspectOverlaps, MarkedCountedAndFailingVerify) {
    overlapping_model m;
    run_result r = run({ST_INSPECT, m.dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\na     U8     [4]        4  m.safetensors"));
    EXPECT_THAT(r.out, testing::ContainsRegex("\na +U8 .* [0-9]+  &\nb +U8 .* [0-9]+  &\nc +U8 "
                                              ".* [0-9]+\n\n"));
    EXPECT_THAT(r.out, testing::EndsWith(
                           "\n& 2 tensors whose bytes overlap another tensor's (see --check)\n"));

    // --verify reads every byte, then fails on the overlaps among the listed
    // tensors; one that overlaps a tensor the filter leaves out counts too.
    const struct {
        std::vector<std::string> filter;
        const char *verified, *marks, *why;
    } verify_cases[] = {
        {{}, "3 tensors, 10 bytes", "2 tensors whose bytes overlap", "2 tensors overlap"},
        {{"--filter", "a"},
         "1 tensor, 4 bytes",
         "1 tensor whose bytes overlap",
         "1 tensor overlaps"},
        {{"--filter", "c"}, "1 tensor, 2 bytes", nullptr, nullptr},
    };
    for (const auto &c : verify_cases) {
        std::vector<std::string> argv = {ST_INSPECT, "--verify", m.dir.path()};
        argv.insert(argv.end(), c.filter.begin(), c.filter.end());
        r = run(argv);
        EXPECT_THAT(r.out, HasSubstr(std::string("\nverified: ") + c.verified + " "));
        if (c.why == nullptr) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_THAT(r.out, testing::Not(HasSubstr("&")));
            continue;
        }
        EXPECT_EQ(r.status, 1) << c.why;
        EXPECT_THAT(r.out,
                    HasSubstr(std::string("\n& ") + c.marks + " another tensor's (see --check)\n"));
        EXPECT_EQ(r.err, "st_inspect: " + m.dir.path() + ": every byte read, but " + c.why +
                             " another tensor's bytes (see --check)\n");
    }

    r = run({ST_INSPECT, "--json", "--verify", m.dir.path()});
    EXPECT_EQ(r.status, 1);
    j_arena arena;
    j_ctx ctx{r.out.c_str(), 0, &arena};
    const j_val *doc = j_parse_val(ctx);
    ASSERT_EQ(doc->kind, J_OBJ);
    const j_val *tensors = member(doc, "tensors");
    ASSERT_EQ(tensors->n, 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(member(tensors->vals[i], "overlaps")->b, i < 2) << i;
        EXPECT_EQ(member(tensors->vals[i], "span_matches")->b, 1) << i;
    }
    EXPECT_EQ(member(member(doc, "summary"), "overlapping")->num, 2);
    EXPECT_EQ(member(member(doc, "summary"), "span_mismatches")->num, 0);
}

TEST(InspectOverlaps, VerifyNamesIndexAndOverlapsInOneLine) {
    overlapping_model m;
    write_file(m.dir.file("model.safetensors.index.json"),
               "{\"weight_map\":{\"a\":\"m.safetensors\",\"b\":\"m.safetensors\"}}");
    const run_result r = run({ST_INSPECT, "--verify", m.dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "st_inspect: " + m.dir.path() +
                         ": every byte read, but model.safetensors.index.json disagrees with the "
                         "shards in 1 place, and 2 tensors overlap another tensor's bytes (see "
                         "--check)\n");
}

TEST(InspectUnits, SingularForOneEverywhere) {
    const struct {
        const char *what;
        std::string members;
        std::size_t data;
        std::vector<std::string> lines;
    } cases[] = {
        {"one of each",
         u8("t", 0, 1),
         1,
         {"\ndata:    1 byte (1 B)\n", "\n  U8     1 tensor, 1 element, 1 byte (1 B)\n",
          "\nverified: 1 tensor, 1 byte (1 B) in "}},
        {"two of each",
         u8("t", 0, 1) + "," + u8("u", 1, 2),
         2,
         {"\ndata:    2 bytes (2 B)\n", "\n  U8     2 tensors, 2 elements, 2 bytes (2 B)\n",
          "\nverified: 2 tensors, 2 bytes (2 B) in "}},
        {"none",
         entry("t", "F32", "[0]", 0, 0),
         0,
         {"\ndata:    0 bytes (0 B)\n", "\n  F32    1 tensor, 0 elements, 0 bytes (0 B)\n",
          "\nverified: 1 tensor, 0 bytes (0 B) in "}},
        {"binary units",
         u8("t", 0, 1536),
         1536,
         {"\ndata:    1536 bytes (1.5 KiB)\n", "\nverified: 1 tensor, 1536 bytes (1.5 KiB) in "}},
    };
    for (const auto &c : cases) {
        scratch_dir dir;
        write_file(dir.file("m.safetensors"), shard_bytes("{" + c.members + "}", pattern(c.data)));
        const run_result r = run({ST_INSPECT, "--verify", dir.path()});
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string &line : c.lines) EXPECT_THAT(r.out, HasSubstr(line)) << c.what;
    }
}

TEST(InspectWidth, ColumnsLineUpWhateverTheScript) {
    scratch_dir dir;
    write_file(dir.file("m.safetensors"),
               shard_bytes("{" + u8("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.weight", 0, 1) + "," +
                               u8("\xF0\x9F\x98\x80", 1, 2) + "," + u8("e\xCC\x81", 2, 3) + "," +
                               u8("tab\\t", 3, 4) + "}",
                           pattern(4)));
    const run_result r = run({ST_INSPECT, dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Thirteen columns of name, then the next column, in every row.
    EXPECT_THAT(r.out, testing::StartsWith("NAME           DTYPE  SHAPE"));
    EXPECT_THAT(r.out, HasSubstr("\n\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.weight  U8     [1]"));
    EXPECT_THAT(r.out, HasSubstr("\n\xF0\x9F\x98\x80             U8     [1]"));
    EXPECT_THAT(r.out, HasSubstr("\ne\xCC\x81              U8     [1]"));
    EXPECT_THAT(r.out, HasSubstr("\ntab\\x09        U8     [1]"));
}

TEST(InspectJson, EveryObjectHasUniqueNamesAndExactTexts) {
    // A key given twice in one __metadata__ and again in a second one, two
    // keys and two dtypes that differ only in bytes that are not UTF-8, a
    // value that is not UTF-8, a value that is not a string, and a shard
    // whose own name is not UTF-8.
    scratch_dir dir;
    write_file(dir.file("a.safetensors"),
               shard_bytes("{\"__metadata__\":{\"k\":\"v1\",\"k\":\"v2\",\"x\xFF\":\"1\","
                           "\"x\xFE\":\"\xFF\"},\"__metadata__\":{\"k\":\"v3\",\"n\":5}," +
                               entry("p", "Q\xFF", "[4]", 0, 4) + "," +
                               entry("q", "Q\xFE", "[2]", 4, 6) + "," + u8("r", 6, 7) + "}",
                           pattern(7)));
    write_file(dir.file("b\xFF.safetensors"),
               shard_bytes("{\"__metadata__\":{\"k\":\"w\"}," + u8("s", 0, 1) + "}", "z"));
    const run_result r = run({ST_INSPECT, "--json", dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    j_arena arena;
    j_ctx ctx{r.out.c_str(), 0, &arena};
    const j_val *doc = j_parse_val(ctx);
    EXPECT_STREQ(ctx.p, "\n");
    ASSERT_EQ(doc->kind, J_OBJ);
    expect_unique_names(doc);

    const j_val *tensors = member(doc, "tensors");
    ASSERT_EQ(tensors->n, 4);
    EXPECT_STREQ(member(tensors->vals[0], "dtype")->str, "Q\xEF\xBF\xBD");
    EXPECT_STREQ(member(tensors->vals[0], "dtype_hex")->str, "51ff");
    EXPECT_STREQ(member(tensors->vals[1], "dtype_hex")->str, "51fe");
    EXPECT_EQ(member(tensors->vals[2], "dtype_hex"), nullptr);
    EXPECT_EQ(member(tensors->vals[0], "shard_hex"), nullptr);
    EXPECT_STREQ(member(tensors->vals[3], "shard")->str, "b\xEF\xBF\xBD.safetensors");
    EXPECT_STREQ(member(tensors->vals[3], "shard_hex")->str, "62ff2e7361666574656e736f7273");
    EXPECT_EQ(member(tensors->vals[0], "span_matches")->b, 0);
    EXPECT_EQ(member(tensors->vals[2], "span_matches")->b, 1);

    // metadata: each key once, its first value.
    const j_val *meta = member(doc, "metadata");
    ASSERT_EQ(meta->n, 2);
    const j_val *a = member(meta, "a.safetensors");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->n, 3);
    EXPECT_STREQ(member(a, "k")->str, "v1");
    EXPECT_STREQ(member(a, "x\xEF\xBF\xBD")->str, "1");
    EXPECT_EQ(member(a, "n")->kind, J_NULL);
    EXPECT_STREQ(member(member(meta, "b\xEF\xBF\xBD.safetensors"), "k")->str, "w");

    // metadata_members: every member in order, exactly.
    const j_val *all = member(doc, "metadata_members");
    ASSERT_EQ(all->kind, J_ARR);
    ASSERT_EQ(all->n, 7);
    const struct {
        const char *key, *key_hex, *value, *value_hex;
    } want[] = {{"k", nullptr, "v1", nullptr},
                {"k", nullptr, "v2", nullptr},
                {"x\xEF\xBF\xBD", "78ff", "1", nullptr},
                {"x\xEF\xBF\xBD", "78fe", "\xEF\xBF\xBD", "ff"},
                {"k", nullptr, "v3", nullptr},
                {"n", nullptr, nullptr, nullptr},
                {"k", nullptr, "w", nullptr}};
    for (int i = 0; i < all->n; i++) {
        const j_val *e = all->vals[i];
        EXPECT_STREQ(member(e, "shard")->str,
                     i < 6 ? "a.safetensors" : "b\xEF\xBF\xBD.safetensors");
        EXPECT_EQ(member(e, "shard_hex") != nullptr, i == 6) << i;
        EXPECT_STREQ(member(e, "key")->str, want[i].key) << i;
        const j_val *kh = member(e, "key_hex"), *vh = member(e, "value_hex");
        EXPECT_EQ(kh ? std::string(kh->str) : "", want[i].key_hex ? want[i].key_hex : "") << i;
        EXPECT_EQ(vh ? std::string(vh->str) : "", want[i].value_hex ? want[i].value_hex : "") << i;
        if (want[i].value != nullptr) {
            EXPECT_STREQ(member(e, "value")->str, want[i].value) << i;
            EXPECT_EQ(member(e, "kind"), nullptr) << i;
        } else {
            EXPECT_EQ(member(e, "value")->kind, J_NULL) << i;
            EXPECT_STREQ(member(e, "kind")->str, "number") << i;
        }
    }

    // by_dtype: the two dtypes JSON writes alike share one member, which
    // gives both texts exactly.
    const j_val *summary = member(doc, "summary");
    EXPECT_EQ(member(summary, "span_mismatches")->num, 2);
    const j_val *by = member(summary, "by_dtype");
    ASSERT_EQ(by->n, 2);
    const j_val *q = member(by, "Q\xEF\xBF\xBD");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(member(q, "tensors")->num, 2);
    EXPECT_EQ(member(q, "numel")->num, 6);
    EXPECT_EQ(member(q, "nbytes")->num, 6);
    const j_val *hex = member(q, "dtype_hex");
    ASSERT_EQ(hex->kind, J_ARR);
    ASSERT_EQ(hex->n, 2);
    EXPECT_STREQ(hex->vals[0]->str, "51fe");
    EXPECT_STREQ(hex->vals[1]->str, "51ff");
    EXPECT_EQ(member(member(by, "U8"), "dtype_hex"), nullptr);
}

TEST(InspectJson, AReplacementCharacterAndBytesThatAreNotUtf8ShareOneName) {
    // JSON writes a byte that is not UTF-8 as U+FFFD, so a key holding a
    // real U+FFFD at that place names the same member: the first one wins.
    scratch_dir dir;
    write_file(dir.file("a.safetensors"),
               shard_bytes("{\"__metadata__\":{\"x\xFF\":\"1\",\"x\xEF\xBF\xBD\":\"2\"}," +
                               entry("p", "Q\xFF", "[1]", 0, 1) + "," +
                               entry("q", "Q\xEF\xBF\xBD", "[1]", 1, 2) + "}",
                           pattern(2)));
    const run_result r = run({ST_INSPECT, "--json", dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    j_arena arena;
    j_ctx ctx{r.out.c_str(), 0, &arena};
    const j_val *doc = j_parse_val(ctx);
    ASSERT_EQ(doc->kind, J_OBJ);
    expect_unique_names(doc);
    const j_val *a = member(member(doc, "metadata"), "a.safetensors");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->n, 1);
    EXPECT_STREQ(member(a, "x\xEF\xBF\xBD")->str, "1");
    const j_val *by = member(member(doc, "summary"), "by_dtype");
    ASSERT_EQ(by->n, 1);
    EXPECT_EQ(member(member(by, "Q\xEF\xBF\xBD"), "tensors")->num, 2);
}

TEST(InspectArgs, ReadOptionsOnlyWithVerify) {
    scratch_dir dir;
    write_file(dir.file("m.safetensors"), shard_bytes("{" + u8("t", 0, 1) + "}", "x"));
    const std::string j = "st_inspect: -j N works only with --verify, --stats or --check "
                          "--values; see st_inspect --help\n";
    const std::string d = "st_inspect: --direct works only with --verify, --stats or --check "
                          "--values; see st_inspect --help\n";
    const struct {
        std::vector<std::string> options;
        std::string err;
    } refused[] = {{{"-j", "2"}, j},  {{"-j2", "--json"}, j},      {{"--check", "-j", "1"}, j},
                   {{"--direct"}, d}, {{"--json", "--direct"}, d}, {{"--check", "--direct"}, d}};
    for (const auto &c : refused) {
        std::vector<std::string> argv = {ST_INSPECT};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(dir.path());
        const run_result r = run(argv);
        EXPECT_EQ(r.status, 1) << c.options[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // With --verify, before or after it, with --check --verify, and with the
    // other two reads the message names.
    for (const std::vector<std::string> &ok : {std::vector<std::string>{"-j", "2", "--verify"},
                                               {"--direct", "--verify", "--json"},
                                               {"--check", "--verify", "-j1", "--direct"},
                                               {"--stats", "-j", "2", "--direct"},
                                               {"-j2", "--check", "--values", "--direct"}}) {
        std::vector<std::string> argv = {ST_INSPECT};
        argv.insert(argv.end(), ok.begin(), ok.end());
        argv.push_back(dir.path());
        const run_result r = run(argv);
        EXPECT_EQ(r.status, 0) << ok[0] << r.err;
    }
}

} // namespace
