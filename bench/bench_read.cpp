// Reading one large tensor that is in the page cache: st_read_raw at the
// chunk this binary was built with, beside a plain pread loop of 1 MiB calls
// and a memcpy of the same size (the limit).
#include "bench_data.h"
#include "st_reader/st.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// Small chunks make syscalls the whole cost: a 64 MiB tensor is enough to
// measure them, where the production chunk gets the full 1 GiB.
std::size_t tensor_size() {
    if (g_quick) return std::size_t(1) << 20;
    return ST_PREAD_CHUNK < 4096 ? std::size_t(64) << 20 : std::size_t(1) << 30;
}

struct read_data {
    std::string dir;
    st_model model;
    std::size_t size = tensor_size();
    std::unique_ptr<char[]> dst{new char[size]};
    read_data() {
        dir = bench_dir("read");
        const std::string header = "{\"big\":{\"dtype\":\"U8\",\"shape\":[" + std::to_string(size) +
                                   "],\"data_offsets\":[0," + std::to_string(size) + "]}}";
        bench_write(dir + "/model.safetensors", bench_shard(header, size));
        st_open_dir(model, dir.c_str());
        std::memset(dst.get(), 1, size);      // touched: page faults are not what is measured
        st_read_raw(model, "big", dst.get()); // and the file is in the page cache
    }
};

read_data &data() {
    static read_data d;
    return d;
}

void BM_read_raw(benchmark::State &state) {
    read_data &d = data();
    for (auto _ : state) st_read_raw(d.model, "big", d.dst.get());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size));
    state.SetLabel("chunk " + std::to_string(ST_PREAD_CHUNK));
}
BENCHMARK(BM_read_raw)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifndef ST_BENCH_READ_ONLY
void BM_read_pread_1mib(benchmark::State &state) {
    read_data &d = data();
    const st_tensor *t = st_find(d.model, "big");
    for (auto _ : state) {
        for (std::size_t done = 0; done < d.size;) {
            const ssize_t got =
                pread(t->fd, d.dst.get() + done, std::min<std::size_t>(1 << 20, d.size - done),
                      t->offset + static_cast<off_t>(done));
            if (got <= 0) {
                state.SkipWithError("pread failed");
                break;
            }
            done += static_cast<std::size_t>(got);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size));
}
BENCHMARK(BM_read_pread_1mib)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_read_memcpy(benchmark::State &state) {
    read_data &d = data();
    static std::unique_ptr<char[]> src;
    if (!src) {
        src.reset(new char[d.size]);
        std::memset(src.get(), 2, d.size);
    }
    for (auto _ : state) {
        std::memcpy(d.dst.get(), src.get(), d.size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size));
}
BENCHMARK(BM_read_memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

} // namespace
