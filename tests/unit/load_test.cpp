// The bulk loader: every byte in its place whatever the threads and pieces,
// O_DIRECT with unaligned heads and tails and its fallback, and one honest
// line when files end early or reads fail, from one thread or many.
#include "fixture.h"
#include "st_reader/st_load.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using testing::Eq;
using testing::ExitedWithCode;

namespace {

// Shards m0, m1, ... of tensors s<k>.t<j> with the given sizes, each of its
// own pattern. Header lengths make every data region start off the 4096
// grid, so that O_DIRECT reads always have unaligned heads.
struct load_model {
    std::vector<std::string> files;
    std::string all; // every tensor in table order, back to back
    std::vector<std::string> names, datas;
};

load_model write_model(const std::string &dir,
                       const std::vector<std::vector<std::int64_t>> &shards) {
    load_model lm;
    for (std::size_t k = 0; k < shards.size(); k++) {
        std::string header = "{", data;
        for (std::size_t j = 0; j < shards[k].size(); j++) {
            const std::int64_t n = shards[k][j];
            const std::string name = "s" + std::to_string(k) + ".t" + std::to_string(j);
            header += (j ? "," : "") + std::string("\"") + name + R"(":{"dtype":"U8","shape":[)" +
                      std::to_string(n) + R"(],"data_offsets":[)" + std::to_string(data.size()) +
                      "," + std::to_string(data.size() + static_cast<std::size_t>(n)) + "]}";
            const std::string bytes =
                pattern(static_cast<std::size_t>(n), 7 + 2 * static_cast<unsigned>(k),
                        static_cast<unsigned>(j));
            data += bytes;
            lm.names.push_back(name);
            lm.datas.push_back(bytes);
            lm.all += bytes;
        }
        header += "}";
        lm.files.push_back(dir + "/m" + std::to_string(k) + ".safetensors");
        write_file(lm.files.back(), shard_bytes(header, data));
    }
    return lm;
}

// Large tensors over many pieces, small ones that share a piece, empty ones.
const std::vector<std::vector<std::int64_t>> mixed = {
    {0, 1, 5, 100, 4096, 70000, 3, 200000}, {123457, 7, 8197, 0, 65536}, {300001}};

// A buffer aligned to ST_LOAD_ALIGN, so that tests choose how a destination
// lines up with the file.
struct aligned_buf {
    explicit aligned_buf(std::size_t n)
        : p(static_cast<char *>(std::aligned_alloc(ST_LOAD_ALIGN, (n / 4096 + 2) * 4096)),
            &std::free) {}
    std::unique_ptr<char, decltype(&std::free)> p;
    char *get() const { return p.get(); }
};


// Where a test that reads through O_DIRECT makes its files: a directory
// that takes it when there is one, or the temporary directory (the loader
// then reads every shard through its ordinary descriptor).
std::string load_parent(bool direct) {
    return direct && !direct_parent().empty() ? direct_parent()
                                              : std::filesystem::temp_directory_path().string();
}

class LoadAll : public testing::TestWithParam<load_case> {};

TEST_P(LoadAll, EveryTensorInTableOrder) {
    scratch_dir dir(load_parent(GetParam().direct));
    const load_model lm = write_model(dir.path(), mixed);
    st_model m;
    st_open_dir(m, dir.path().c_str());
    ASSERT_EQ(st_load_total(m), static_cast<std::int64_t>(lm.all.size()));
    std::string out(lm.all.size(), '\0');
    st_load_opts o;
    o.threads = GetParam().threads;
    o.piece = GetParam().piece;
    o.direct = GetParam().direct;
    st_load_all(m, out.data(), o);
    EXPECT_TRUE(out == lm.all);
}

INSTANTIATE_TEST_SUITE_P(Load, LoadAll,
                         testing::Values(load_case{1, 4096, false}, load_case{3, 4096, false},
                                         load_case{8, 5000, false}, load_case{0, 0, false},
                                         load_case{64, 4096, false}, load_case{4, 0, true},
                                         load_case{5, 8192, true}, load_case{2, 100, false},
                                         load_case{3, 100, true}, load_case{4, 5000, true}),
                         [](const testing::TestParamInfo<load_case> &i) {
                             return "threads" + std::to_string(i.param.threads) + "_piece" +
                                    std::to_string(i.param.piece) +
                                    (i.param.direct ? "_direct" : "_buffered");
                         });

TEST(Load, ListedTensorsIntoTheirOwnPlaces) {
    scratch_dir dir(load_parent(true));
    const load_model lm = write_model(dir.path(), mixed);
    st_model m;
    st_open_dir(m, dir.path().c_str());
    // Reverse order, one name twice, destinations at odd addresses.
    std::vector<std::string> outs;
    std::vector<st_load_item> items;
    const std::vector<int> pick = {12, 7, 5, 0, 9, 5};
    for (int i : pick) outs.push_back(std::string(lm.datas[i].size() + 1, '\0'));
    for (std::size_t k = 0; k < pick.size(); k++)
        items.push_back({lm.names[pick[k]].c_str(), outs[k].data() + 1});
    for (bool direct : {false, true}) {
        st_load_opts o;
        o.threads = 4;
        o.piece = 4096;
        o.direct = direct;
        st_load(m, items, o);
        for (std::size_t k = 0; k < pick.size(); k++)
            EXPECT_TRUE(outs[k].substr(1) == lm.datas[pick[k]]) << "item " << k;
    }
}

class LoadDirect : public testing::Test {
  protected:
    void SetUp() override {
        ST_NEED_O_DIRECT();
        dir_ = std::make_unique<scratch_dir>(direct_parent());
        lm_ = write_model(dir_->path(), {{1 << 20}, {3 * 4096 + 100, 50}});
        st_open_dir(m_, dir_->path().c_str());
        for (int k = 0; k < m_.n_shards; k++)
            ASSERT_GE(st_direct_fd(m_, k), 0) << "O_DIRECT refused in " << dir_->path();
        for (const std::string &f : lm_.files) drop_cache(f);
        t_ = st_find(m_, "s0.t0");
        ASSERT_EQ(cached_pages(lm_.files[0], t_->offset, t_->nbytes), 0)
            << "posix_fadvise did not drop the file's pages";
    }
    std::unique_ptr<scratch_dir> dir_;
    load_model lm_;
    st_model m_;
    const st_tensor *t_ = nullptr;
};

TEST_F(LoadDirect, BypassesThePageCacheBesideHeadsAndTails) {
    // Straight into a destination that lines up with the file, and through
    // the bounce buffer into one that does not; pieces that are not
    // multiples of ST_LOAD_ALIGN are rounded up to one, or every piece
    // would have an unaligned head and tail of its own.
    for (std::int64_t piece : {std::int64_t(100), std::int64_t(5000), std::int64_t(64) << 10}) {
        for (std::int64_t shift : {std::int64_t(0), std::int64_t(1)}) {
            drop_cache(lm_.files[0]);
            aligned_buf buf(1 << 20);
            char *dst = buf.get() + (t_->offset + shift) % ST_LOAD_ALIGN;
            st_load_opts o;
            o.direct = true;
            o.threads = 4;
            o.piece = piece;
            const st_load_item item{"s0.t0", dst};
            st_load(m_, {&item, 1}, o);
            EXPECT_TRUE(std::string(dst, 1 << 20) == lm_.datas[0])
                << "piece " << piece << ", shift " << shift;
            // Only the unaligned head and tail went through the cache: their
            // pages and the few the kernel reads ahead of them, of 257.
            EXPECT_LE(cached_pages(lm_.files[0], t_->offset, t_->nbytes), 16)
                << "piece " << piece << ", shift " << shift;
        }
    }
    std::string all(lm_.all.size(), '\0');
    st_load_opts o;
    o.direct = true;
    o.piece = 4096;
    st_load_all(m_, all.data(), o);
    EXPECT_TRUE(all == lm_.all);
}

TEST_F(LoadDirect, ShardWithoutDirectDescriptorReadsThroughTheCache) {
    close(m_.direct_fds[0]);
    m_.direct_fds[0] = -1; // as when its file system refused O_DIRECT
    std::string all(lm_.all.size(), '\0');
    st_load_opts o;
    o.direct = true;
    o.threads = 3;
    o.piece = 4096;
    st_load_all(m_, all.data(), o);
    EXPECT_TRUE(all == lm_.all);
    const std::int64_t pages = (t_->offset + t_->nbytes - 1) / 4096 - t_->offset / 4096 + 1;
    EXPECT_EQ(cached_pages(lm_.files[0], t_->offset, t_->nbytes), pages);
}

TEST_F(LoadDirect, ScanReadsEveryByteAndKeepsNone) {
    std::int64_t last = -1;
    st_load_opts o;
    o.direct = true;
    o.piece = 8192;
    o.progress = [&](std::int64_t done, std::int64_t) { last = done; };
    st_load_scan(m_, o);
    EXPECT_EQ(last, static_cast<std::int64_t>(lm_.all.size()));
    EXPECT_LE(cached_pages(lm_.files[0], t_->offset, t_->nbytes), 16);
}

TEST_F(LoadDirect, RangesReadDirectWhateverTheOrderOfTheirDescriptors) {
    // The second shard's range first: its descriptors are higher than the
    // first shard's, and every range still finds its own direct descriptor.
    const st_tensor *t1 = st_find(m_, "s1.t0");
    ASSERT_GT(t1->fd, t_->fd);
    const st_file_range ranges[] = {{t1->fd, st_direct_fd(m_, 1), t1->offset, t1->nbytes},
                                    {t_->fd, st_direct_fd(m_, 0), t_->offset, t_->nbytes}};
    std::int64_t last = -1;
    st_load_opts o;
    o.direct = true;
    o.threads = 2;
    o.piece = 64 << 10;
    o.progress = [&](std::int64_t done, std::int64_t) { last = done; };
    st_load_scan_ranges(ranges, o);
    EXPECT_EQ(last, t1->nbytes + t_->nbytes);
    EXPECT_LE(cached_pages(lm_.files[0], t_->offset, t_->nbytes), 16);
}

using LoadDirectDeathTest = LoadDirect;

// The end of a truncated file inside an O_DIRECT request, at an unaligned
// and at an aligned offset: the short direct read is finished through the
// cache, which says where the file ends.
TEST_F(LoadDirectDeathTest, FileEndingInsideADirectRequest) {
    for (std::int64_t keep : {std::int64_t(100001), 8 * 4096 - t_->offset % 4096}) {
        ASSERT_EQ(truncate(lm_.files[0].c_str(), t_->offset + keep), 0);
        const std::string want = "pread raw: short read at EOF (off " + std::to_string(t_->offset) +
                                 ", " + std::to_string(keep) +
                                 "/1048576 bytes) \u2014 truncated file?\n";
        std::string all(lm_.all.size(), '\0');
        st_load_opts o;
        o.direct = true;
        o.piece = 64 << 10;
        EXPECT_EXIT(st_load_all(m_, all.data(), o), ExitedWithCode(1), Eq(want));
        EXPECT_EXIT(st_load_scan(m_, o), ExitedWithCode(1), Eq(want));
    }
}

std::string eof_line(const st_tensor &t, std::int64_t done) {
    return "pread raw: short read at EOF (off " + std::to_string(t.offset) + ", " +
           std::to_string(done) + "/" + std::to_string(t.nbytes) +
           " bytes) \u2014 truncated file?\n";
}

// Whatever the threads, the first failure in load order is the one line.
TEST(LoadDeathTest, TruncatedShardGivesTheFirstFailureInLoadOrder) {
    scratch_dir dir;
    const load_model lm = write_model(dir.path(), mixed);
    st_model m;
    st_open_dir(m, dir.path().c_str());
    const st_tensor *t = st_find(m, "s0.t5"); // 70000 bytes over many pieces
    ASSERT_EQ(truncate(lm.files[0].c_str(), t->offset + 30001), 0);
    std::string out(lm.all.size(), '\0');
    for (int threads : {1, 2, 8}) {
        for (bool direct : {false, true}) {
            st_load_opts o;
            o.threads = threads;
            o.piece = 4096;
            o.direct = direct;
            EXPECT_EXIT(st_load_all(m, out.data(), o), ExitedWithCode(1), Eq(eof_line(*t, 30001)))
                << threads << " threads";
        }
    }
}

TEST(LoadDeathTest, ManyThreadsFailingAtOnceGiveOneLine) {
    scratch_dir dir;
    const load_model lm = write_model(
        dir.path(), std::vector<std::vector<std::int64_t>>(8, std::vector<std::int64_t>{65536}));
    st_model m;
    st_open_dir(m, dir.path().c_str());
    for (int k = 0; k < 8; k++) ASSERT_EQ(truncate(lm.files[k].c_str(), m.tensors[k].offset), 0);
    std::string out(lm.all.size(), '\0');
    st_load_opts o;
    o.threads = 8;
    o.piece = 4096;
    EXPECT_EXIT(st_load_all(m, out.data(), o), ExitedWithCode(1), Eq(eof_line(m.tensors[0], 0)));
    EXPECT_EXIT(st_load_scan(m, o), ExitedWithCode(1), Eq(eof_line(m.tensors[0], 0)));
}

TEST(LoadDeathTest, ReadErrorGivesItsSystemText) {
    scratch_dir dir;
    const load_model lm = write_model(dir.path(), {{5000, 9000}});
    st_model m;
    st_open_dir(m, dir.path().c_str());
    // The shard's descriptor now refers to a directory: every read fails.
    const int d = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(d, 0);
    ASSERT_EQ(dup2(d, m.fds[0]), m.fds[0]);
    close(d);
    std::string out(lm.all.size(), '\0');
    st_load_opts o;
    o.threads = 2;
    o.piece = 4096;
    EXPECT_EXIT(st_load_all(m, out.data(), o), ExitedWithCode(1),
                Eq("pread raw: Is a directory (off " + std::to_string(m.tensors[0].offset) +
                   ", 0/5000 bytes)\n"));
}

TEST(LoadDeathTest, TruncatedFromTheProgressCallback) {
    scratch_dir dir;
    const load_model lm = write_model(dir.path(), {{32 << 20, 32 << 20}});
    st_model m;
    st_open_dir(m, dir.path().c_str());
    std::string out(lm.all.size(), '\0');
    const std::string path = lm.files[0];
    const std::int64_t start = m.tensors[0].offset;
    // Before the first read: deterministic.
    st_load_opts o;
    o.threads = 2;
    o.piece = 4096;
    o.progress = [&](std::int64_t, std::int64_t) {
        if (truncate(path.c_str(), start + 10) != 0) std::abort();
    };
    EXPECT_EXIT(st_load_all(m, out.data(), o), ExitedWithCode(1), Eq(eof_line(m.tensors[0], 10)));
    // While the threads read: nearly all of the 16384 pieces are left when
    // the first is told, and whichever piece meets the cut is reported.
    ASSERT_EQ(truncate(path.c_str(), start + (64 << 20)), 0);
    o.progress = [&](std::int64_t done, std::int64_t) {
        if (done > 0 && truncate(path.c_str(), start) != 0) std::abort();
    };
    EXPECT_EXIT(st_load_all(m, out.data(), o), ExitedWithCode(1),
                testing::MatchesRegex("pread raw: short read at EOF \\(off [0-9]+, [0-9]+/33554432 "
                                      "bytes\\) \u2014 truncated file\\?\n"));
}

TEST(Load, ProgressIsToldInTheCallingThread) {
    scratch_dir dir;
    const load_model lm = write_model(dir.path(), mixed);
    st_model m;
    st_open_dir(m, dir.path().c_str());
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    bool other_thread = false;
    const std::thread::id me = std::this_thread::get_id();
    std::string out(lm.all.size(), '\0');
    st_load_opts o;
    o.threads = 4;
    o.piece = 4096;
    o.progress = [&](std::int64_t done, std::int64_t total) {
        other_thread |= std::this_thread::get_id() != me;
        calls.push_back({done, total});
    };
    st_load_all(m, out.data(), o);
    EXPECT_TRUE(out == lm.all);
    EXPECT_FALSE(other_thread);
    const auto total = static_cast<std::int64_t>(lm.all.size());
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front(), std::make_pair(std::int64_t(0), total));
    EXPECT_EQ(calls.back(), std::make_pair(total, total));
    for (std::size_t i = 1; i + 1 < calls.size(); i++) {
        EXPECT_GT(calls[i].first, calls[i - 1].first);
        EXPECT_LT(calls[i].first, total);
        EXPECT_EQ(calls[i].second, total);
    }
}

TEST(LoadDeathTest, RefusedBeforeAnythingIsRead) {
    scratch_dir dir;
    write_model(dir.path(), {{10}});
    st_model m;
    st_open_dir(m, dir.path().c_str());
    char out[16];
    const struct {
        int threads;
        std::int64_t piece;
        const char *line;
    } cases[] = {
        {-1, 0, "st_load: threads must be 0 (one per core) or more, not -1\n"},
        {0, -5, "st_load: piece must be 0 (8388608) to 1073741824 bytes, not -5\n"},
        {0, (1 << 30) + 1,
         "st_load: piece must be 0 (8388608) to 1073741824 bytes, not 1073741825\n"},
    };
    for (const auto &c : cases) {
        st_load_opts o;
        o.threads = c.threads;
        o.piece = c.piece;
        EXPECT_EXIT(st_load_all(m, out, o), ExitedWithCode(1), Eq(c.line));
    }
    const st_load_item items[] = {{"s0.t0", out}, {"s0.t1", out}};
    EXPECT_EXIT(st_load(m, items), ExitedWithCode(1), Eq("missing tensor: s0.t1\n"));
    EXPECT_EXIT(st_load_all(m, nullptr), ExitedWithCode(1),
                Eq("st_load_all: no destination for 10 bytes\n"));
    const st_file_range bad[] = {{m.fds[0], -1, 0, 10}, {m.fds[0], -1, 9223372036854775800, 8}};
    EXPECT_EXIT(st_load_scan_ranges(bad), ExitedWithCode(1),
                Eq("st_load: range 1 (fd " + std::to_string(m.fds[0]) +
                   ", 8 bytes at 9223372036854775800) is no range of a file\n"));
    // Each of a range's fields out of its domain, after a good range.
    const std::string fd = std::to_string(m.fds[0]);
    const struct {
        st_file_range range;
        std::string line;
    } ranges[] = {
        {{m.fds[0], -1, -1, 8},
         "st_load: range 1 (fd " + fd + ", 8 bytes at -1) is no range of a file\n"},
        {{m.fds[0], -1, INT64_MIN, 0},
         "st_load: range 1 (fd " + fd +
             ", 0 bytes at -9223372036854775808) is no range of a file\n"},
        {{m.fds[0], -1, 0, -1},
         "st_load: range 1 (fd " + fd + ", -1 bytes at 0) is no range of a file\n"},
        {{-1, -1, 0, 8}, "st_load: range 1 (fd -1, 8 bytes at 0) is no range of a file\n"},
    };
    for (const auto &r : ranges) {
        const st_file_range two[] = {{m.fds[0], -1, 8, 10}, r.range};
        EXPECT_EXIT(st_load_scan_ranges(two), ExitedWithCode(1), Eq(r.line));
    }
    // Sizes that add up to exactly 2^63-1 are read (and the file ends
    // early); one byte more is refused before anything is read.
    const std::int64_t file = m.tensors[0].offset + 10;
    const st_file_range most[] = {{m.fds[0], -1, 0, INT64_MAX - 2}, {m.fds[0], -1, 0, 2}};
    EXPECT_EXIT(st_load_scan_ranges(most), ExitedWithCode(1),
                Eq("pread raw: short read at EOF (off 0, " + std::to_string(file) +
                   "/9223372036854775805 bytes) \u2014 truncated file?\n"));
    const st_file_range over[] = {{m.fds[0], -1, 0, INT64_MAX - 2}, {m.fds[0], -1, 0, 3}};
    EXPECT_EXIT(st_load_scan_ranges(over), ExitedWithCode(1),
                Eq("st_load: the tensors' sizes add up to more than 2^63-1 bytes\n"));
}

// Descriptors open in this process, the listing's own not counted.
int open_fd_count() {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        n++;
    }
    return n - 1;
}

