// The arena behind one parse: blocks from malloc, handed out by bumping a
// pointer, all released together. After reset() the same blocks serve the
// next parse, so a caller parsing many texts touches fresh memory only once.
#include "json/j_internal.h"
#include "json/json.h"
#include "st/st_fatal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace st_internal {

struct j_arena::block {
    block *next;
    std::size_t size; // bytes of data after the header
};

namespace {

constexpr std::size_t J_ALIGN = alignof(j_val);
static_assert(J_ALIGN == 8, "alloc's inline path rounds to 8");
// A block's header, rounded so that the data after it stays aligned.
constexpr std::size_t J_BLOCK_HDR = (sizeof(j_arena::block) + J_ALIGN - 1) / J_ALIGN * J_ALIGN;
// A huge page, where the system gives them on request.
constexpr std::size_t J_HUGE = 2 * 1024 * 1024;
// Blocks start small so that tiny texts stay tiny, and double up to a size
// where one more malloc costs nothing next to filling the block. A block
// of J_HUGE or more (header included) is cut down to whole huge pages:
// a large tree's first touch of fresh memory then takes one fault per 2 MiB
// instead of one per 4 KiB, which is most of what parsing a large header
// into a fresh arena costs.
constexpr std::size_t J_BLOCK_MIN = 16 * 1024;
constexpr std::size_t J_BLOCK_MAX = 2 * J_HUGE - J_BLOCK_HDR;

void free_list(j_arena::block *b) {
    while (b != nullptr) {
        j_arena::block *next = b->next;
        std::free(b);
        b = next;
    }
}

// Blocks that arenas of this thread released, kept for the next arena: a
// program that parses header after header, each into an arena of its own,
// then touches fresh memory only once, as it would with one arena kept
// across parses. At most J_CACHE_MAX bytes are kept (a few headers' worth
// of blocks; larger trees are parsed into huge pages). A kept block goes
// only to a request for a block of exactly its size, so that an arena gets
// the blocks, and its budget the counts, that fresh ones would give.
constexpr std::size_t J_CACHE_MAX = 8 * 1024 * 1024;

struct j_block_cache {
    j_arena::block *head = nullptr;
    std::size_t bytes = 0;
    ~j_block_cache() { free_list(head); }
};
thread_local j_block_cache j_cache;

// A kept block of exactly `size` data bytes, taken out of the cache, or null.
j_arena::block *j_cache_take(std::size_t size) {
    for (j_arena::block **at = &j_cache.head; *at != nullptr; at = &(*at)->next) {
        if ((*at)->size == size) {
            j_arena::block *b = *at;
            *at = b->next;
            j_cache.bytes -= J_BLOCK_HDR + size;
            return b;
        }
    }
    return nullptr;
}

} // namespace

namespace {
// Whether this thread's caller asked for std::bad_alloc (j_oom_throws).
thread_local bool j_oom_throw = false;
} // namespace

j_oom_throws::j_oom_throws() : outer_(j_oom_throw) { j_oom_throw = true; }
j_oom_throws::~j_oom_throws() { j_oom_throw = outer_; }

void j_out_of_memory(std::size_t n) {
    // A library whose failures throw, or a caller that reports it itself:
    // the caller turns this into its own error.
    if (st_fatal_throws() || j_oom_throw) throw std::bad_alloc();
    std::fprintf(stderr, "out of memory parsing JSON (%zu more bytes)\n", n);
    std::exit(1);
}

void j_arena_trim() {
    free_list(j_cache.head);
    j_cache.head = nullptr;
    j_cache.bytes = 0;
}

j_arena::~j_arena() {
    std::free(stack_);
    free_list(big_);
    while (first_ != nullptr) {
        block *next = first_->next;
        const std::size_t total = J_BLOCK_HDR + first_->size;
        // j_cache.bytes <= J_CACHE_MAX, so the difference cannot wrap.
        if (total <= J_CACHE_MAX - j_cache.bytes) {
            first_->next = j_cache.head;
            j_cache.head = first_;
            j_cache.bytes += total;
        } else {
            std::free(first_);
        }
        first_ = next;
    }
}

char *j_arena::data(block *b) {
    return reinterpret_cast<char *>(b) + J_BLOCK_HDR;
}

j_arena::block *j_arena::new_block(std::size_t size, bool chain) {
    // size <= SIZE_MAX / 2 (checked by alloc), so the sum cannot wrap.
    const std::size_t total = J_BLOCK_HDR + size;
    block *b = chain ? j_cache_take(size) : nullptr;
    if (b == nullptr && total % J_HUGE == 0) {
        b = static_cast<block *>(std::aligned_alloc(J_HUGE, total));
        if (b != nullptr) madvise(b, total, MADV_HUGEPAGE); // a hint: refused, pages stay small
    } else if (b == nullptr) {
        b = static_cast<block *>(std::malloc(total));
    }
    if (b == nullptr) j_out_of_memory(total);
    b->next = nullptr;
    b->size = size;
    reserved_ += J_BLOCK_HDR + size;
    return b;
}

void j_arena::charge(std::size_t bytes) {
    // taken_ > budget_ is tested first, so budget_ - taken_ cannot wrap (a
    // budget lowered during a parse refuses the next request).
    if (budget_ != 0 && (taken_ > budget_ || bytes > budget_ - taken_))
        throw j_over_budget{budget_};
    taken_ += bytes;
}

