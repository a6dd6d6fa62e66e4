#include "py_pool.h"

#include <cstdint>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <vector>

static_assert(PY_POOL_CHUNK % 4096 == 0);

namespace {

// Chunks whose arrays are all gone, kept for the next load: reusing their
// pages spares faulting in and zeroing fresh ones, most of what a model of
// small tensors costs. Each was handed to MADV_FREE, so the system takes
// its pages back whenever it wants memory; at most PY_POOL_KEEP are kept.
struct py_pool {
    std::mutex lock; // destructors run wherever Python drops an array
    std::vector<void *> free;
};

py_pool &py_the_pool() {
    // Never destroyed: a capsule freed during interpreter shutdown may still
    // return its chunk after static destructors would have run.
    static py_pool *pool = new py_pool;
    return *pool;
}

void *py_chunk_map() {
    // Mapped with one chunk to spare and trimmed to a chunk-aligned one, so
    // that the kernel can back it with a single huge page.
    const std::size_t span = 2 * PY_POOL_CHUNK;
    void *raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto at = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (at + PY_POOL_CHUNK - 1) & ~(std::uintptr_t{PY_POOL_CHUNK} - 1);
    if (aligned > at) munmap(raw, aligned - at);
    const std::uintptr_t end = at + span;
    if (end > aligned + PY_POOL_CHUNK)
        munmap(reinterpret_cast<void *>(aligned + PY_POOL_CHUNK), end - aligned - PY_POOL_CHUNK);
    void *chunk = reinterpret_cast<void *>(aligned);
    // Only advice: without huge pages the chunk is ordinary pages.
    (void)madvise(chunk, PY_POOL_CHUNK, MADV_HUGEPAGE);
    return chunk;
}

} // namespace

void *py_chunk_new() {
    py_pool &pool = py_the_pool();
    {
        const std::lock_guard<std::mutex> hold(pool.lock);
        if (!pool.free.empty()) {
            void *chunk = pool.free.back();
            pool.free.pop_back();
            return chunk;
        }
    }
    return py_chunk_map();
}

void py_chunk_free(void *chunk) {
    if (chunk == nullptr) return;
    py_pool &pool = py_the_pool();
    {
        const std::lock_guard<std::mutex> hold(pool.lock);
        if (pool.free.size() < PY_POOL_KEEP && madvise(chunk, PY_POOL_CHUNK, MADV_FREE) == 0) {
            try {
                pool.free.push_back(chunk);
                return;
            } catch (const std::bad_alloc &) {
                // No room to remember it: returned to the system below.
            }
        }
    }
    munmap(chunk, PY_POOL_CHUNK);
}