// An open makes one descriptor per shard; a shard's O_DIRECT descriptor is
// opened by the first direct read of that shard and by nothing else (a
// buffered load, a direct load of another shard's tensors), and st_close
// closes every descriptor that was opened.
TEST(LoadLazyDirect, OneDescriptorPerShardUntilADirectLoadReadsIt) {
    scratch_dir dir(load_parent(true));
    const load_model lm = write_model(dir.path(), {{5000}, {70000, 10}, {3}});
    const int before = open_fd_count();
    {
        st_model m;
        st_open_dir(m, dir.path().c_str());
        EXPECT_EQ(open_fd_count(), before + 3);
        std::string all(lm.all.size(), '\0');
        st_load_all(m, all.data());
        EXPECT_TRUE(all == lm.all);
        for (int k = 0; k < 3; k++) EXPECT_EQ(m.direct_fds[k], ST_DIRECT_UNOPENED) << k;

        std::string t(70000, '\0');
        const st_load_item item{"s1.t0", t.data()};
        st_load_opts o;
        o.direct = true;
        o.threads = 2;
        st_load(m, {&item, 1}, o);
        EXPECT_TRUE(t == lm.datas[1]);
        EXPECT_EQ(m.direct_fds[0], ST_DIRECT_UNOPENED);
        EXPECT_NE(m.direct_fds[1], ST_DIRECT_UNOPENED);
        EXPECT_EQ(m.direct_fds[2], ST_DIRECT_UNOPENED);
        // Opened where the file system takes O_DIRECT, -1 where it does not,
        // and asked again, the same.
        const int d1 = m.direct_fds[1];
        EXPECT_EQ(d1 >= 0, !direct_parent().empty());
        EXPECT_EQ(st_direct_fd(m, 1), d1);
        EXPECT_EQ(open_fd_count(), before + 3 + (d1 >= 0));
        EXPECT_EQ(st_direct_fd(m, 3), -1); // no such shard
        EXPECT_EQ(st_direct_fd(m, -1), -1);

        st_load_all(m, all.data(), o);
        EXPECT_TRUE(all == lm.all);
        for (int k = 0; k < 3; k++) EXPECT_NE(m.direct_fds[k], ST_DIRECT_UNOPENED) << k;
        st_close(m);
        EXPECT_EQ(open_fd_count(), before);
    }
    EXPECT_EQ(open_fd_count(), before);
}

