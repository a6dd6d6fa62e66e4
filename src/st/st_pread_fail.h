// How a positional read that could not deliver its bytes is reported: one
// line that starts with the read's label, then exit status 1 (through
// st_fatal). Shared by the chunked read and the bulk loader, so that both
// speak the same way about the same fault. Internal to the reader.
#pragma once

#include <cstdint>

#pragma GCC visibility push(default)
namespace st_internal {

// err 0 means the file ended before the request was filled: no call failed,
// so no system error text is given. Any other err is an errno value. off and
// size describe the whole request, done the bytes of it delivered in order
// before the fault.
[[noreturn]] void st_pread_fail(const char *what, int err, std::int64_t off, std::int64_t done,
                                std::int64_t size);

} // namespace st_internal
#pragma GCC visibility pop
