// Memory that the arrays of many small tensors share: load_file carves one
// chunk into the arrays of consecutive small tensors, so that a model of
// tens of thousands of them costs a few page faults (the chunk is asked for
// in huge pages) instead of fresh pages for every array. A chunk is given
// back when the last array carved from it is dropped: to a pool of at most
// PY_POOL_KEEP chunks whose pages the system may reclaim at any time
// (MADV_FREE), for the next load to reuse, and past that to the system.
#pragma once

#include <cstddef>

// Tensors of at most this many bytes share chunks; larger ones get an array
// of their own, whose memory goes when it goes. The bound keeps what one
// kept tensor can hold alive to a chunk, while a model's norms and biases
// (a few KiB to a few tens of KiB each) still share.
inline constexpr std::size_t PY_POOL_TENSOR_MAX = 64 * 1024;
// Bytes of one chunk: one huge page, the most memory a single small tensor
// that is kept can hold alive.
inline constexpr std::size_t PY_POOL_CHUNK = 2 * 1024 * 1024;
// Chunks kept for reuse once their arrays are gone: 128 MiB, the small
// tensors of a large mixture-of-experts model, and a bound on the address
// space a process holds after dropping every array.
inline constexpr std::size_t PY_POOL_KEEP = 64;
// Where each array starts in a chunk: a multiple of a cache line, which is
// more than any dtype's alignment.
inline constexpr std::size_t PY_POOL_ALIGN = 64;
static_assert(PY_POOL_TENSOR_MAX <= PY_POOL_CHUNK);

// One chunk of PY_POOL_CHUNK bytes (from the pool, else newly mapped), or
// null when the system has no memory for it. Its contents are undefined.
void *py_chunk_new();
// Gives back a chunk from py_chunk_new (a capsule's destructor).
void py_chunk_free(void *chunk);