// Direct loads of one model from many threads at once, each the first to
// read some shard: every shard keeps one O_DIRECT descriptor, the same one
// every thread reads through, and the descriptors of the threads that lost
// the race are closed. Run under ThreadSanitizer in CI.
TEST(LoadLazyDirect, ThreadsFirstAtOnceKeepOneDescriptorPerShard) {
    scratch_dir dir(load_parent(true));
    constexpr int shards = 4, threads = 8;
    const load_model lm = write_model(dir.path(), {{9000, 1}, {20000}, {4096 * 3}, {77, 8192}});
    const int before = open_fd_count();
    for (int round = 0; round < 10; round++) {
        st_model m;
        st_open_dir(m, dir.path().c_str());
        std::vector<int> bad(threads, 0);
        std::vector<std::vector<int>> seen(threads, std::vector<int>(shards, 0));
        std::vector<std::thread> pool;
        for (int k = 0; k < threads; k++) {
            pool.emplace_back([&, k] {
                st_load_opts o;
                o.direct = true;
                o.threads = 1 + k % 3;
                o.piece = 4096;
                if (k % 2 == 0) {
                    std::string all(lm.all.size(), '\0');
                    st_load_all(m, all.data(), o);
                    bad[k] += all != lm.all;
                } else {
                    for (int s = 0; s < shards; s++) seen[k][s] = st_direct_fd(m, s);
                    const std::size_t i = static_cast<std::size_t>(k) % lm.names.size();
                    std::string out(lm.datas[i].size(), '\0');
                    const st_load_item item{lm.names[i].c_str(), out.data()};
                    st_load(m, {&item, 1}, o);
                    bad[k] += out != lm.datas[i];
                }
            });
        }
        for (std::thread &t : pool) t.join();
        int opened = 0;
        for (int s = 0; s < shards; s++) {
            const int d = m.direct_fds[s];
            ASSERT_NE(d, ST_DIRECT_UNOPENED) << "shard " << s;
            opened += d >= 0;
            for (int k = 1; k < threads; k += 2) EXPECT_EQ(seen[k][s], d) << "thread " << k;
        }
        for (int k = 0; k < threads; k++) EXPECT_EQ(bad[k], 0) << "thread " << k;
        EXPECT_EQ(open_fd_count(), before + shards + opened) << "round " << round;
    }
    EXPECT_EQ(open_fd_count(), before);
}

