// st_open_dir makes room for every shard's two descriptors before it opens
// any: it raises the soft RLIMIT_NOFILE by what the model needs, so that
// the caller keeps the descriptors it had free, within the hard limit, and
// ends with one line when even the hard limit is too low. Each case sets its
// limits in a child process.
#include "fixture.h"
#include "st_reader/st.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>

using testing::ExitedWithCode;

namespace {

constexpr int n_shards = 200;

// Descriptors open in this process, the listing's own not counted.
rlim_t open_fds() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) std::abort();
    rlim_t n = 0;
    while (const dirent *ent = readdir(d))
        if (ent->d_name[0] != '.') n++;
    closedir(d);
    return n - 1;
}

void write_model(const scratch_dir &dir) {
    for (int i = 0; i < n_shards; i++)
        write_file(dir.file("s" + std::to_string(1000 + i) + ".safetensors"),
                   shard_bytes(R"({"t)" + std::to_string(i) +
                                   R"(":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})",
                               "x"));
}

// Lowers the soft limit to 256 (and the hard one to `hard` unless 0),
// opens the model and ends with 0 when every shard was opened and the soft
// limit now is the one before plus two per shard, or the hard limit where
// that is lower: what was free before the call is still free after it.
void open_under_soft_limit_256(const std::string &dir, rlim_t hard) {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) std::exit(2);
    r.rlim_cur = 256;
    if (hard != 0) r.rlim_max = hard;
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) std::exit(3);
    const rlim_t free_before = 256 - open_fds();
    const rlim_t want = std::min<rlim_t>(256 + 2 * n_shards, r.rlim_max);
    st_model m;
    st_open_dir(m, dir.c_str());
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) std::exit(4);
    const rlim_t free_after = r.rlim_cur - open_fds();
    const bool ok = m.n_shards == n_shards && m.n_tensors == n_shards && r.rlim_cur == want &&
                    (hard != 0 || free_after >= free_before);
    // Every descriptor below the limit may be in use now; the sanitizers'
    // exit path needs a few.
    st_close(m);
    std::_Exit(ok ? 0 : 5);
}

TEST(FdLimitDeathTest, KeepsTheDescriptorsTheCallerHadFree) {
    rlimit r{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < 256 + 2 * n_shards)
        GTEST_SKIP() << "hard limit " << r.rlim_max << " is too low for this test";
    scratch_dir dir;
    write_model(dir);
    EXPECT_EXIT(open_under_soft_limit_256(dir.path(), 0), ExitedWithCode(0), "");
}

// A hard limit that holds the shards but not the caller's free descriptors
// besides: the soft limit goes up to it.
TEST(FdLimitDeathTest, RaisesTheSoftLimitAtMostToTheHardOne) {
    rlimit r{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
    const rlim_t hard = open_fds() + 2 * n_shards + 16;
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < hard)
        GTEST_SKIP() << "hard limit " << r.rlim_max << " is too low for this test";
    scratch_dir dir;
    write_model(dir);
    EXPECT_EXIT(open_under_soft_limit_256(dir.path(), hard), ExitedWithCode(0), "");
}

// Sets both limits to `hard`, or with hard 0 to one descriptor short of
// what is open and the shards' two each, and opens the model.
void open_under_hard_limit(const std::string &dir, rlim_t hard) {
    if (hard == 0) hard = open_fds() + 2 * n_shards - 1;
    const rlimit r{hard, hard};
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) std::exit(3);
    st_model m;
    st_open_dir(m, dir.c_str());
    std::exit(0);
}

TEST(FdLimitDeathTest, AHardLimitTooLowEndsBeforeAnyShardIsOpened) {
    scratch_dir dir;
    write_model(dir);
    rlimit r{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
    // Far too low, and one descriptor short.
    for (const rlim_t hard : {rlim_t{64}, rlim_t{0}}) {
        if (hard == 0 && r.rlim_max != RLIM_INFINITY && r.rlim_max < open_fds() + 2 * n_shards)
            GTEST_SKIP() << "hard limit " << r.rlim_max << " is too low for the case one short";
        // The count of descriptors already open depends on the test runner.
        EXPECT_EXIT(open_under_hard_limit(dir.path(), hard), ExitedWithCode(1),
                    testing::MatchesRegex(
                        dir.path() +
                        ": 200 shards need ([0-9]+) file descriptors \\(2 per shard \\+ [0-9]+ "
                        "already open\\), more than the hard limit RLIMIT_NOFILE of " +
                        (hard == 0 ? std::string("[0-9]+") : std::to_string(hard)) +
                        " \u2014 raise it \\(e\\.g\\. ulimit -n [0-9]+\\)\n"))
            << "hard limit " << hard;
    }
}

} // namespace
