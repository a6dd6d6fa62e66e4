// Parts of the model record that only the reader's own modules touch: the
// name index's slots, the pool that holds the tensors' names, and the
// deleter of the tensor table. They are in an installed header only because
// st_model holds them by value; their names live in st_internal, and no
// caller should build or change them (st_build_index and st_append keep the
// invariants st_model states).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#pragma GCC visibility push(default)

struct st_name;

namespace st_internal {

// One slot of the name index: a table position, or -1 for an empty slot,
// with the high half of the name's hash beside it, so that a probe passes
// over other names without reading them.
struct st_slot {
    std::int32_t pos = -1;
    std::uint32_t tag = 0;
};
// Storage for the names of a model's tensors, in blocks that never move, so
// that a name stays where it is while the table grows. Released whole.
class st_name_pool {
  public:
    // A copy of s with a NUL after it.
    st_name add(std::string_view s);
    // The same, with the dimensions stored just before the name's bytes
    // (8-byte aligned, so that they end where the name begins): a tensor's
    // shape costs no room in the table.
    st_name add(std::string_view s, std::span<const std::int64_t> dims);
    void clear();

  private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char *cur_ = nullptr;
    std::size_t left_ = 0, next_size_ = 0;
};
// Frees what malloc, calloc or realloc gave.
struct st_free_deleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
} // namespace st_internal

#pragma GCC visibility pop