// A shard's path opened again for O_DIRECT may by then name another file
// (a checkpoint replaced by a rename): that file's bytes are never read for
// the shard's, which reads on through its own descriptor.
TEST(LoadLazyDirect, AShardReplacedAfterTheOpenIsNotReadThroughItsNewFile) {
    ST_NEED_O_DIRECT();
    scratch_dir dir(direct_parent());
    const load_model lm = write_model(dir.path(), {{3 * 4096 + 100}, {3 * 4096 + 100}});
    st_model m;
    st_open_dir(m, dir.path().c_str());
    // The same header, other bytes, in the first shard's place.
    const std::string other = dir.file("other");
    std::string bytes = shard_bytes(
        R"({"s0.t0":{"dtype":"U8","shape":[12388],"data_offsets":[0,12388]}})",
        std::string(3 * 4096 + 100, 'Z'));
    write_file(other, bytes);
    ASSERT_EQ(std::rename(other.c_str(), lm.files[0].c_str()), 0);
    std::string all(lm.all.size(), '\0');
    st_load_opts o;
    o.direct = true;
    st_load_all(m, all.data(), o);
    EXPECT_TRUE(all == lm.all);
    EXPECT_EQ(m.direct_fds[0], -1);
    EXPECT_GE(m.direct_fds[1], 0);
}

