// The bulk loader against the wrapped pread: direct reads that the file
// system refuses for their alignment (EINVAL) are finished through the
// ordinary descriptor, reads interrupted by a signal (EINTR) are asked
// again, and every byte still arrives. One loader thread, since
// the wrapper's plan and call log belong to one thread at a time.
#include "fixture.h"
#include "st/load/st_load_internal.h"
#include "st_reader/st_load.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sched.h>
#include <unistd.h>

namespace {

// One shard of three tensors, its data region off the 4096 grid so that
// every tensor has an unaligned head, with a large one over many pieces.
class LoadRefused : public testing::Test {
  protected:
    void SetUp() override {
        const std::int64_t sizes[] = {300001, 5000, 70000};
        std::string header = "{";
        for (int j = 0; j < 3; j++) {
            const std::string bytes = pattern(static_cast<std::size_t>(sizes[j]), 11, 5 + j);
            header += std::string(j ? "," : "") + "\"t" + std::to_string(j) +
                      R"(":{"dtype":"U8","shape":[)" + std::to_string(sizes[j]) +
                      R"(],"data_offsets":[)" + std::to_string(all_.size()) + "," +
                      std::to_string(all_.size() + bytes.size()) + "]}";
            datas_.push_back(bytes);
            all_ += bytes;
        }
        header += "}";
        const std::string path = dir_.file("m.safetensors");
        write_file(path, shard_bytes(header, all_));
        st_open_dir(m_, dir_.path().c_str());
        // The direct descriptor is an ordinary one here, so that the test
        // runs on any file system: what matters is that the wrapper refuses
        // it and the loader reads on without it.
        if (m_.direct_fds[0] >= 0) close(m_.direct_fds[0]);
        m_.direct_fds[0] = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(m_.direct_fds[0], 0);
        g_pread.refuse_fd = m_.direct_fds[0];
    }
    pread_scope scope_;
    scratch_dir dir_;
    st_model m_;
    std::string all_;
    std::vector<std::string> datas_;
};

TEST_F(LoadRefused, EveryByteThroughTheOrdinaryDescriptor) {
    // refuse_after 0: every direct read is refused; 3: the first pieces go
    // direct and the later ones fall back, within one load.
    for (int after : {0, 3}) {
        for (std::int64_t piece : {std::int64_t(4096), std::int64_t(64) << 10}) {
            SCOPED_TRACE("refuse_after " + std::to_string(after) + ", piece " +
                         std::to_string(piece));
            st_load_opts o;
            o.threads = 1;
            o.direct = true;
            o.piece = piece;

            g_pread.refuse_after = after;
            g_pread.refuse_fd_calls = 0;
            std::string out(all_.size(), '\0');
            st_load_all(m_, out.data(), o);
            EXPECT_TRUE(out == all_);
            // The direct descriptor was asked, and refused, more than once.
            EXPECT_GT(g_pread.refuse_fd_calls, after + 1);

            // Into destinations that do not line up with the file, through
            // the bounce buffer.
            g_pread.refuse_fd_calls = 0;
            // aligned_alloc takes a size that is a multiple of the alignment.
            std::unique_ptr<char, decltype(&std::free)> buf(
                static_cast<char *>(std::aligned_alloc(ST_LOAD_ALIGN, 150 * ST_LOAD_ALIGN)),
                &std::free);
            char *t0 = buf.get() + (st_find(m_, "t0")->offset + 1) % ST_LOAD_ALIGN;
            const st_load_item items[] = {{"t0", t0}, {"t2", t0 + 300001 + 4096}};
            st_load(m_, items, o);
            EXPECT_TRUE(std::string(t0, 300001) == datas_[0]);
            EXPECT_TRUE(std::string(t0 + 300001 + 4096, 70000) == datas_[2]);
            EXPECT_GT(g_pread.refuse_fd_calls, after + 1);

            // A scan reads every byte too: the progress reaches the total.
            std::int64_t last = -1;
            o.progress = [&](std::int64_t done, std::int64_t) { last = done; };
            st_load_scan(m_, o);
            EXPECT_EQ(last, static_cast<std::int64_t>(all_.size()));
        }
    }
}

TEST_F(LoadRefused, InterruptedReadsAreAskedAgain) {
    g_pread.refuse_fd = -1;
    const int fd = m_.fds[0], direct = m_.direct_fds[0];
    st_load_opts o;
    o.threads = 1;
    o.piece = 4096;
    for (bool through_direct : {false, true}) {
        SCOPED_TRACE(through_direct ? "direct" : "buffered");
        o.direct = through_direct;
        g_pread.eintr_first = 3;
        std::string out(all_.size(), '\0');
        st_load_all(m_, out.data(), o);
        EXPECT_TRUE(out == all_);
        EXPECT_EQ(g_pread.eintr_first, 0);
        // A range that starts on the alignment has no head: its first
        // request, the one interrupted, is a direct one.
        g_pread.eintr_first = 3;
        const std::size_t before = g_pread.log.size();
        const st_file_range range{fd, through_direct ? direct : -1, 4096, 100000};
        std::int64_t last = -1;
        o.progress = [&](std::int64_t done, std::int64_t) { last = done; };
        st_load_scan_ranges({&range, 1}, o);
        o.progress = nullptr;
        EXPECT_EQ(last, 100000);
        EXPECT_EQ(g_pread.eintr_first, 0);
        ASSERT_GT(g_pread.log.size(), before + 3);
        EXPECT_EQ(g_pread.log[before].off, 4096); // asked again at the same place
        EXPECT_EQ(g_pread.log[before + 3].off, 4096);
    }
}

} // namespace

namespace {

// The loader's defaults: a direct load takes two threads a core and half
// pieces (the same bounce memory as one thread a core with whole pieces);
// a load through the page cache one thread a core and whole pieces; what
// the options ask for is taken as asked.
TEST(LoadOptions, DefaultsOfDirectAndBufferedLoads) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int cores = CPU_COUNT(&set);
    const auto capped = [](int n) { return n < ST_LOAD_MAX_THREADS ? n : ST_LOAD_MAX_THREADS; };
    const struct {
        bool direct;
        int threads;
        std::int64_t piece;
        int want_threads;
        std::int64_t want_piece;
    } cases[] = {
        {false, 0, 0, capped(cores), ST_LOAD_PIECE},
        {true, 0, 0, capped(cores * ST_LOAD_DIRECT_THREADS_PER_CORE), ST_LOAD_DIRECT_PIECE},
        {true, 3, 0, 3, ST_LOAD_DIRECT_PIECE},
        {true, 0, 1 << 20, capped(cores * ST_LOAD_DIRECT_THREADS_PER_CORE), 1 << 20},
        {true, 5, 12345, 5, 16384},
        {false, 7, 1 << 20, 7, 1 << 20},
    };
    static_assert(ST_LOAD_DIRECT_PIECE % ST_LOAD_ALIGN == 0);
    static_assert(ST_LOAD_DIRECT_PIECE * ST_LOAD_DIRECT_THREADS_PER_CORE == ST_LOAD_PIECE);
    for (const auto &c : cases) {
        st_load_opts opts;
        opts.direct = c.direct;
        opts.threads = c.threads;
        opts.piece = c.piece;
        const st_internal::st_load_job job = st_internal::st_load_options(opts);
        EXPECT_EQ(job.threads, c.want_threads) << c.direct << " " << c.threads << " " << c.piece;
        EXPECT_EQ(job.piece, c.want_piece) << c.direct << " " << c.threads << " " << c.piece;
    }
}

} // namespace
