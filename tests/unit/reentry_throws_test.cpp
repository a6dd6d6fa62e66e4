// In a build whose failures throw, the refused second st_open_dir throws
// without disturbing the first, and the flag that detects it is cleared
// however the first call ends, also when a failure unwinds it.
#include "fixture.h"
#include "st_reader/st.h"

#include <gtest/gtest.h>
#include <string>

namespace {

static_assert(ST_FATAL_THROWS == 1, "this test links the throwing build");

void write_model(const scratch_dir &dir, const std::string &header) {
    write_file(dir.file("m.safetensors"), shard_bytes(header, "ab"));
}
const std::string good = R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]}})";

std::string open_error(st_model &m, const std::string &dir) {
    try {
        st_open_dir(m, dir.c_str());
    } catch (const st_error &e) {
        return e.what();
    }
    return "";
}

TEST(ReentryThrows, TheRefusedCallLeavesTheRunningOneAlone) {
    scratch_dir a, b;
    write_model(a, good);
    write_model(b, good);
    std::string first, second;
    st_model m;
    {
        // Refused twice from inside a read of the first open: the refusal
        // does not clear the running call's flag.
        pread_scope scope;
        g_pread.on_call = [&] {
            st_model other;
            first = open_error(other, b.path());
            second = open_error(other, b.path());
        };
        st_open_dir(m, a.path().c_str());
    }
    EXPECT_EQ(first, "st_open_dir is not reentrant: another st_open_dir is running");
    EXPECT_EQ(second, first);
    ASSERT_NE(st_find(m, "a"), nullptr);
    EXPECT_EQ(m.n_shards, 1);
    st_model again;
    EXPECT_EQ(open_error(again, b.path()), "");
}

TEST(ReentryThrows, AFailedOpenClearsTheFlag) {
    scratch_dir bad, good_dir;
    write_model(bad, R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,9]}})");
    write_model(good_dir, good);
    st_model m;
    EXPECT_NE(open_error(m, bad.path()), "");
    EXPECT_EQ(m.n_shards, 0); // released
    EXPECT_EQ(open_error(m, good_dir.path()), "");
    EXPECT_NE(st_find(m, "a"), nullptr);
}

} // namespace
