// Value statistics against a plain read of the same bytes: st_stats_ranges
// (what st_inspect --stats runs) and st_load_scan_ranges (what --verify
// runs) over one generated shard per dtype, in the page cache, with 1 and 8
// threads. Ends with the ratio of their times, which the statistics are
// built to keep at 1.25 or less with 8 threads: taking the figures must not
// make the scan slower than reading.
//
//   st_bench_stats [--st_quick] [--st_size=GB] [benchmark flags]
//
// Each with its default piece, as st_inspect runs them (ST_LOAD_PIECE for
// the read, ST_STATS_PIECE for the statistics).
//
// --st_size is each shard's data size in GB (default 1), written under the
// temporary directory (TMPDIR). --st_quick: 16 MiB shards, for the CTest
// smoke run.
#include "bench_data.h"
#include "st_reader/st_stats.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

double g_size_gb = 1;

struct dtype_file {
    std::string dtype;
    int size;
    int fd = -1;
    std::int64_t data_start = 0, nbytes = 0;
};

// Weights of a trained model's shape: small values around zero, a few
// zeros, every bit pattern of the dtype's width drawn from them.
std::uint32_t next(std::uint64_t &s) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(s >> 33);
}

void fill(const std::string &dtype, unsigned char *p, std::int64_t n, std::uint64_t &s) {
    for (std::int64_t i = 0; i < n; i++) {
        // A float in about (-0.06, 0.06).
        const float v = (static_cast<float>(next(s) % 65536) - 32768.0f) / 524288.0f;
        std::uint32_t w;
        std::memcpy(&w, &v, 4);
        if (dtype == "F32") {
            std::memcpy(p + 4 * i, &w, 4);
        } else if (dtype == "BF16") {
            const std::uint16_t h = static_cast<std::uint16_t>(w >> 16);
            std::memcpy(p + 2 * i, &h, 2);
        } else if (dtype == "F16") {
            // Magnitudes of 2^-5 .. 2^-14 as binary16 normals: exponent
            // field 1..10, mantissa from the draw.
            const std::uint16_t h = static_cast<std::uint16_t>(
                ((next(s) & 1) << 15) | ((1 + next(s) % 10) << 10) | (w & 1023));
            std::memcpy(p + 2 * i, &h, 2);
        } else { // F8_E4M3: any pattern but NaN
            std::uint8_t b = static_cast<std::uint8_t>(next(s));
            if ((b & 0x7f) == 0x7f) b ^= 1;
            p[i] = b;
        }
    }
}

struct stats_bench {
    std::vector<dtype_file> files;
    stats_bench() {
        const std::string dir = bench_dir("stats");
        const std::int64_t data =
            g_quick ? 16 << 20 : static_cast<std::int64_t>(g_size_gb * 1e9) / 4096 * 4096;
        std::uint64_t seed = 1;
        for (const auto &[dtype, size] : std::vector<std::pair<std::string, int>>{
                 {"BF16", 2}, {"F16", 2}, {"F32", 4}, {"F8_E4M3", 1}}) {
            dtype_file f{dtype, size};
            const std::string header = "{\"w\":{\"dtype\":\"" + dtype + "\",\"shape\":[" +
                                       std::to_string(data / size) + "],\"data_offsets\":[0," +
                                       std::to_string(data) + "]}}";
            const std::string path = dir + "/" + dtype + ".safetensors";
            const int w = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            std::string head;
            for (int i = 0; i < 8; i++)
                head.push_back(
                    static_cast<char>(static_cast<std::uint64_t>(header.size()) >> (8 * i)));
            head += header;
            bool ok =
                w >= 0 && write(w, head.data(), head.size()) == static_cast<ssize_t>(head.size());
            std::vector<unsigned char> buf(8 << 20);
            for (std::int64_t x = 0; ok && x < data;) {
                const std::int64_t n =
                    std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), data - x);
                fill(dtype, buf.data(), n / size, seed);
                ok = write(w, buf.data(), static_cast<std::size_t>(n)) == n;
                x += n;
            }
            if (!ok || close(w) != 0) throw std::runtime_error("cannot write " + path);
            f.fd = open(path.c_str(), O_RDONLY);
            f.data_start = 8 + static_cast<std::int64_t>(header.size());
            f.nbytes = data;
            files.push_back(f);
        }
    }
};

stats_bench &bench() {
    static stats_bench b;
    return b;
}

std::map<std::string, double> g_seconds; // per run, by benchmark name

void run(benchmark::State &state, const dtype_file &f, bool stats) {
    const st_stats_range r{{f.fd, -1, f.data_start, f.nbytes}, f.dtype, f.nbytes / f.size};
    st_load_opts o;
    o.threads = static_cast<int>(state.range(0));
    st_stats out;
    st_load_scan_ranges({&r.range, 1}, o); // in the page cache before the clock starts
    for (auto _ : state) {
        if (stats) {
            st_stats_ranges({&r, 1}, {&out, 1}, o);
            benchmark::DoNotOptimize(out);
        } else {
            st_load_scan_ranges({&r.range, 1}, o);
        }
    }
    state.SetBytesProcessed(state.iterations() * f.nbytes);
    if (stats && out.values != f.nbytes / f.size) state.SkipWithError("figures of the wrong count");
}

class recorder : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.iterations > 0)
                g_seconds[r.benchmark_name()] =
                    r.real_accumulated_time / static_cast<double>(r.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    std::vector<char *> args = bench_own_args(argc, argv, &g_size_gb);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    for (const dtype_file &f : bench().files)
        for (bool stats : {false, true})
            benchmark::RegisterBenchmark(((stats ? "stats/" : "verify/") + f.dtype).c_str(),
                                         [&f, stats](benchmark::State &s) { run(s, f, stats); })
                ->Arg(1)
                ->Arg(8)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
    recorder rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("\n%.2f GB per dtype, in the page cache; time of the statistics over the time "
                "of the plain read (goal with 8 threads: <= 1.25):\n",
                static_cast<double>(bench().files[0].nbytes) / 1e9);
    for (const dtype_file &f : bench().files)
        for (int t : {1, 8}) {
            const std::string suffix = f.dtype + "/" + std::to_string(t) + "/real_time";
            const auto s = g_seconds.find("stats/" + suffix),
                       v = g_seconds.find("verify/" + suffix);
            if (s == g_seconds.end() || v == g_seconds.end()) continue;
            const double ratio = s->second / v->second;
            std::printf("  %-8s %d thread%s  %6.2f  (%.2f vs %.2f GB/s)%s\n", f.dtype.c_str(), t,
                        t == 1 ? " " : "s", ratio, static_cast<double>(f.nbytes) / s->second / 1e9,
                        static_cast<double>(f.nbytes) / v->second / 1e9,
                        t == 8 ? (ratio <= 1.25 ? "  met" : "  NOT met") : "");
        }
    benchmark::Shutdown();
    return 0;
}
