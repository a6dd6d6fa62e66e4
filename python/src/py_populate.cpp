#include "py_populate.h"

#include "py_gil.h"

#include "st_reader/st.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22 // Linux 5.14
#endif

namespace py = pybind11;

namespace {

struct py_span {
    std::uintptr_t at;
    std::size_t len;
};

} // namespace

// Makes every page of each buffer resident and mapped in, as reading one
// byte of each page would, but in the kernel, several pages a call and
// threads side by side: a backend="mmap" load hands back tensors whose
// first touch costs no fault. Only advice: a system without
// MADV_POPULATE_READ (before Linux 5.14) or a page the file no longer
// holds (a file truncated since it was mapped) leaves the rest to the
// first touch, which behaves as it would have without this call (the
// truncated file's SIGBUS, docs/python.md).
void py_populate(const py::list &buffers, int threads) {
    if (threads < 0)
        throw st_error("st_reader: threads must be 0 or more, not " + std::to_string(threads));
    // The buffers stay exported (and so mapped: an mmap refuses to close
    // while exported) until this call returns.
    std::vector<py::buffer_info> held;
    std::vector<py_span> work;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    for (const py::handle b : buffers) {
        held.push_back(py::reinterpret_borrow<py::buffer>(b).request());
        const py::buffer_info &info = held.back();
        const auto lo = reinterpret_cast<std::uintptr_t>(info.ptr);
        const auto len = static_cast<std::size_t>(info.size * info.itemsize);
        if (len == 0) continue;
        // madvise takes a page-aligned start; the page holding the first
        // byte belongs to the same mapping.
        const std::uintptr_t start = lo & ~(page - 1);
        const std::size_t span = len + (lo - start);
        for (std::size_t off = 0; off < span; off += PY_POPULATE_STEP)
            work.push_back({start + off, std::min(PY_POPULATE_STEP, span - off)});
    }
    if (work.empty()) return;
    const int asked = threads == 0 ? PY_POPULATE_THREADS : std::min(threads, PY_POPULATE_MAX_THREADS);
    const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(asked), work.size()));
    const py_nogil nogil;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> unsupported{false};
    const auto run = [&] {
        for (std::size_t i; !unsupported.load(std::memory_order_relaxed) &&
                            (i = next.fetch_add(1, std::memory_order_relaxed)) < work.size();) {
            if (madvise(reinterpret_cast<void *>(work[i].at), work[i].len, MADV_POPULATE_READ) != 0 &&
                errno == EINVAL)
                unsupported.store(true, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> pool;
    try {
        for (int t = 1; t < n; t++) pool.emplace_back(run);
    } catch (const std::system_error &) {
        // Fewer threads than asked: the ones started and this one do it all.
    }
    run();
    for (std::thread &t : pool) t.join();
}