void *j_arena::alloc_slow(std::size_t n) {
    // Round up to the alignment; n <= SIZE_MAX / 2 keeps the sum safe, and
    // no caller asks for more than a few gigabytes.
    if (n > SIZE_MAX / 2) j_out_of_memory(n);
    n = (n + J_ALIGN - 1) / J_ALIGN * J_ALIGN;
    if (n > left_) {
        std::size_t size = reserved_ < J_BLOCK_MIN ? J_BLOCK_MIN : reserved_;
        if (size > J_BLOCK_MAX) size = J_BLOCK_MAX;
        if (n > size / 4) {
            // A large request gets a block of its own, so that the current
            // block's free space stays in use; such blocks go at reset.
            charge(J_BLOCK_HDR + n);
            block *b = new_block(n, false);
            b->next = big_;
            big_ = b;
            return data(b);
        }
        // Blocks kept from an earlier parse come first, each counted as
        // this parse moves into it.
        block *next = cur_block_ != nullptr ? cur_block_->next : first_;
        while (next != nullptr && n > left_) {
            charge(J_BLOCK_HDR + next->size);
            cur_block_ = next;
            cur_ = data(next);
            left_ = next->size;
            next = next->next;
        }
        if (n > left_) {
            // n <= size / 4 here, so the cut block still holds it.
            if (J_BLOCK_HDR + size >= J_HUGE) size = (J_BLOCK_HDR + size) / J_HUGE * J_HUGE - J_BLOCK_HDR;
            charge(J_BLOCK_HDR + size);
            block *b = new_block(size, true);
            if (cur_block_ == nullptr)
                first_ = b;
            else
                cur_block_->next = b;
            cur_block_ = b;
            cur_ = data(b);
            left_ = size;
        }
    }
    void *p = cur_;
    cur_ += n;
    left_ -= n;
    return p;
}

bool j_arena::take_as_one(std::size_t total, std::size_t first) {
    // Exact in two cases. The whole sequence fits the current block: every
    // request is a bump, as is one of their total. Or its first request
    // already leaves the current block, and total is at most J_BLOCK_MIN / 4:
    // then no request of it is a large one (those are over a quarter of a
    // block size, and block sizes are at least J_BLOCK_MIN), and the block
    // the first request moves into (a kept one, all at least J_BLOCK_MIN,
    // or a new one of the size the arena gives next) holds all of it, so the
    // same blocks are passed, charged and made, and the same bytes of the
    // last one used.
    const std::size_t first_up = (first + J_ALIGN - 1) / J_ALIGN * J_ALIGN;
    if (total % J_ALIGN != 0 || (total > left_ && (first_up <= left_ || total > J_BLOCK_MIN / 4)))
        return false;
    alloc(total);
    return true;
}

void j_arena::reset() {
    // Large requests' blocks go, and so does their share of reserved_: the
    // next blocks are sized by the kept ones alone, as a fresh arena's
    // would be. Counted on, a whole-decoded string of 100 MB would make the
    // next header's first new block the largest size, and refuse a small
    // header for a budget its own tree is far within.
    for (block *b = big_; b != nullptr; b = b->next) reserved_ -= J_BLOCK_HDR + b->size;
    free_list(big_);
    big_ = nullptr;
    // The kept blocks are taken again from the first one by alloc_slow.
    cur_block_ = nullptr;
    cur_ = nullptr;
    left_ = 0;
    top_ = 0;
    room_ = 0;
    taken_ = 0;
}

void j_arena::rewind(const position &m) {
    while (big_ != m.big) {
        block *next = big_->next;
        reserved_ -= J_BLOCK_HDR + big_->size; // as at reset()
        std::free(big_);
        big_ = next;
    }
    // The blocks after m.cur_block are taken again, and counted again, as
    // the parse moves into them; a mark made before any block (null) goes
    // back to taking them from the first.
    cur_block_ = m.cur_block;
    cur_ = m.cur;
    left_ = m.left;
    taken_ = m.taken + (room_ - m.room) * sizeof(void *);
}

void j_arena::grow_scratch() {
    // Room doubles from 256 entries; the heap stack grows only past the
    // largest room an earlier parse had, so cap_ is always some room_.
    const std::size_t room = room_ == 0 ? 256 : room_ * 2;
    if (room > SIZE_MAX / sizeof(void *)) j_out_of_memory(SIZE_MAX);
    charge((room - room_) * sizeof(void *));
    if (room > cap_) {
        void *grown = std::realloc(stack_, room * sizeof(void *));
        if (grown == nullptr) j_out_of_memory(room * sizeof(void *));
        stack_ = static_cast<void **>(grown);
        cap_ = room;
    }
    room_ = room;
}

void **j_arena::scratch_take(std::size_t mark, std::size_t first, std::size_t stride) {
    const std::size_t n = (top_ - mark) / stride;
    auto **out = static_cast<void **>(alloc(n * sizeof(void *)));
    if (stride == 1 && n <= 8) {
        // Most containers are small: a call to memcpy would cost more.
        for (std::size_t i = 0; i < n; i++) out[i] = stack_[mark + i];
    } else if (stride == 1) {
        std::memcpy(out, stack_ + mark, n * sizeof(void *));
    } else {
        void *const *from = stack_ + mark + first;
        for (std::size_t i = 0; i < n; i++) out[i] = from[i * stride];
    }
    return out;
}

} // namespace st_internal
