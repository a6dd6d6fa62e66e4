// The C++ loader on a model directory someone else wrote, as
// bench/bench_load_py.py measures load_file on it: open, a fresh buffer per
// tensor, st_load with one thread per core; best of REPS, warm or cold (the
// shards' pages dropped with posix_fadvise before each repetition). Prints
// GB/s (10^9 bytes per second) and nothing else. Buffers are asked for in
// huge pages, as numpy does for large arrays, so that both pay the same page
// faults.
//
//   st_bench_load_dir DIR REPS warm|cold buffered|direct
#include "st_reader/st_load.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: st_bench_load_dir DIR REPS warm|cold buffered|direct\n");
        return 1;
    }
    const int reps = std::atoi(argv[2]);
    const bool cold = std::strcmp(argv[3], "cold") == 0;
    st_load_opts opts;
    opts.direct = std::strcmp(argv[4], "direct") == 0;
    double best = 0;
    std::int64_t total = 0;
    for (int r = 0; r < reps; r++) {
        if (cold) {
            st_model probe;
            st_open_dir(probe, argv[1]);
            for (int s = 0; s < probe.n_shards; s++)
                posix_fadvise(probe.fds[s], 0, 0, POSIX_FADV_DONTNEED);
        }
        const auto t0 = std::chrono::steady_clock::now();
        st_model model;
        st_open_dir(model, argv[1]);
        std::vector<std::unique_ptr<void, st_internal::st_free_deleter>> bufs;
        std::vector<st_load_item> items;
        total = 0;
        for (int i = 0; i < model.n_tensors; i++) {
            const st_tensor &t = model.tensors[i];
            const std::size_t huge = 2 << 20;
            const std::size_t size = (static_cast<std::size_t>(t.nbytes) + huge - 1) / huge * huge;
            bufs.emplace_back(std::aligned_alloc(huge, size == 0 ? huge : size));
            if (!bufs.back()) return 1;
            if (t.nbytes >= static_cast<std::int64_t>(huge)) madvise(bufs.back().get(), size, MADV_HUGEPAGE);
            items.push_back({t.name.c_str(), bufs.back().get()});
            total += t.nbytes;
        }
        st_load(model, items, opts);
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (r == 0 || dt < best) best = dt;
    }
    std::printf("%.3f\n", static_cast<double>(total) / best / 1e9);
    return 0;
}
