#include "fixture.h"
#include "st_reader/st.h"

#include <cerrno>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

using testing::ExitedWithCode;

namespace {

// The self-test's situation: 96 bytes of pattern at offset 63 of a file.
class PreadFile : public testing::Test {
  protected:
    void SetUp() override {
        data_ = pattern(96);
        write_file(path_, std::string(63, 'h') + data_);
        fd_ = open(path_.c_str(), O_RDONLY);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override { close(fd_); }
    void cut_to(off_t size) { ASSERT_EQ(truncate(path_.c_str(), size), 0); }

    scratch_dir dir_;
    std::string path_ = dir_.file("f.bin");
    std::string data_;
    int fd_ = -1;
    pread_scope scope_;
};

using PreadDeathTest = PreadFile;

// The calls a whole read of n bytes at off makes: ST_PREAD_CHUNK each, the
// rest in the last (thirteen of 7 and one of 5 for the default chunk).
std::vector<pread_call> whole_read(std::size_t n, off_t off) {
    std::vector<pread_call> calls;
    for (std::size_t done = 0; done < n; done += std::min<std::size_t>(ST_PREAD_CHUNK, n - done))
        calls.push_back(
            {std::min<std::size_t>(ST_PREAD_CHUNK, n - done), off + static_cast<off_t>(done)});
    return calls;
}

TEST_F(PreadFile, ReadsInChunksOfAtMostTheChunkSize) {
    std::string out(96, '\0');
    st_pread_full(fd_, out.data(), 96, 63, "pread raw");
    EXPECT_EQ(out, data_);
    const auto want = whole_read(96, 63);
    if (ST_PREAD_CHUNK == 7) {
        ASSERT_EQ(want.size(), 14u);
    }
    ASSERT_EQ(g_pread.log.size(), want.size());
    for (std::size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(g_pread.log[i].ask, want[i].ask) << "call " << i;
        EXPECT_EQ(g_pread.log[i].off, want[i].off) << "call " << i;
    }
}

TEST_F(PreadFile, ShortPiecesStillDeliverEveryByte) {
    g_pread.max_piece = 1;
    std::string out(96, '\0');
    st_pread_full(fd_, out.data(), 96, 63, "pread raw");
    EXPECT_EQ(out, data_);
    ASSERT_EQ(g_pread.log.size(), 96u);
    for (std::size_t i = 0; i < 96; i++) {
        EXPECT_EQ(g_pread.log[i].off, static_cast<off_t>(63 + i));
        EXPECT_EQ(g_pread.log[i].ask, std::min<std::size_t>(ST_PREAD_CHUNK, 96 - i));
    }
}

TEST_F(PreadFile, InterruptedCallIsRepeated) {
    g_pread.eintr_first = 3;
    std::string out(96, '\0');
    st_pread_full(fd_, out.data(), 96, 63, "pread raw");
    EXPECT_EQ(out, data_);
    ASSERT_EQ(g_pread.log.size(), 3 + whole_read(96, 63).size());
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(g_pread.log[i].off, 63);
        EXPECT_EQ(g_pread.log[i].ask, std::min<std::size_t>(ST_PREAD_CHUNK, 96));
    }
}

TEST_F(PreadFile, NothingWantedMakesNoCall) {
    char c = 'x';
    st_pread_full(-1, &c, 0, 0, "pread raw");
    st_pread_full(-1, &c, -5, 0, "pread raw");
    EXPECT_TRUE(g_pread.log.empty());
    EXPECT_EQ(c, 'x');
}

TEST_F(PreadDeathTest, EndOfFileIsAShortReadWithProgress) {
    cut_to(119); // 56 of the 96 bytes remain
    std::string out(96, '\0');
    EXPECT_EXIT(st_pread_full(fd_, out.data(), 96, 63, "pread raw"), ExitedWithCode(1),
                testing::Eq("pread raw: short read at EOF (off 63, 56/96 bytes) \u2014 truncated "
                            "file?\n"));
}

TEST_F(PreadDeathTest, ShortReadMessageNeverCarriesErrnoText) {
    cut_to(119);
    std::string out(96, '\0');
    errno = 0; // what a perror-style message would print as "Success"
    EXPECT_EXIT(st_pread_full(fd_, out.data(), 96, 63, "pread raw"), ExitedWithCode(1),
                testing::AllOf(testing::HasSubstr("short read"),
                               testing::Not(testing::HasSubstr("Success"))));
}

TEST_F(PreadDeathTest, ReadErrorGivesSystemTextAndProgress) {
    // Two short pieces of 5 bytes arrive, then the third call fails.
    g_pread.max_piece = 5;
    g_pread.fail_after = 2;
    std::string out(96, '\0');
    EXPECT_EXIT(st_pread_full(fd_, out.data(), 96, 63, "pread raw"), ExitedWithCode(1),
                testing::Eq("pread raw: Input/output error (off 63, 10/96 bytes)\n"));
}

TEST_F(PreadDeathTest, DirectoryDescriptorGivesSystemText) {
    const int dfd = open(dir_.path().c_str(), O_RDONLY);
    ASSERT_GE(dfd, 0);
    char buf[8];
    EXPECT_EXIT(st_pread_full(dfd, buf, 8, 0, "pread hlen"), ExitedWithCode(1),
                testing::Eq("pread hlen: Is a directory (off 0, 0/8 bytes)\n"));
    close(dfd);
}

TEST_F(PreadDeathTest, RangeBeyondInt64IsRefusedUnread) {
    char buf[16];
    EXPECT_EXIT(st_pread_full(fd_, buf, 16, INT64_MAX - 8, "pread raw"), ExitedWithCode(1),
                testing::Eq("pread raw: Invalid argument (off 9223372036854775799, 0/16 bytes)\n"));
}

} // namespace
