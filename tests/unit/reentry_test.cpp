// st_open_dir collects paths in one static table, so a second call while
// one runs is refused with one line, whether it comes from inside the first
// (here: from inside one of its reads) or from another thread. The wrapped
// pread holds the first call at a known point, so nothing depends on timing.
#include "fixture.h"
#include "st_reader/st.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>

using testing::ExitedWithCode;

namespace {

const char *const refusal = "st_open_dir is not reentrant: another st_open_dir is running\n";

void write_model(const scratch_dir &dir, const std::string &name) {
    write_file(
        dir.file("m.safetensors"),
        shard_bytes("{\"" + name + R"(":{"dtype":"U8","shape":[2],"data_offsets":[0,2]}})", "ab"));
}

TEST(ReentryDeathTest, ASecondOpenFromInsideTheFirstIsRefused) {
    scratch_dir a, b;
    write_model(a, "a");
    write_model(b, "b");
    pread_scope scope;
    g_pread.on_call = [&] {
        st_model other;
        st_open_dir(other, b.path().c_str());
    };
    st_model m;
    EXPECT_EXIT(st_open_dir(m, a.path().c_str()), ExitedWithCode(1), testing::Eq(refusal));
}

TEST(ReentryDeathTest, AnOpenFromAnotherThreadWhileOneReadsIsRefused) {
    scratch_dir a, b;
    write_model(a, "a");
    write_model(b, "b");
    pread_scope scope;
    // The first open waits inside its first read until the other thread's
    // open has ended, which it does by ending the process.
    g_pread.on_call = [&] {
        std::thread other([&] {
            st_model m2;
            st_open_dir(m2, b.path().c_str());
        });
        other.join();
    };
    st_model m;
    EXPECT_EXIT(st_open_dir(m, a.path().c_str()), ExitedWithCode(1), testing::Eq(refusal));
}

TEST(Reentry, OpensOneAfterAnotherSucceed) {
    scratch_dir a, b;
    write_model(a, "a");
    write_model(b, "b");
    st_model m1, m2;
    st_open_dir(m1, a.path().c_str());
    st_open_dir(m2, b.path().c_str());
    EXPECT_NE(st_find(m1, "a"), nullptr);
    EXPECT_EQ(st_find(m1, "b"), nullptr);
    EXPECT_NE(st_find(m2, "b"), nullptr);
    EXPECT_EQ(st_find(m2, "a"), nullptr);
}

} // namespace
