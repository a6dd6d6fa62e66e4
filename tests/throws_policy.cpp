// Compiled into every program that links st_reader_test_throws: the test
// library's fatal errors throw st_error from before main on, as those of a
// library built with ST_FATAL_THROWS=1 do.
// Included by its path: the programs see only the public headers.
#include "../src/st/st_fatal.h"

namespace {

[[maybe_unused]] const bool throws_from_start = [] {
    st_internal::st_fatal_set_throws(true);
    return true;
}();

} // namespace
