// The reader's one way to fail: a single line on standard error, then exit
// status 1. Internal to the reader.
//
// Fuzz builds (which define FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION) throw
// st_fatal_error with the line instead, so that an in-process fuzzer can go
// on with its next input; everything the reader holds is released by the
// destructors on the way out.
#pragma once

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
#include <string>
struct st_fatal_error {
    std::string line; // the message, newline included
};
#endif

#if defined(__GNUC__)
#define ST_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ST_PRINTF(fmt, args)
#endif

// Writes the formatted message (which ends in its own newline) and ends the
// process with exit status 1.
[[noreturn]] void st_fatal(const char *fmt, ...) ST_PRINTF(1, 2);

// The perror form: "prefix: <strerror(errno)>\n", then exit status 1.
[[noreturn]] void st_fatal_errno(const char *prefix);
