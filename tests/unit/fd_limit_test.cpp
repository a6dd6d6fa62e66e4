// st_open_dir makes room for every shard's descriptor before it opens any,
// and a direct load for the O_DIRECT descriptors it opens: the soft
// RLIMIT_NOFILE is raised, within the hard limit, by what they take, so that
// the caller keeps the descriptors it had free, and st_close lowers it again
// by as much; an open ends with one line when even the hard limit is too
// low. Each case sets its limits in a child process.
#include "fixture.h"
#include "st_reader/st.h"
#include "st_reader/st_load.h"
#include "st/st_fd_limit.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using testing::ExitedWithCode;

namespace {

constexpr int n_shards = 200;

// The descriptors open in this process, the listing's own left out.
std::vector<int> fds_in_use() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) std::abort();
    const int own = dirfd(d);
    std::vector<int> fds;
    while (const dirent *ent = readdir(d))
        if (ent->d_name[0] != '.' && std::atoi(ent->d_name) != own)
            fds.push_back(std::atoi(ent->d_name));
    closedir(d);
    return fds;
}

rlim_t open_fds() { return fds_in_use().size(); }

// The reader counts the descriptors in use, where RLIMIT_NOFILE bounds
// their numbers: the two agree only when no number below the highest in use
// is free. A test runner may pass a high descriptor down (a gap below it);
// this fills the gaps with descriptors of /dev/null, in the child.
void fill_fd_gaps() {
    const std::vector<int> fds = fds_in_use();
    const int highest = fds.empty() ? -1 : *std::max_element(fds.begin(), fds.end());
    for (;;) {
        const int fd = open("/dev/null", O_RDONLY);
        if (fd < 0) std::exit(2);
        if (fd > highest) {
            close(fd);
            return;
        }
    }
}

rlim_t soft_limit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) std::exit(2);
    return r.rlim_cur;
}

void set_limits(rlim_t soft, rlim_t hard) {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) std::exit(2);
    r.rlim_cur = soft;
    if (hard != 0) r.rlim_max = hard;
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) std::exit(3);
}

// With index, the model's index file too, naming every tensor's shard.
void write_model(const scratch_dir &dir, bool index = false) {
    std::string map;
    for (int i = 0; i < n_shards; i++) {
        const std::string file = "s" + std::to_string(1000 + i) + ".safetensors";
        write_file(dir.file(file),
                   shard_bytes(R"({"t)" + std::to_string(i) +
                                   R"(":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})",
                               "x"));
        map += (i ? ",\"t" : "\"t") + std::to_string(i) + "\":\"" + file + "\"";
    }
    if (index) write_file(dir.file("model.safetensors.index.json"), "{\"weight_map\":{" + map + "}}");
}

// Whether every shard of the model was opened and reads back.
bool reads_whole(const st_model &m) {
    if (m.n_shards != n_shards || m.n_tensors != n_shards) return false;
    char c = 0;
    st_read_raw(m, "t199", &c);
    return c == 'x';
}

// Lowers the soft limit to 128 (and the hard one to `hard` unless 0),
// opens the model and ends with 0 when every shard was opened and the soft
// limit now is the one before plus one per shard, or the hard limit where
// that is lower: what was free before the call is still free after it.
void open_under_soft_limit_128(const std::string &dir, rlim_t hard) {
    set_limits(128, hard);
    const rlim_t free_before = 128 - open_fds();
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) std::exit(4);
    const rlim_t want = std::min<rlim_t>(128 + n_shards, r.rlim_max);
    st_model m;
    st_open_dir(m, dir.c_str());
    const rlim_t free_after = soft_limit() - open_fds();
    const bool ok = reads_whole(m) && soft_limit() == want &&
                    (hard != 0 || free_after >= free_before);
    // Every descriptor below the limit may be in use now; the sanitizers'
    // exit path needs a few.
    st_close(m);
    std::_Exit(ok ? 0 : 5);
}

TEST(FdLimitDeathTest, KeepsTheDescriptorsTheCallerHadFree) {
    rlimit r{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < 128 + n_shards)
        GTEST_SKIP() << "hard limit " << r.rlim_max << " is too low for this test";
    scratch_dir dir;
    write_model(dir);
    EXPECT_EXIT(open_under_soft_limit_128(dir.path(), 0), ExitedWithCode(0), "");
}

// A hard limit that holds the shards but not the caller's free descriptors
// besides: the soft limit goes up to it.
TEST(FdLimitDeathTest, RaisesTheSoftLimitAtMostToTheHardOne) {
    rlimit r{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
    const rlim_t hard = open_fds() + n_shards + 16;
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < hard)
        GTEST_SKIP() << "hard limit " << r.rlim_max << " is too low for this test";
    scratch_dir dir;
    write_model(dir);
    EXPECT_EXIT(open_under_soft_limit_128(dir.path(), hard), ExitedWithCode(0), "");
}

