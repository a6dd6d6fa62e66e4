// test_st_pread seen from outside: its output, its exit status and what it
// leaves in the directory it runs in. Built against broken reads, it must
// fail the check that exists to catch each of them.
#include "fixture.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

const std::string ok_line = "test_st_pread: chunk loop + honest truncation error: ok\n";

TEST(SelfTest, PassesAndLeavesNothingBehind) {
    scratch_dir cwd;
    write_file(cwd.file("keep.txt"), "x");
    for (int i = 0; i < 2; i++) { // two runs in one directory both clean up
        const run_result r = run({ST_SELFTEST}, cwd.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, ok_line);
        EXPECT_EQ(r.err, "");
        EXPECT_THAT(entries(cwd.path()), testing::ElementsAre("keep.txt"));
    }
}

TEST(SelfTest, NoScratchDirectoryIsTheMkdtempError) {
    scratch_dir parent;
    const std::string cwd = parent.file("gone");
    ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
    const run_result r = run({ST_SELFTEST}, cwd, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mkdtemp: No such file or directory\n");
}

// A failed check names the program's source relative to the project root,
// its line and the expression, and leaves the scratch directory in place.
void expect_check_failure(const char *program, const std::string &expr) {
    scratch_dir cwd;
    const run_result r = run({program}, cwd.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err,
                testing::MatchesRegex("tests/test_st_pread\\.cpp:[0-9]+: check failed: .*\n"));
    EXPECT_THAT(r.err, testing::EndsWith(": check failed: " + expr + "\n"));
    const auto left = entries(cwd.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_THAT(left[0], testing::MatchesRegex("test_st_pread_......"));
}

TEST(SelfTest, CatchesAShortReadMessageThatSaysSuccess) {
    expect_check_failure(ST_SELFTEST_SAYS_SUCCESS, "strstr(err, \"Success\") == NULL");
}

TEST(SelfTest, CatchesAReadThatReturnsTheBytesItHas) {
    expect_check_failure(ST_SELFTEST_RETURNS_PARTIAL,
                         "WIFEXITED(status) && WEXITSTATUS(status) == 1");
}

} // namespace
