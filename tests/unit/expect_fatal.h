// EXPECT_FATAL(stmt, line): stmt fails with the reader's one line, which
// ends in its newline. The same tests run against both builds of the reader:
// where failures end the process this is a death test (status 1, the whole
// of standard error); where they throw, stmt must throw st_error whose
// what() is the line without its newline.
#pragma once

#include "st_reader/st.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

#if ST_FATAL_THROWS
#define EXPECT_FATAL(stmt, line)                                                                   \
    do {                                                                                           \
        try {                                                                                      \
            stmt;                                                                                  \
            ADD_FAILURE() << "no st_error from " #stmt;                                            \
        } catch (const st_error &fatal_error_) {                                                   \
            EXPECT_EQ(std::string(fatal_error_.what()) + "\n", (line));                            \
        }                                                                                          \
    } while (0)
#else
#define EXPECT_FATAL(stmt, line) EXPECT_EXIT(stmt, testing::ExitedWithCode(1), testing::Eq(line))
#endif