// Five rounds of opening the model, loading it whole through O_DIRECT and
// closing it, from a soft limit of `start`: the open raises the limit by one
// descriptor per shard and the direct load by one more per shard, whether
// or not the descriptors free before would have held them, so that the
// caller has as many free after each step as before the open; the close
// gives both back, so that every round starts where the first did. Ends
// with 0 when they all do.
void cycles_from(const std::string &dir, rlim_t start) {
    set_limits(start, 0);
    const rlim_t in_use = open_fds();
    const rlim_t free_before = start - in_use;
    for (int round = 0; round < 5; round++) {
        st_model m;
        st_open_dir(m, dir.c_str());
        if (!reads_whole(m)) std::_Exit(6);
        if (soft_limit() != start + n_shards) std::_Exit(10 + round);
        if (soft_limit() - open_fds() != free_before) std::_Exit(40 + round);
        std::string all(n_shards, '\0');
        st_load_opts o;
        o.direct = true;
        o.threads = 1; // this binary's pread wrapper logs calls from one thread only
        st_load_all(m, all.data(), o);
        if (all != std::string(n_shards, 'x')) std::_Exit(7);
        if (soft_limit() != start + 2 * n_shards) std::_Exit(20 + round);
        if (soft_limit() - open_fds() != free_before) std::_Exit(50 + round);
        st_close(m);
        if (open_fds() != in_use) std::_Exit(30 + round);
        if (soft_limit() != start) std::_Exit(60 + round);
    }
    std::_Exit(0);
}

TEST(FdLimitDeathTest, FiveOpensLeaveTheLimitWhereOneLeftIt) {
    rlimit r{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
    const rlim_t plenty = open_fds() + 2 * n_shards + 50;
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < plenty + 2 * n_shards)
        GTEST_SKIP() << "hard limit " << r.rlim_max << " is too low for this test";
    scratch_dir dir;
    write_model(dir);
    // Too low for the shards; 256, which holds them but would leave the
    // caller 53 free; enough for the shards and their direct descriptors.
    for (const rlim_t start : {rlim_t{128}, rlim_t{256}, plenty})
        EXPECT_EXIT(cycles_from(dir.path(), start), ExitedWithCode(0), "")
            << "soft limit " << start;
}

// A direct load makes room only for the O_DIRECT descriptors of the shards
// it reads: beside the open model, a load of one tensor raises the limit by
// one, a load of the whole model by the other 199 shards' descriptors, and
// the close gives back all the open and both loads took. Ends with 0 when
// they do.
void direct_loads_with_five_free(const std::string &dir) {
    const rlim_t start = open_fds() + 5;
    set_limits(start, 0);
    st_model m;
    st_open_dir(m, dir.c_str());
    if (soft_limit() != start + n_shards) std::_Exit(4);
    st_load_opts o;
    o.direct = true;
    o.threads = 1; // this binary's pread wrapper logs calls from one thread only
    char c = 0;
    const st_load_item one{"t7", &c};
    st_load(m, {&one, 1}, o);
    if (c != 'x' || soft_limit() != start + n_shards + 1) std::_Exit(5);
    std::string all(n_shards, '\0');
    st_load_all(m, all.data(), o);
    if (all != std::string(n_shards, 'x') || soft_limit() != start + 2 * n_shards) std::_Exit(6);
    st_close(m);
    std::_Exit(soft_limit() == start ? 0 : 7);
}

TEST(FdLimitDeathTest, ADirectLoadMakesRoomForTheShardsItReads) {
    rlimit r{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < open_fds() + 2 * n_shards + 10)
        GTEST_SKIP() << "hard limit " << r.rlim_max << " is too low for this test";
    scratch_dir dir;
    write_model(dir);
    EXPECT_EXIT(direct_loads_with_five_free(dir.path()), ExitedWithCode(0), "");
}

// The limit asked for, worked out from the limits, the count in use and the
// need: the count in use may exceed the soft limit (which can be lowered
// below it), and then no descriptor was free.
TEST(FdLimit, SoftLimitForANeed) {
    constexpr rlim_t inf = RLIM_INFINITY;
    struct row {
        rlim_t soft, hard;
        unsigned long long open_now, more;
        rlim_t want;
    } const rows[] = {
        {256, 20000, 3, 200, 456},   // holds them: raised all the same
        {128, 20000, 3, 200, 328},   // cannot hold them
        {128, 300, 3, 200, 300},     // at most the hard limit
        {128, inf, 3, 200, 328},     // no hard limit
        {300, 300, 3, 200, 300},     // already at the hard limit
        {100, inf, 110, 200, 310},   // more in use than the soft limit: none free
        {100, 20000, 110, 200, 310}, // the same under a hard limit
        {inf, inf, 3, 200, inf},     // no limit to raise
    };
    for (const row &t : rows) {
        rlimit r{};
        r.rlim_cur = t.soft;
        r.rlim_max = t.hard;
        EXPECT_EQ(st_internal::st_fd_soft_limit_for(r, t.open_now, t.more), t.want)
            << "soft " << t.soft << ", hard " << t.hard << ", " << t.open_now << " open, "
            << t.more << " more";
    }
}

