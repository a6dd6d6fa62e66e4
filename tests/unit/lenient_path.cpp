// Linked into st_unit_tests_lenient only: the fast path is switched off
// before any test runs, so that every header the tables read goes through
// the lenient parser alone.
#include "st/st_header_fast.h"

using namespace st_internal;

namespace {

[[maybe_unused]] const bool lenient_only = (st_header_set_fast(false), true);

} // namespace
