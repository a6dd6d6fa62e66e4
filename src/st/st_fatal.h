// The reader's one way to fail: a single line on standard error, then exit
// status 1. Internal to the reader.
//
// A library built with ST_FATAL_THROWS=1 (embedders who opt in, the Python
// module and the fuzz targets, which must go on with their next input)
// throws st_error with the line instead; everything the reader holds is
// released by destructors on the way out. Which of the two happens is
// decided when the failure occurs (st_fatal_throws), so that one build of the
// sources serves libraries of either kind: only the default differs, defined
// by st_fatal_default.cpp, which each library compiles for itself.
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

// Whether st_fatal throws st_error (true) or ends the process (false): the
// library's build default until st_fatal_set_throws is called. Set it before
// anything else runs (a test program switching to the throwing form, say):
// a change while a reader call runs decides that call's failure either way.
bool st_fatal_throws();
void st_fatal_set_throws(bool throws);

// The default of st_fatal_throws: ST_FATAL_THROWS != 0 of the library's build.
extern const bool st_fatal_throws_by_default;

// The perror form: "prefix: <strerror(errno)>\n", then exit status 1.
[[noreturn]] void st_fatal_errno(const char *prefix);

} // namespace st_internal
#pragma GCC visibility pop
