// Opening whole models with st_open_dir, beside the cost of reading the same
// header bytes in one pread each and parsing them with simdjson.
#include "bench_data.h"
#include "st_reader/st.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#ifdef ST_BENCH_SIMDJSON
#include <simdjson.h>
#endif

namespace {

// A model of `shards` files of `per_shard` tensors each (2 data bytes each).
const std::string &model(int which) {
    static std::string dirs[2];
    std::string &d = dirs[which];
    if (d.empty()) {
        const int shards = which == 0 ? (g_quick ? 8 : 512) : 1;
        const int per = which == 0 ? (g_quick ? 60 : 600) : (g_quick ? 2000 : 100000);
        d = bench_model(which == 0 ? "shards" : "big", shards, per);
    }
    return d;
}

void BM_open_dir(benchmark::State &state) {
    const std::string &dir = model(static_cast<int>(state.range(0)));
    std::int64_t bytes = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        bytes += static_cast<std::int64_t>(e.file_size());
    for (auto _ : state) {
        st_model m;
        st_open_dir(m, dir.c_str());
        benchmark::DoNotOptimize(m.n_tensors);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.SetLabel(state.range(0) == 0 ? "512_shards_x_600" : "1_shard_x_100k");
}
BENCHMARK(BM_open_dir)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

#ifdef ST_BENCH_SIMDJSON
void BM_read_headers_simdjson(benchmark::State &state) {
    const std::string &dir = model(static_cast<int>(state.range(0)));
    std::vector<std::string> files;
    std::int64_t bytes = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        files.push_back(e.path().string());
        bytes += static_cast<std::int64_t>(e.file_size());
    }
    simdjson::dom::parser parser;
    for (auto _ : state) {
        for (const std::string &f : files) {
            const int fd = open(f.c_str(), O_RDONLY);
            unsigned char len[8];
            if (pread(fd, len, 8, 0) != 8) state.SkipWithError("short file");
            std::uint64_t hlen = 0;
            for (int i = 7; i >= 0; i--) hlen = hlen << 8 | len[i];
            simdjson::padded_string text(hlen);
            if (pread(fd, text.data(), hlen, 8) != static_cast<ssize_t>(hlen))
                state.SkipWithError("short file");
            simdjson::dom::element doc;
            if (parser.parse(text).get(doc)) state.SkipWithError("simdjson failed");
            benchmark::DoNotOptimize(doc);
            close(fd);
        }
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.SetLabel(state.range(0) == 0 ? "512_shards_x_600" : "1_shard_x_100k");
}
BENCHMARK(BM_read_headers_simdjson)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
#endif

} // namespace
