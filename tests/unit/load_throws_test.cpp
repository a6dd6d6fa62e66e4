// The bulk loader in a build whose fatal errors throw: the failure of a
// pool thread comes out of the call in the calling thread, as st_error,
// after every thread has been joined, and the model stays usable.
#include "fixture.h"
#include "st_reader/st_load.h"
#include "st_reader/st_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

static_assert(ST_FATAL_THROWS == 1, "this test is built against the throwing reader");

TEST(LoadThrows, FailureOfAPoolThreadIsThrownInTheCallingThread) {
    scratch_dir dir;
    const std::string data = pattern(256 << 10);
    const std::string header =
        R"({"t":{"dtype":"U8","shape":[262144],"data_offsets":[0,262144]}})";
    const std::string path = dir.file("m.safetensors");
    write_file(path, shard_bytes(header, data));
    st_model m;
    st_open_dir(m, dir.path().c_str());
    const std::int64_t off = m.tensors[0].offset;
    ASSERT_EQ(truncate(path.c_str(), off + 5000), 0);
    std::string out(data.size(), '\0');
    st_load_opts o;
    o.threads = 8;
    o.piece = 4096;
    try {
        st_load_all(m, out.data(), o);
        ADD_FAILURE() << "no st_error";
    } catch (const st_error &e) {
        EXPECT_EQ(std::string(e.what()), "pread raw: short read at EOF (off " +
                                             std::to_string(off) +
                                             ", 5000/262144 bytes) \u2014 truncated file?");
    }
    // Nothing of the failed load is left behind: the next one works.
    write_file(path, shard_bytes(header, data));
    st_load_all(m, out.data(), o);
    EXPECT_TRUE(out == data);
}

// The statistics' scan fails the same way, and a later one over the
// mended file gives the figures of its values.
TEST(LoadThrows, FailureOfAStatisticsScanIsThrownInTheCallingThread) {
    scratch_dir dir;
    std::string data;
    for (int i = 0; i < 65536; i++) data += std::string("\0\0\x80\x3f", 4); // 1.0f
    const std::string header =
        R"({"t":{"dtype":"F32","shape":[65536],"data_offsets":[0,262144]}})";
    const std::string path = dir.file("m.safetensors");
    write_file(path, shard_bytes(header, data));
    st_model m;
    st_open_dir(m, dir.path().c_str());
    const std::int64_t off = m.tensors[0].offset;
    ASSERT_EQ(truncate(path.c_str(), off + 5000), 0);
    st_load_opts o;
    o.threads = 8;
    o.piece = 4096;
    try {
        st_stats_model(m, o);
        ADD_FAILURE() << "no st_error";
    } catch (const st_error &e) {
        EXPECT_EQ(std::string(e.what()), "pread raw: short read at EOF (off " +
                                             std::to_string(off) +
                                             ", 5000/262144 bytes) \u2014 truncated file?");
    }
    write_file(path, shard_bytes(header, data));
    const std::vector<st_stats> s = st_stats_model(m, o);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].values, 65536);
    EXPECT_EQ(s[0].min, 1.0);
    EXPECT_EQ(s[0].max, 1.0);
    EXPECT_EQ(s[0].mean, 1.0);
}

} // namespace
