// st_reader._native.populate: the pages of mapped files made resident and
// mapped in before a backend="mmap" load returns, by a few threads at once.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

// Bytes one madvise call covers: the unit of work the threads share out.
inline constexpr std::size_t PY_POPULATE_STEP = std::size_t{16} << 20;
// Threads when the caller asks for 0: on a 15-core machine 4 threads
// populated a warm 3 GiB model faster than 15 did (29 against 24 GB/s,
// docs/python.md).
inline constexpr int PY_POPULATE_THREADS = 4;
// The most threads one call starts, whatever the caller asks for.
inline constexpr int PY_POPULATE_MAX_THREADS = 64;

// Makes every page of each buffer (mappings of files) resident and mapped
// in, with threads threads (0: PY_POPULATE_THREADS); st_error for a
// negative count.
void py_populate(const pybind11::list &buffers, int threads);
