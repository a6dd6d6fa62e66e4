// st_inspect and the descriptor limit: it makes room for every shard before
// opening any, as the reader does, ends with the reader's line when the hard
// limit is too low, and --verify --direct fails, rather than reading through
// the page cache, when no descriptor is left for an O_DIRECT open.
#include "fixture.h"
#include "inspect.h"

#include <cerrno>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using testing::ExitedWithCode;
using testing::MatchesRegex;

namespace {

constexpr int n_shards = 512;

void write_shards(const scratch_dir &dir, int n) {
    for (int i = 0; i < n; i++)
        write_file(dir.file("s" + std::to_string(1000 + i) + ".safetensors"),
                   shard_bytes(R"({"t)" + std::to_string(i) +
                                   R"(":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})",
                               "x"));
}

// st_inspect under the limits a shell command sets first.
run_result run_limited(const std::string &limits, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/bin/sh", "-c", limits + " && exec \"$0\" \"$@\"",
                                     ST_INSPECT};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

// Why the hard limit cannot hold two descriptors per shard and the test
// runner's, or empty when it can.
std::string hard_limit_too_low() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return "getrlimit failed";
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < 2 * n_shards + 300)
        return "hard limit " + std::to_string(r.rlim_max) + " is too low for this test";
    return "";
}

TEST(InspectFdLimit, ManyShardsUnderALowSoftLimit) {
    if (const std::string why = hard_limit_too_low(); !why.empty()) GTEST_SKIP() << why;
    scratch_dir dir;
    write_shards(dir, n_shards);
    const struct {
        std::vector<std::string> opts;
        const char *says;
    } cases[] = {
        {{}, "t511 "},
        {{"--check"}, "no problems: 512 tensors in 512 shards\n"},
        {{"--verify", "--direct"}, "verified: 512 tensors"},
        {{"--json"}, "\"t511\""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.opts;
        args.push_back(dir.path());
        const run_result res = run_limited("ulimit -Sn 256", args);
        EXPECT_EQ(res.status, 0) << c.says << ": " << res.err;
        EXPECT_EQ(res.err, "");
        EXPECT_THAT(res.out, testing::HasSubstr(c.says));
    }
}

TEST(InspectFdLimit, AHardLimitTooLowGivesTheReadersLine) {
    scratch_dir dir;
    write_shards(dir, n_shards);
    const run_result res = run_limited("ulimit -n 64", {"--verify", dir.path()});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, "");
    EXPECT_THAT(res.err,
                MatchesRegex(dir.path() +
                             ": 512 shards need ([0-9]+) file descriptors \\(1 per shard \\+ "
                             "1 for the index \\+ [0-9]+ already open\\), more than the hard "
                             "limit RLIMIT_NOFILE of 64 \u2014 raise it \\(e\\.g\\. ulimit -n "
                             "[0-9]+\\)\n"));
}

// Sanitizer runtimes take descriptors of their own (a pipe to probe memory
// for a check, files at exit): under them, a run that is to succeed gets
// that many more than it needs.
#ifdef ST_STACK_SANITIZED
constexpr int sanitizer_fds = 4;
#else
constexpr int sanitizer_fds = 0;
#endif

// Both limits at exactly what a run needs: one descriptor per shard and one
// for the index file, and with --direct one more per shard for the O_DIRECT
// reads; one less is refused before any shard is opened.
TEST(InspectFdLimit, BothLimitsAtExactlyWhatTheRunNeeds) {
    if (const std::string why = hard_limit_too_low(); !why.empty()) GTEST_SKIP() << why;
    scratch_dir dir;
    write_shards(dir, n_shards);
    // What the tool finds open when it starts, as it says when refused.
    const run_result probe = run_limited("ulimit -n 64", {"--verify", dir.path()});
    const std::size_t at = probe.err.find(" already open");
    ASSERT_NE(at, std::string::npos) << probe.err;
    const std::size_t from = probe.err.rfind(' ', at - 1) + 1;
    const int in_use = std::stoi(probe.err.substr(from, at - from));
    for (const bool direct : {false, true}) {
        std::vector<std::string> args = {"--verify"};
        if (direct) args.push_back("--direct");
        args.push_back(dir.path());
        const int need = (direct ? 2 : 1) * n_shards + 1;
        const std::string limit = "ulimit -n " + std::to_string(in_use + need + sanitizer_fds);
        const run_result ok = run_limited(limit, args);
        EXPECT_EQ(ok.status, 0) << ok.err;
        EXPECT_THAT(ok.out, testing::HasSubstr("verified: 512 tensors"));
        const run_result short_one =
            run_limited("ulimit -n " + std::to_string(in_use + need - 1), args);
        EXPECT_EQ(short_one.status, 1);
        EXPECT_THAT(short_one.err,
                    MatchesRegex(dir.path() + ": 512 shards need ([0-9]+) file descriptors \\(" +
                                 (direct ? "2" : "1") +
                                 " per shard \\+ 1 for the index \\+ [0-9]+ already open\\), "
                                 "more than the hard limit RLIMIT_NOFILE of [0-9]+ \u2014 raise "
                                 "it \\(e\\.g\\. ulimit -n [0-9]+\\)\n"));
    }
}

// Loads the model, then takes every descriptor left, so that --verify
// --direct meets EMFILE at its first O_DIRECT open; ends with the tool's
// line as main would write it.
void verify_direct_without_descriptors(const std::string &dir) {
    try {
        inspect_model m;
        inspect_load(m, dir, true);
        inspect_options o;
        o.verify = o.direct = true;
        o.threads = 1;
        const std::vector<inspect_row> rows = inspect_rows(m, o);
        while (dup(0) >= 0) {
        }
        if (errno != EMFILE) std::_Exit(3);
        inspect_verify(rows, o);
        std::_Exit(0);
    } catch (const inspect_failure &f) {
        const std::string line = "st_inspect: " + f.line + "\n";
        if (write(2, line.data(), line.size()) < 0) std::_Exit(4);
        std::_Exit(1);
    }
}

TEST(InspectFdLimitDeathTest, VerifyDirectWithoutADescriptorLeftFails) {
    scratch_dir dir;
    write_shards(dir, 2);
    EXPECT_EXIT(verify_direct_without_descriptors(dir.path()), ExitedWithCode(1),
                testing::Eq("st_inspect: " + dir.file("s1000.safetensors") +
                            ": open with O_DIRECT: Too many open files\n"));
}

} // namespace
