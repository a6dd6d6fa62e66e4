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

// What f throws as st_error, or "no st_error".
template <class F> std::string thrown(F f) {
    try {
        f();
    } catch (const st_error &e) {
        return e.what();
    }
    return "no st_error";
}

// The line of a 262144-byte tensor at off whose file ends 5000 bytes into it.
std::string cut_line(std::int64_t off) {
    return "pread raw: short read at EOF (off " + std::to_string(off) +
           ", 5000/262144 bytes) \u2014 truncated file?";
}

// Writes a model's one shard at path, opens it into m, then cuts the file
// `keep` bytes into its first tensor; returns that tensor's offset (-1 when
// the cut failed).
std::int64_t open_then_cut(st_model &m, const std::string &path, const std::string &header,
                           const std::string &data, std::int64_t keep) {
    write_file(path, shard_bytes(header, data));
    st_open_dir(m, path.substr(0, path.rfind('/')).c_str());
    const std::int64_t off = m.tensors[0].offset;
    return truncate(path.c_str(), off + keep) == 0 ? off : -1;
}

TEST(LoadThrows, FailureOfAPoolThreadIsThrownInTheCallingThread) {
    scratch_dir dir;
    const std::string data = pattern(256 << 10);
    const std::string header =
        R"({"t":{"dtype":"U8","shape":[262144],"data_offsets":[0,262144]}})";
    const std::string path = dir.file("m.safetensors");
    st_model m;
    const std::int64_t off = open_then_cut(m, path, header, data, 5000);
    ASSERT_GT(off, 0);
    std::string out(data.size(), '\0');
    st_load_opts o;
    o.threads = 8;
    o.piece = 4096;
    EXPECT_EQ(thrown([&] { st_load_all(m, out.data(), o); }), cut_line(off));
    // Nothing of the failed load is left behind: the next one works.
    write_file(path, shard_bytes(header, data));
    st_load_all(m, out.data(), o);
    EXPECT_TRUE(out == data);
}

// The failure names no file, but says which of the load's tensors failed
// (st_read_error::item), for a caller to name the file and the tensor: the
// position among the items given, whatever their order in the table.
TEST(LoadThrows, AFailedReadSaysWhichTensor) {
    scratch_dir dir;
    const std::string data = pattern(256 << 10);
    const std::string header =
        R"({"t":{"dtype":"U8","shape":[262144],"data_offsets":[0,262144]},)"
        R"("u":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})";
    st_model m;
    const std::int64_t off = open_then_cut(m, dir.file("m.safetensors"), header, data, 5000);
    ASSERT_GT(off, 0);
    std::string t(data.size(), '\0'), u(1, '\0');
    const st_load_item items[] = {{"u", u.data()}, {"t", t.data()}};
    int item = -1;
    std::string line;
    try {
        st_load(m, items);
    } catch (const st_read_error &e) {
        item = e.item;
        line = e.what();
    }
    EXPECT_EQ(item, 1);
    EXPECT_EQ(line, cut_line(off));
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
    st_model m;
    const std::int64_t off = open_then_cut(m, path, header, data, 5000);
    ASSERT_GT(off, 0);
    st_load_opts o;
    o.threads = 8;
    o.piece = 4096;
    EXPECT_EQ(thrown([&] { st_stats_model(m, o); }), cut_line(off));
    write_file(path, shard_bytes(header, data));
    const std::vector<st_stats> s = st_stats_model(m, o);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].values, 65536);
    EXPECT_EQ(s[0].min, 1.0);
    EXPECT_EQ(s[0].max, 1.0);
    EXPECT_EQ(s[0].mean, 1.0);
}

} // namespace
