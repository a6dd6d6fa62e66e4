#include "py_pool.h"

#include <cstdint>
#include <sys/mman.h>

static_assert(PY_POOL_CHUNK % 4096 == 0);

void *py_chunk_new() {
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

void py_chunk_free(void *chunk) {
    if (chunk != nullptr) munmap(chunk, PY_POOL_CHUNK);
}
