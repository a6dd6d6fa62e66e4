// Whether a fatal error throws or ends the process is decided at run time,
// from the default of the library the program links (or the start-up switch
// of the tests' throwing programs).
#include "st/st_fatal.h"
#include "st_reader/st.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

namespace {

using st_internal::st_fatal;
using st_internal::st_fatal_set_throws;
using st_internal::st_fatal_throws;

// Restores the policy a test found, however the test ends.
struct policy_kept {
    const bool throws = st_fatal_throws();
    ~policy_kept() { st_fatal_set_throws(throws); }
};

TEST(FatalPolicy, IsTheOneTheProgramIsBuiltFor) {
    EXPECT_EQ(st_fatal_throws(), ST_FATAL_THROWS != 0);
}

TEST(FatalPolicy, ThrowsTheLineWhenSwitchedToThrowing) {
    const policy_kept kept;
    st_fatal_set_throws(true);
    EXPECT_TRUE(st_fatal_throws());
    try {
        st_fatal("%s: bad \x01 byte %d\n", "f.safetensors", 7);
    } catch (const st_error &e) {
        EXPECT_EQ(std::string(e.what()), "f.safetensors: bad \\x01 byte 7");
        return;
    }
    ADD_FAILURE() << "no st_error";
}

TEST(FatalPolicy, EndsTheProcessWhenSwitchedToExiting) {
    EXPECT_EXIT(
        {
            st_fatal_set_throws(false);
            st_fatal("%s: bad \x01 byte %d\n", "f.safetensors", 7);
        },
        testing::ExitedWithCode(1), testing::Eq("f.safetensors: bad \\x01 byte 7\n"));
}

} // namespace
