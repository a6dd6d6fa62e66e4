// st_inspect run as a program on small models built here.
#include "fixture.h"
#include "st_reader/st.h"
#include "json/json.h"

#include <cstring>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace st_internal;

using testing::HasSubstr;
using testing::MatchesRegex;

namespace {

std::string entry(const std::string &name, const char *dtype, const std::string &shape,
                  std::int64_t begin, std::int64_t end) {
    return "\"" + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":" + shape +
           ",\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(end) + "]}";
}

// Two shards, three dtypes, and names that need escaping (given here as
// JSON source text).
struct small_model {
    scratch_dir dir;
    small_model() {
        write_file(dir.file("model-00001-of-00002.safetensors"),
                   shard_bytes("{" + entry("embed.weight", "BF16", "[4,2]", 0, 16) + "," +
                                   entry("norm", "F32", "[2]", 16, 24) + "}",
                               pattern(24)));
        write_file(dir.file("model-00002-of-00002.safetensors"),
                   shard_bytes("{\"__metadata__\":{\"format\":\"pt\"}," +
                                   entry(R"(tab\there \"q\" back\\slash)", "I8", "[3]", 0, 3) +
                                   "," + entry(R"(caf\u00e9 \ud83d\ude00)", "F16", "[]", 3, 5) +
                                   "," + entry(R"(bad\u00ff)", "U8", "[1]", 5, 6) + "}",
                               pattern(6)));
    }
};

