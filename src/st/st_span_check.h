// The one check that a tensor's dtype and shape account for exactly the
// bytes its data_offsets hold, with its one wording. The table accepts any
// data range (a default open does not compare them); every path that makes
// an array of the shape, or works out offsets from it, asks this first, so
// that no read lands outside the tensor or short of it.
#pragma once

#include "st_reader/st.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#pragma GCC visibility push(default)
namespace st_internal {

// "[3, 4]": the shape as every message prints it.
std::string st_shape_text(std::span<const std::int64_t> dims);

// "" when numel elements of dtype (a text of the format) in the shape dims
// take nbytes bytes, and numel is the shape's product; else the problem,
// "dtype F32 and shape [3] need 12 bytes, its data_offsets hold 8" ("need
// more than 2^63-1 bytes" where the shape's span does not fit). Callers put
// "PREFIX: tensor 'NAME': " in front.
std::string st_span_problem(std::string_view dtype, std::span<const std::int64_t> dims,
                            std::int64_t numel, std::int64_t nbytes);
// The same for an entry of a model's table.
std::string st_span_problem(const st_tensor &t);

} // namespace st_internal
#pragma GCC visibility pop
