// The fatal policy a library starts with: compiled once per library, beside
// the sources every library shares, so that ST_FATAL_THROWS is the one
// definition that tells a throwing library from an exiting one.
#include "st/st_fatal.h"

namespace st_internal {

// Constant-initialised, so that it holds before any dynamic initialiser runs.
extern const bool st_fatal_throws_by_default = ST_FATAL_THROWS != 0;

} // namespace st_internal
