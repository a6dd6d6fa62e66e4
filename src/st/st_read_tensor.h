// A range of one tensor already found, read without looking its name up
// again: st_read_range's read for a caller that holds the table entry (the
// binding, which finds each name once and keeps its position). Internal to
// the reader.
#pragma once

#include "st_reader/st.h"

#include <cstdint>

#pragma GCC visibility push(default)
namespace st_internal {

// Bytes [byte_offset, byte_offset + nbytes) of tensor t into dst, with
// st_read_range's check and messages (t's name naming it).
void st_read_tensor_range(const st_tensor &t, std::int64_t byte_offset, std::int64_t nbytes,
                          void *dst);

} // namespace st_internal
#pragma GCC visibility pop