// A scan reads each range into its thread's scratch buffer at the range's
// file offset modulo ST_LOAD_ALIGN (so that the aligned middle of a direct
// read lands aligned), so the buffer holds a whole piece after that shift.
// With pieces of whole 2 MiB huge pages, no rounding of the buffer's size
// hides a buffer of one piece: a 100-byte tensor and one of a piece less
// 100 bytes share one piece, and the second is read whole at a shift of a
// few hundred bytes. An overrun ends this test under AddressSanitizer.
TEST(Load, ScanScratchHoldsAPieceAtAnyShift) {
    for (std::int64_t piece : {std::int64_t(2) << 20, std::int64_t(4) << 20}) {
        for (bool direct : {false, true}) {
            SCOPED_TRACE("piece " + std::to_string(piece) + (direct ? ", direct" : ""));
            scratch_dir dir(load_parent(direct));
            const load_model lm = write_model(dir.path(), {{100, piece - 100}});
            st_model m;
            st_open_dir(m, dir.path().c_str());
            const st_tensor &b = m.tensors[1];
            ASSERT_NE(b.offset % ST_LOAD_ALIGN, 0);
            for (int threads : {1, 3}) {
                std::int64_t last = -1;
                st_load_opts o;
                o.threads = threads;
                o.piece = piece;
                o.direct = direct;
                o.progress = [&](std::int64_t done, std::int64_t) { last = done; };
                st_load_scan(m, o);
                EXPECT_EQ(last, piece);
                const int direct_fd = st_direct_fd(m, 0);
                const st_file_range ranges[] = {
                    {b.fd, direct_fd, m.tensors[0].offset, m.tensors[0].nbytes},
                    {b.fd, direct_fd, b.offset, b.nbytes},
                    {b.fd, direct_fd, b.offset + 1, b.nbytes - 1}};
                last = -1;
                st_load_scan_ranges(ranges, o);
                EXPECT_EQ(last, 2 * piece - 101);
                std::string out(lm.all.size(), '\0');
                o.progress = nullptr;
                st_load_all(m, out.data(), o);
                EXPECT_TRUE(out == lm.all);
            }
        }
    }
}

