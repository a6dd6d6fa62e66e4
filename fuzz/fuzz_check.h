// What a fuzz target treats as a finding: a broken expectation aborts, which
// libFuzzer and the replay runner both report with the input that did it.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(expr)                                                                           \
    do {                                                                                           \
        if (!(expr)) {                                                                             \
            std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #expr);     \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)
