// Helpers shared by the JSON reader's sources; not part of its interface.
#pragma once

#include "json/json.h"

#include <cstddef>

#pragma GCC visibility push(default)
namespace st_internal {

// Whitespace as the POSIX locale's isspace has it, whatever the locale.
inline bool j_is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The arena bytes a decoded string of len bytes takes: its length in the
// j_str_prefix(len) bytes before it, the bytes, and a NUL.
inline constexpr std::size_t j_str_bytes(std::size_t len) {
    return j_str_prefix(len) + len + 1;
}

// The reader's one failure: memory ran out (`bytes` more were wanted). One
// line on standard error, exit status 1.
[[noreturn]] void j_out_of_memory(std::size_t bytes);

} // namespace st_internal
#pragma GCC visibility pop