// A shard of two tensors, opened: its second tensor's range is read as the
// caller's own.
struct ranges_model {
    scratch_dir dir;
    st_model m;
    const st_tensor *t = nullptr;
    ranges_model() {
        write_model(dir.path(), {{10, 30001}});
        st_open_dir(m, dir.path().c_str());
        t = st_find(m, "s0.t1");
    }
};

TEST(LoadDeathTest, RangesOfFilesReadLikeTensors) {
    // The ranges of a file the caller opened: read whole, and a range past
    // the end of the file fails as the tensor it stands for would.
    const ranges_model rm;
    const st_tensor *t = rm.t;
    ASSERT_NE(t, nullptr);
    for (int threads : {1, 4}) {
        st_load_opts o;
        o.threads = threads;
        o.piece = 4096;
        const st_file_range ranges[] = {{t->fd, -1, t->offset, t->nbytes}, {t->fd, -1, 8, 0}};
        st_load_scan_ranges(ranges, o);
        const st_file_range past[] = {{t->fd, -1, t->offset, t->nbytes + 1}};
        EXPECT_EXIT(st_load_scan_ranges(past, o), ExitedWithCode(1),
                    Eq("pread raw: short read at EOF (off " + std::to_string(t->offset) + ", " +
                       std::to_string(t->nbytes) + "/" + std::to_string(t->nbytes + 1) +
                       " bytes) \u2014 truncated file?\n"));
    }
}