// Sets both limits to what is open now and `spare` more, and opens the
// model (strict or not); ends with 0 when it opened whole and the limits are
// as they were.
void open_under_both_limits(const std::string &dir, rlim_t spare, bool strict) {
    const rlim_t limit = open_fds() + spare;
    set_limits(limit, limit);
    st_model m;
    st_open_opts opts;
    opts.strict = strict;
    st_open_dir(m, dir.c_str(), opts);
    const bool ok = reads_whole(m) && soft_limit() == limit;
    st_close(m);
    std::_Exit(ok ? 0 : 5);
}

// Both limits at exactly what the open needs: one descriptor per shard,
// and for a strict open one more, for the index file it reads after the
// shards (the directory listing is closed before they are opened).
TEST(FdLimitDeathTest, BothLimitsAtExactlyWhatTheShardsNeed) {
    scratch_dir dir;
    write_model(dir, true);
    EXPECT_EXIT(open_under_both_limits(dir.path(), n_shards, false), ExitedWithCode(0), "");
    EXPECT_EXIT(open_under_both_limits(dir.path(), n_shards + 1, true), ExitedWithCode(0), "");
    // One short of a strict open's need: refused before any shard is opened.
    EXPECT_EXIT(open_under_both_limits(dir.path(), n_shards, true), ExitedWithCode(1),
                testing::MatchesRegex(dir.path() +
                                      ": 200 shards need ([0-9]+) file descriptors \\(1 per "
                                      "shard \\+ 1 for the index \\+ [0-9]+ already open\\), "
                                      "more than the hard limit RLIMIT_NOFILE of [0-9]+ \u2014 "
                                      "raise it \\(e\\.g\\. ulimit -n [0-9]+\\)\n"));
}

// Sets both limits to `hard`, or with hard 0 to one descriptor short of
// what is open and the shards' one each, and opens the model.
void open_under_hard_limit(const std::string &dir, rlim_t hard) {
    if (hard == 0) hard = open_fds() + n_shards - 1;
    set_limits(hard, hard);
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
        if (hard == 0 && r.rlim_max != RLIM_INFINITY && r.rlim_max < open_fds() + n_shards)
            GTEST_SKIP() << "hard limit " << r.rlim_max << " is too low for the case one short";
        // The count of descriptors already open depends on the test runner.
        EXPECT_EXIT(open_under_hard_limit(dir.path(), hard), ExitedWithCode(1),
                    testing::MatchesRegex(
                        dir.path() +
                        ": 200 shards need ([0-9]+) file descriptors \\(1 per shard \\+ [0-9]+ "
                        "already open\\), more than the hard limit RLIMIT_NOFILE of " +
                        (hard == 0 ? std::string("[0-9]+") : std::to_string(hard)) +
                        " \u2014 raise it \\(e\\.g\\. ulimit -n [0-9]+\\)\n"))
            << "hard limit " << hard;
    }
}

// Opens the model with `free` descriptors left under the soft limit
// (negative: more descriptors in use than the soft limit, which may be
// lowered below them). With one free, the directory is listed and the open
// raises the limit to what is in use, the shards and the one that was free;
// with none, not even the directory can be listed, and the open ends with
// that line before any shard is opened.
int g_dups[300];

void open_with_free_descriptors(const std::string &dir, int free) {
    fill_fd_gaps();
    for (int &fd : g_dups)
        if ((fd = open("/dev/null", O_RDONLY)) < 0) std::exit(2);
    // A refused open ends the process through exit(), where the sanitizers'
    // leak check needs descriptors of its own: the copies are closed first.
    std::atexit([] {
        for (const int fd : g_dups) close(fd);
    });
    const rlim_t in_use = open_fds();
    set_limits(static_cast<rlim_t>(static_cast<long>(in_use) + free), 0);
    st_model m;
    st_open_dir(m, dir.c_str());
    const bool ok = reads_whole(m) && soft_limit() == in_use + n_shards + 1;
    st_close(m);
    std::_Exit(ok ? 0 : 5);
}

TEST(FdLimitDeathTest, AnOpenWithMoreInUseThanTheSoftLimit) {
    rlimit r{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < open_fds() + 300 + n_shards + 1)
        GTEST_SKIP() << "hard limit " << r.rlim_max << " is too low for this test";
    scratch_dir dir;
    write_model(dir);
    EXPECT_EXIT(open_with_free_descriptors(dir.path(), 1), ExitedWithCode(0), "");
    for (const int free : {0, -10})
        EXPECT_EXIT(open_with_free_descriptors(dir.path(), free), ExitedWithCode(1),
                    testing::Eq(dir.path() + ": Too many open files\n"))
            << free << " free";
}

} // namespace
