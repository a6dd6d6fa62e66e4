// The writer's internals, shared between its files. Internal to the reader.
#pragma once

#include "st_reader/st_write.h"

#include <string>
#include <string_view>

#pragma GCC visibility push(default)
namespace st_internal {

// Appends s as a JSON string: \" \\ \b \f \n \r \t, other controls below
// U+0020 as \u00xx (lowercase hex), every other byte as it is.
void st_json_string(std::string &out, std::string_view s);

// Writes the whole file that layout describes into fd (an empty file opened
// for writing) with positional writes: pieces of ST_WRITE_PIECE bytes at
// multiples of it, taken by up to opts.threads threads, through O_DIRECT
// when opts.direct asks and the file takes it. Every thread is joined
// before it returns: 0 when every byte is written, else the errno of the
// first failure (pieces after it are not written).
int st_write_data(int fd, const st_write_layout &layout, std::span<const st_write_tensor> tensors,
                  const st_write_opts &opts);

} // namespace st_internal
#pragma GCC visibility pop