TEST(Inspect, TableListsEveryTensorAndASummary) {
    small_model m;
    const run_result r = run({ST_INSPECT, m.dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Offsets depend on the header lengths; take them from the reader itself.
    st_model model;
    st_open_dir(model, m.dir.path().c_str());
    auto off = [&](int i) { return std::to_string(model.tensors[i].offset); };
    const std::string want =
        "model-00002-of-00002.safetensors __metadata__:\n"
        "  format: pt\n"
        "\n"
        "NAME                        DTYPE  SHAPE   BYTES  SHARD                             "
        "OFFSET\n"
        "embed.weight                BF16   [4, 2]     16  model-00001-of-00002.safetensors     " +
        off(0) +
        "\n"
        "norm                        F32    [2]         8  model-00001-of-00002.safetensors     " +
        off(1) +
        "\n"
        "tab\\x09here \"q\" back\\slash  I8     [3]         3  model-00002-of-00002.safetensors    "
        " " +
        off(2) +
        "\n"
        "caf\xC3\xA9 \xF0\x9F\x98\x80                     F16    []          2  "
        "model-00002-of-00002.safetensors     " +
        off(3) +
        "\n"
        "bad\xC3\xBF                        U8     [1]         1  "
        "model-00002-of-00002.safetensors     " +
        off(4) +
        "\n"
        "\n"
        "tensors: 5\n"
        "shards:  2\n"
        "params:  15\n"
        "data:    30 bytes (30 B)\n"
        "  BF16   1 tensor, 8 elements, 16 bytes (16 B)\n"
        "  F16    1 tensor, 1 element, 2 bytes (2 B)\n"
        "  F32    1 tensor, 2 elements, 8 bytes (8 B)\n"
        "  I8     1 tensor, 3 elements, 3 bytes (3 B)\n"
        "  U8     1 tensor, 1 element, 1 byte (1 B)\n";
    EXPECT_EQ(r.out, want);
}

const j_val *member(const j_val *obj, const char *key) {
    for (int i = 0; i < obj->n; i++)
        if (std::strcmp(obj->keys[i], key) == 0) return obj->vals[i];
    return nullptr;
}

TEST(Inspect, JsonCarriesTheSameFactsAndParsesBack) {
    small_model m;
    // A name with bytes that are not UTF-8, written raw into a third shard.
    const std::string raw_name = std::string("raw\xff\xfe") + "\x01";
    write_file(m.dir.file("z.safetensors"),
               shard_bytes("{\"" + raw_name +
                               "\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,4]}}",
                           "abcd"));
    const run_result r = run({ST_INSPECT, "--json", m.dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;

    st_model model;
    st_open_dir(model, m.dir.path().c_str());
    j_arena arena;
    j_ctx ctx{r.out.c_str(), 0, &arena};
    const j_val *doc = j_parse_val(ctx);
    EXPECT_EQ(std::string(ctx.p), "\n"); // one document, nothing after it
    ASSERT_EQ(doc->kind, J_OBJ);
    const j_val *tensors = member(doc, "tensors");
    ASSERT_NE(tensors, nullptr);
    ASSERT_EQ(tensors->n, model.n_tensors);
    for (int i = 0; i < model.n_tensors; i++) {
        const st_tensor &t = model.tensors[i];
        const j_val *e = tensors->vals[i];
        const j_val *hex = member(e, "name_hex");
        if (t.name == raw_name) {
            ASSERT_NE(hex, nullptr);
            EXPECT_STREQ(hex->str, "726177fffe01");
            EXPECT_STREQ(member(e, "name")->str, "raw\xEF\xBF\xBD\xEF\xBF\xBD\x01");
        } else {
            EXPECT_EQ(hex, nullptr) << t.name;
            EXPECT_EQ(member(e, "name")->str, t.name);
        }
        // The file's own text: "I8" and "U8", not the reader's shared code.
        const char *dtypes[] = {"BF16", "F32", "I8", "F16", "U8", "F32"};
        EXPECT_STREQ(member(e, "dtype")->str, dtypes[i]);
        EXPECT_EQ(member(e, "loadable")->kind, J_BOOL);
        EXPECT_EQ(member(e, "loadable")->b, 1);
        EXPECT_EQ(member(e, "numel")->num, static_cast<double>(t.numel));
        EXPECT_EQ(member(e, "nbytes")->num, static_cast<double>(t.nbytes));
        EXPECT_EQ(member(e, "offset")->num, static_cast<double>(t.offset));
        const std::string path = model.paths[t.fd == model.fds[0]   ? 0
                                             : t.fd == model.fds[1] ? 1
                                                                    : 2];
        EXPECT_EQ(m.dir.file(member(e, "shard")->str), path);
    }
    const j_val *shape = member(tensors->vals[0], "shape");
    ASSERT_EQ(shape->kind, J_ARR);
    ASSERT_EQ(shape->n, 2);
    EXPECT_EQ(shape->vals[0]->num, 4);
    EXPECT_EQ(shape->vals[1]->num, 2);
    EXPECT_EQ(member(tensors->vals[3], "shape")->n, 0);
    const j_val *meta = member(doc, "metadata");
    ASSERT_EQ(meta->n, 1);
    EXPECT_STREQ(meta->keys[0], "model-00002-of-00002.safetensors");
    EXPECT_STREQ(member(meta->vals[0], "format")->str, "pt");

    const j_val *summary = member(doc, "summary");
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(member(summary, "tensors")->num, 6);
    EXPECT_EQ(member(summary, "shards")->num, 3);
    EXPECT_EQ(member(summary, "nbytes")->num, 34);
    EXPECT_EQ(member(summary, "parameters")->num, 16);
    EXPECT_EQ(member(summary, "not_loadable")->num, 0);
    const j_val *f32 = member(member(summary, "by_dtype"), "F32");
    ASSERT_NE(f32, nullptr);
    EXPECT_EQ(member(f32, "tensors")->num, 2);
    EXPECT_EQ(member(f32, "nbytes")->num, 12);
    EXPECT_EQ(member(summary, "verified"), nullptr);
}

// Names and metadata values past the JSON reader's designed string cut are
// listed whole: two names sharing their first 70000 bytes stay two.
TEST(Inspect, LongNamesAndMetadataAreListedWhole) {
    scratch_dir dir;
    const std::string shared(70000, 'n'), value(70000, 'v');
    write_file(dir.file("m.safetensors"),
               shard_bytes("{\"__metadata__\":{\"k\":\"" + value + "\"}," +
                               entry(shared + "a", "U8", "[1]", 0, 1) + "," +
                               entry(shared + "b", "U8", "[1]", 1, 2) + "}",
                           "ab"));
    const run_result r = run({ST_INSPECT, "--json", dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    j_arena arena;
    j_ctx ctx{r.out.c_str(), 0, &arena};
    ctx.whole = true;
    const j_val *doc = j_parse_val(ctx);
    const j_val *tensors = member(doc, "tensors");
    ASSERT_NE(tensors, nullptr);
    ASSERT_EQ(tensors->n, 2);
    const j_val *a = member(tensors->vals[0], "name"), *b = member(tensors->vals[1], "name");
    EXPECT_EQ(std::string(a->str, j_str_len(a->str)), shared + "a");
    EXPECT_EQ(std::string(b->str, j_str_len(b->str)), shared + "b");
    const j_val *meta = member(member(doc, "metadata"), "m.safetensors");
    ASSERT_NE(meta, nullptr);
    const j_val *k = member(meta, "k");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(std::string(k->str, j_str_len(k->str)), value);
}

// An index that maps 300,000 short names to a shard that holds none of
// them: the listing counts the index's problems within the memory budget of
// a JSON text of its size (ST_HEADER_BUDGET_PER_BYTE per byte, plus
// ST_HEADER_BUDGET_BASE), its whole peak included. It kept a line and a
// copy of the name for each problem it only counts: about 1.5 times the
// budget here, the tool's peak 0.6 times it now.
TEST(Inspect, AnIndexOfNamesNoShardHoldsKeepsTheBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory is no part of the tool's peak";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "a sanitizer's shadow memory is no part of the tool's peak";
#endif
#endif
    scratch_dir dir;
    write_file(dir.file("a.safetensors"), shard_bytes("{" + entry("w", "U8", "[1]", 0, 1) + "}", "x"));
    std::string index = "{\"weight_map\":{";
    for (int i = 0; i < 300000; i++)
        index += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"a.safetensors\"";
    index += "}}";
    write_file(dir.file("model.safetensors.index.json"), index);

    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(ST_INSPECT, ST_INSPECT, dir.path().c_str(), static_cast<char *>(nullptr));
        _exit(99);
    }
    int st = 0;
    struct rusage ru {};
    ASSERT_EQ(wait4(pid, &st, 0, &ru), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    const auto peak = static_cast<std::uint64_t>(ru.ru_maxrss) * 1024;
    const std::uint64_t budget = index.size() * ST_HEADER_BUDGET_PER_BYTE + ST_HEADER_BUDGET_BASE;
    EXPECT_LE(peak, budget);
}

TEST(Inspect, VerifyReadsEverythingQuietlyWhenNotATerminal) {
    small_model m;
    run_result r = run({ST_INSPECT, "--verify", m.dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out,
                MatchesRegex("(.|\n)*\nverified: 5 tensors, 30 bytes \\(30 B\\) in [0-9.]+ s\n"));

    r = run({ST_INSPECT, "--verify", "--json", m.dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(",\"verified\":true}}\n"));
}

TEST(Inspect, VerifyWithThreadsAndODirectReadsTensorsOfEveryDtype) {
    // In the build tree, whose file system takes O_DIRECT (a tmpfs /tmp does
    // not, and then --direct reads through the page cache): tensors of
    // unaligned sizes and offsets, one of them of a dtype the reader does
    // not load, each read whole by the pool however it is cut.
    scratch_dir dir(".");
    const std::int64_t sizes[] = {3 * 4096 + 100, 5, 1 << 20, 8 * 4097};
    std::string header = "{", data;
    for (int i = 0; i < 4; i++) {
        const std::int64_t at = static_cast<std::int64_t>(data.size());
        header += std::string(i ? "," : "") + "\"t" + std::to_string(i) + "\":{\"dtype\":\"" +
                  (i == 3 ? "I64" : "U8") + "\",\"shape\":[" +
                  std::to_string(i == 3 ? sizes[i] / 8 : sizes[i]) + "],\"data_offsets\":[" +
                  std::to_string(at) + "," + std::to_string(at + sizes[i]) + "]}";
        data += pattern(static_cast<std::size_t>(sizes[i]), 3, static_cast<unsigned>(i));
    }
    write_file(dir.file("m.safetensors"), shard_bytes(header + "}", data));
    const std::string total = std::to_string(data.size());
    for (const std::vector<std::string> &extra :
         {std::vector<std::string>{"-j", "1"}, {"-j3", "--direct"}, {"--direct"}}) {
        std::vector<std::string> argv = {ST_INSPECT, "--verify", dir.path()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const run_result r = run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_THAT(r.out, HasSubstr("\nverified: 4 tensors, " + total + " bytes")) << extra[0];
    }
}

TEST(Inspect, VerifyOfAFileCutAfterItsHeaderWasReadIsTheShortRead) {
    // Enough tensors that the table overflows a pipe: the tool has opened
    // the model when its first byte arrives and cannot reach --verify until
    // the pipe is drained, so the cut lands between open and read.
    scratch_dir dir;
    std::string header = "{";
    const int n = 3000;
    for (int i = 0; i < n; i++)
        header += (i ? "," : "") +
                  entry("layer." + std::to_string(i) + ".weight", "U8", "[4]", 4 * i, 4 * i + 4);
    header += "}";
    const std::string path = dir.file("m.safetensors");
    write_file(path, shard_bytes(header, pattern(4 * n)));
    const std::int64_t data_start = 8 + static_cast<std::int64_t>(header.size());

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string err_path = dir.file("err");
    const pid_t pid = fork();
    if (pid == 0) {
        const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out[1], 1);
        dup2(e, 2);
        close(out[0]);
        execl(ST_INSPECT, ST_INSPECT, "--verify", dir.path().c_str(), static_cast<char *>(nullptr));
        _exit(99);
    }
    close(out[1]);
    char c;
    ASSERT_EQ(read(out[0], &c, 1), 1);
    ASSERT_EQ(truncate(path.c_str(), data_start + 10), 0); // two whole tensors and half a third
    while (read(out[0], &c, 1) == 1) {
    }
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    // The reader's line, with the shard and the tensor in front of it.
    EXPECT_EQ(slurp(err_path), path + ": tensor 'layer.2.weight' pread raw: short read at EOF (off " +
                                   std::to_string(data_start + 8) +
                                   ", 2/4 bytes) \u2014 truncated file?\n");
}

TEST(Inspect, ArgumentsAndFailures) {
    run_result r = run({ST_INSPECT, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out,
                testing::StartsWith("usage: st_inspect [--json] [--verify [-j N] [--direct]] "
                                    "[--check] [--filter PATTERN]\n"
                                    "                  [--] DIR|FILE\n"));
    for (const char *option :
         {"--json ", "--verify ", "-j N ", "--direct ", "--stats ", "--check ", "--all-problems ",
          "--values ", "--filter PATTERN ", "-- ", "--version ", "-h, --help "})
        EXPECT_THAT(r.out, HasSubstr("\n  " + std::string(option))) << option;
    // The synopsis names every option too.
    EXPECT_THAT(r.out, HasSubstr("\n       st_inspect --check [--all-problems] [--verify "));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run({ST_INSPECT, "-h"}).out, r.out);
    r = run({ST_INSPECT, "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, MatchesRegex("st_inspect [0-9]+\\.[0-9]+\\.[0-9]+\n"));

    // Every failure of the tool's own is one line naming the tool, status 1.
    scratch_dir dir;
    const std::string missing = dir.file("none");
    const struct {
        std::vector<std::string> argv;
        std::string err;
    } cases[] = {
        {{ST_INSPECT},
         "st_inspect: no model directory or shard file given; see st_inspect --help\n"},
        {{ST_INSPECT, "--jsn", "."}, "st_inspect: unknown option '--jsn'; see st_inspect --help\n"},
        {{ST_INSPECT, "a", "b"},
         "st_inspect: more than one DIR|FILE given ('b'); see st_inspect --help\n"},
        {{ST_INSPECT, ".", "--filter"},
         "st_inspect: --filter needs a PATTERN; see st_inspect --help\n"},
        {{ST_INSPECT, "--verify", ".", "-j"},
         "st_inspect: -j needs a number of threads; see st_inspect --help\n"},
        {{ST_INSPECT, "--verify", "-j", "0", "."},
         "st_inspect: -j takes a number of threads from 1 to 64, not '0'\n"},
        {{ST_INSPECT, "--verify", "-j65", "."},
         "st_inspect: -j takes a number of threads from 1 to 64, not '65'\n"},
        {{ST_INSPECT, "--verify", "-j", "2x", "."},
         "st_inspect: -j takes a number of threads from 1 to 64, not '2x'\n"},
        {{ST_INSPECT, missing}, "st_inspect: " + missing + ": No such file or directory\n"},
        {{ST_INSPECT, "--", "-x"}, "st_inspect: -x: No such file or directory\n"},
        // The same path under --check, whatever else it is given.
        {{ST_INSPECT, "--check", missing}, "st_inspect: " + missing + ": No such file or directory\n"},
        {{ST_INSPECT, "--check", "--json", missing},
         "st_inspect: " + missing + ": No such file or directory\n"},
        {{ST_INSPECT, "--check", "--values", missing},
         "st_inspect: " + missing + ": No such file or directory\n"},
        {{ST_INSPECT, "--check", "--verify", "--", "-x"},
         "st_inspect: -x: No such file or directory\n"},
        {{ST_INSPECT, "--check", dir.path()},
         "st_inspect: " + dir.path() + ": no .safetensors files\n"},
    };
    for (const auto &c : cases) {
        const run_result bad = run(c.argv, dir.path());
        EXPECT_EQ(bad.status, 1) << c.err;
        EXPECT_EQ(bad.out, "");
        EXPECT_EQ(bad.err, c.err);
    }

    // A header the reader refuses ends the listing with the reader's own
    // line, controls of the name escaped as in every reader message.
    write_file(dir.file("x.safetensors"), shard_bytes("{\"a\xC2\x85\xE2\x80\xAE\x9B"
                                                      "\xC3\xA9\":{\"dtype\":\"U8\"}}"));
    r = run({ST_INSPECT, "--json", dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, dir.file("x.safetensors") +
                         ": tensor 'a\\xC2\\x85\\xE2\\x80\\xAE\\x9B\xC3\xA9' has malformed "
                         "dtype/data_offsets/shape\n");
}

TEST(Inspect, ControlsInNamesAreEscapedInTableAndJson) {
    // U+0085, U+2028, a right-to-left override, a lone 0x9B (CSI), then
    // text that only looks close to them.
    scratch_dir dir;
    const std::string name = "n\xC2\x85\xE2\x80\xA8\xE2\x80\xAE\x9B\xC3\xA9\xC3\x9B";
    write_file(dir.file("m.safetensors"),
               shard_bytes("{" + entry(name, "U8", "[1]", 0, 1) + "}", "x"));
    run_result r = run({ST_INSPECT, dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out,
                HasSubstr("\nn\\xC2\\x85\\xE2\\x80\\xA8\\xE2\\x80\\xAE\\x9B\xC3\xA9\xC3\x9B  U8 "));
    r = run({ST_INSPECT, "--json", dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("{\"name\":\"n\\u0085\\u2028\\u202e\\ufffd\xC3\xA9\xC3\x9B\","
                                 "\"name_hex\":\"6ec285e280a8e280ae9bc3a9c39b\","));
}

TEST(Inspect, OutputErrorsAreReported) {
    small_model m;
    for (const char *mode : {"--json", "--check"}) {
        const pid_t pid = fork();
        const std::string err = m.dir.file("err");
        if (pid == 0) {
            const int full = open("/dev/full", O_WRONLY);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (full < 0 || e < 0 || dup2(full, 1) < 0 || dup2(e, 2) < 0) _exit(97);
            execl(ST_INSPECT, ST_INSPECT, mode, m.dir.path().c_str(), static_cast<char *>(nullptr));
            _exit(99);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 1) << mode;
        EXPECT_EQ(slurp(err), "st_inspect: write error: No space left on device\n") << mode;
    }
}

} // namespace