// Destinations that share a byte are refused, naming the two items in list
// order, before anything is read; destinations that only touch, and empty
// tensors anywhere, are taken.
TEST(LoadDeathTest, OverlappingDestinationsAreRefused) {
    scratch_dir dir;
    const load_model lm = write_model(dir.path(), {{10, 20, 5, 0}});
    st_model m;
    st_open_dir(m, dir.path().c_str());
    std::string buf(100, '\0');
    char *b = buf.data();
    const struct {
        std::vector<st_load_item> items;
        const char *first, *second;
    } cases[] = {
        {{{"s0.t0", b}, {"s0.t1", b + 9}}, "s0.t0", "s0.t1"},
        {{{"s0.t1", b + 50}, {"s0.t0", b + 41}}, "s0.t1", "s0.t0"},
        {{{"s0.t0", b}, {"s0.t2", b + 20}, {"s0.t1", b + 15}}, "s0.t2", "s0.t1"},
        {{{"s0.t1", b}, {"s0.t0", b + 60}, {"s0.t2", b + 5}}, "s0.t1", "s0.t2"},
        {{{"s0.t0", b + 3}, {"s0.t3", b + 70}, {"s0.t0", b + 3}}, "s0.t0", "s0.t0"},
    };
    for (const auto &c : cases)
        EXPECT_EXIT(st_load(m, c.items), ExitedWithCode(1),
                    Eq(std::string("st_load: destinations of '") + c.first + "' and '" +
                       c.second + "' overlap\n"));
    const st_load_item touching[] = {
        {"s0.t1", b + 10}, {"s0.t0", b}, {"s0.t2", b + 30}, {"s0.t3", b + 5}, {"s0.t3", b + 5}};
    st_load(m, touching);
    EXPECT_EQ(buf.substr(0, 35), lm.all.substr(0, 35));
}

