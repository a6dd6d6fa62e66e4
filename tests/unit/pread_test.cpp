#include "fixture.h"
#include "st/st.h"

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

TEST_F(PreadFile, ReadsInChunksOfAtMostSevenBytes) {
    std::string out(96, '\0');
    st_pread_full(fd_, out.data(), 96, 63, "pread raw");
    EXPECT_EQ(out, data_);
    ASSERT_EQ(g_pread.log.size(), 14u); // thirteen calls of 7 and one of 5
    for (std::size_t i = 0; i < 14; i++) {
        EXPECT_EQ(g_pread.log[i].ask, i < 13 ? 7u : 5u) << "call " << i;
        EXPECT_EQ(g_pread.log[i].off, static_cast<off_t>(63 + 7 * i)) << "call " << i;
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
        EXPECT_EQ(g_pread.log[i].ask, std::min<std::size_t>(7, 96 - i));
    }
}

TEST_F(PreadFile, InterruptedCallIsRepeated) {
    g_pread.eintr_first = 3;
    std::string out(96, '\0');
    st_pread_full(fd_, out.data(), 96, 63, "pread raw");
    EXPECT_EQ(out, data_);
    ASSERT_EQ(g_pread.log.size(), 17u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(g_pread.log[i].off, 63);
        EXPECT_EQ(g_pread.log[i].ask, 7u);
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
    g_pread.fail_after = 2;
    std::string out(96, '\0');
    EXPECT_EXIT(st_pread_full(fd_, out.data(), 96, 63, "pread raw"), ExitedWithCode(1),
                testing::Eq("pread raw: Input/output error (off 63, 14/96 bytes)\n"));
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
