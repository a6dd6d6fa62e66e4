// The reader's one way to fail: a single line on standard error, then exit
// status 1. Internal to the reader.
//
// Builds with ST_FATAL_THROWS=1 (embedders who opt in, and the fuzz targets,
// which must go on with their next input) throw st_error with the line
// instead; everything the reader holds is released by destructors on the
// way out.
#pragma once

#include "st_reader/st.h"

#include <string>
#include <string_view>

#pragma GCC visibility push(default)
namespace st_internal {

#if defined(__GNUC__)
#define ST_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ST_PRINTF(fmt, args)
#endif

// Writes the formatted message (which ends in its own newline) and ends the
// process with exit status 1.
[[noreturn]] void st_fatal(const char *fmt, ...) ST_PRINTF(1, 2);

// s with each NUL byte written as \x00, the form the message escaping gives
// every other control: a name decoded from an escaped NUL would otherwise be
// cut there by %s.
std::string st_nul_visible(std::string_view s);

// The perror form: "prefix: <strerror(errno)>\n", then exit status 1.
[[noreturn]] void st_fatal_errno(const char *prefix);

} // namespace st_internal
#pragma GCC visibility pop
using namespace st_internal;