TEST(LoadDeathTest, AnItemWithoutANameIsRefused) {
    scratch_dir dir;
    write_model(dir.path(), {{10}});
    st_model m;
    st_open_dir(m, dir.path().c_str());
    char out[32];
    const st_load_item first[] = {{nullptr, out}};
    EXPECT_EXIT(st_load(m, first), ExitedWithCode(1), Eq("st_load: item 0 has no name\n"));
    const st_load_item second[] = {{"s0.t0", out}, {nullptr, out + 16}};
    EXPECT_EXIT(st_load(m, second), ExitedWithCode(1), Eq("st_load: item 1 has no name\n"));
}

// The loader's room for the ranges' descriptors follows how many there are,
// not their values: a descriptor near the top of the soft limit reads as
// any other, and a value no file has fails with the read's own line (in a
// child whose address space, outside the sanitizers' builds, is too small
// for a table indexed by descriptor values).
TEST(LoadDeathTest, RangesOfHighDescriptors) {
    const ranges_model rm;
    const st_tensor *t = rm.t;
    ASSERT_NE(t, nullptr);
    rlimit r{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
    const int high = static_cast<int>(std::min<rlim_t>(r.rlim_cur, 1 << 20) - 1);
    ASSERT_GT(high, t->fd);
    ASSERT_EQ(dup2(t->fd, high), high);
    st_load_opts o;
    o.threads = 2;
    o.piece = 4096;
    o.direct = true;
    const st_file_range ranges[] = {{high, st_direct_fd(rm.m, 0), t->offset, t->nbytes},
                                    {t->fd, -1, t->offset, 10}};
    st_load_scan_ranges(ranges, o);
    close(high);
    const auto fake = [&] {
#ifndef ST_STACK_SANITIZED
        const rlimit as{1 << 30, 1 << 30};
        if (setrlimit(RLIMIT_AS, &as) != 0) std::_Exit(3);
#endif
        const st_file_range bad[] = {{t->fd, -1, t->offset, 10}, {1000000000, -1, 0, 10}};
        st_load_scan_ranges(bad);
        std::_Exit(0);
    };
    EXPECT_EXIT(fake(), ExitedWithCode(1),
                Eq("pread raw: Bad file descriptor (off 0, 0/10 bytes)\n"));
}

} // namespace
