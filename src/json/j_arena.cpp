// The arena behind one parse: blocks from calloc, handed out by bumping a
// pointer, all released together.
#include "json/json.h"

#include <cstdio>
#include <cstdlib>

struct j_arena::block {
    block *prev;
};

namespace {

// Blocks start small so that tiny headers stay tiny, and double up to a
// size where one more calloc costs nothing next to filling the block.
constexpr std::size_t J_BLOCK_MIN = 16 * 1024;
constexpr std::size_t J_BLOCK_MAX = 4 * 1024 * 1024;
constexpr std::size_t J_ALIGN = alignof(j_val);
static_assert(alignof(j_val) >= alignof(char *) && alignof(j_val) >= alignof(double));
// The header of a block keeps its data aligned.
constexpr std::size_t J_BLOCK_HDR = (sizeof(void *) + J_ALIGN - 1) / J_ALIGN * J_ALIGN;

[[noreturn]] void j_out_of_memory(std::size_t n) {
    std::fprintf(stderr, "out of memory parsing JSON (%zu more bytes)\n", n);
    std::exit(1);
}

} // namespace

j_arena::~j_arena() {
    while (head_ != nullptr) {
        block *prev = head_->prev;
        std::free(head_);
        head_ = prev;
    }
}

void *j_arena::alloc(std::size_t n) {
    // Round up to the alignment; n < SIZE_MAX / 2 makes the sum safe, and no
    // caller asks for more than a few gigabytes.
    if (n > SIZE_MAX / 2) j_out_of_memory(n);
    n = (n + J_ALIGN - 1) / J_ALIGN * J_ALIGN;
    if (n <= left_) {
        void *p = cur_;
        cur_ += n;
        left_ -= n;
        return p;
    }
    std::size_t size = reserved_ < J_BLOCK_MIN ? J_BLOCK_MIN : reserved_;
    if (size > J_BLOCK_MAX) size = J_BLOCK_MAX;
    // A request larger than a quarter block gets a block of its own, linked
    // behind the current one so that the current one's free space stays usable.
    const bool own = n > size / 4;
    if (own) size = n;
    auto *b = static_cast<block *>(std::calloc(1, J_BLOCK_HDR + size));
    if (b == nullptr) j_out_of_memory(J_BLOCK_HDR + size);
    reserved_ += J_BLOCK_HDR + size;
    char *data = reinterpret_cast<char *>(b) + J_BLOCK_HDR;
    if (own && head_ != nullptr) {
        b->prev = head_->prev;
        head_->prev = b;
        return data;
    }
    b->prev = head_;
    head_ = b;
    cur_ = data + n;
    left_ = size - n;
    return data;
}
