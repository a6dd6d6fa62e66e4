// Value statistics against a plain read of the same bytes: st_stats_ranges
// (what st_inspect --stats runs) and st_load_scan_ranges (what --verify
// runs) over one generated shard per dtype and kind of values, in the page
// cache, with 1 and 8 threads. Ends with the ratio of their times, whose
// goal with 8 threads is 1.25 or less on weights and 1.5 or less on random
// bits and on NaN only: taking the figures should not make the scan much
// slower than reading.
//
//   st_bench_stats [--st_quick] [--st_size=GB] [benchmark flags]
//
// Kinds of values: "weights" (small values around zero and one in 1024
// a thousand times larger, as a trained model's), "random" (every bit
// drawn: NaN and infinities in most blocks, values far from zero) and
// "nan" (a diverged model: every element NaN). Each with its default piece,
// as st_inspect runs them (ST_LOAD_PIECE for the read, ST_STATS_PIECE for
// the statistics).
//
// --st_size is each shard's data size in GB (default 1), written under the
// temporary directory (TMPDIR) one at a time: a shard is removed when the
// next one is written. --st_quick: 16 MiB shards, for the CTest smoke run.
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
    std::string dtype, kind;
    int size = 0;
    int fd = -1;
    std::string path;
    std::int64_t data_start = 0, nbytes = 0;
};

std::uint32_t next(std::uint64_t &s) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(s >> 33);
}

void put(const std::string &dtype, unsigned char *p, std::int64_t i, std::uint32_t bits) {
    const int size = dtype == "F32" ? 4 : dtype.rfind("F8_", 0) == 0 ? 1 : 2;
    std::memcpy(p + size * i, &bits, static_cast<std::size_t>(size)); // low bytes first
}

// Weights of a trained model's shape: small values around zero, a few
// zeros, one in 1024 a thousand times larger; every bit pattern of the
// dtype's width drawn from them.
void fill_weights(const std::string &dtype, unsigned char *p, std::int64_t n, std::uint64_t &s) {
    for (std::int64_t i = 0; i < n; i++) {
        // A float in about (-0.06, 0.06), or (-60, 60).
        float v = (static_cast<float>(next(s) % 65536) - 32768.0f) / 524288.0f;
        const bool large = next(s) % 1024 == 0;
        if (large) v *= 1000;
        std::uint32_t w;
        std::memcpy(&w, &v, 4);
        if (dtype == "F32") {
            put(dtype, p, i, w);
        } else if (dtype == "BF16") {
            put(dtype, p, i, w >> 16);
        } else if (dtype == "F16") {
            // Magnitudes of 2^-5 .. 2^-14 as binary16 normals (exponent
            // field 1..10), or 2^5 .. 2^-4 (field 11..20) for the large
            // ones; mantissa from the draw.
            const std::uint32_t e = (large ? 11 : 1) + next(s) % 10;
            put(dtype, p, i, ((next(s) & 1) << 15) | (e << 10) | (w & 1023));
        } else if (dtype == "F8_E4M3") { // any pattern but NaN
            std::uint32_t b = next(s) & 0xff;
            if ((b & 0x7f) == 0x7f) b ^= 1;
            put(dtype, p, i, b);
        } else { // F8_E5M2: any pattern but the all-ones exponent's
            std::uint32_t b = next(s) & 0xff;
            if ((b & 0x7c) == 0x7c) b ^= 0x40;
            put(dtype, p, i, b);
        }
    }
}

void fill(const std::string &kind, const std::string &dtype, unsigned char *p, std::int64_t n,
          std::uint64_t &s) {
    if (kind == "weights") return fill_weights(dtype, p, n, s);
    const std::uint32_t nan = dtype == "F32"    ? 0x7fc00000
                              : dtype == "BF16" ? 0x7fc0
                              : dtype == "F16"  ? 0x7e00
                              : dtype == "F8_E5M2" ? 0x7e
                                                   : 0x7f;
    for (std::int64_t i = 0; i < n; i++) put(dtype, p, i, kind == "nan" ? nan : next(s));
}

const std::vector<std::pair<std::string, int>> g_dtypes = {
    {"BF16", 2}, {"F16", 2}, {"F32", 4}, {"F8_E4M3", 1}, {"F8_E5M2", 1}};
const std::vector<std::string> g_kinds = {"weights", "random", "nan"};

// The one shard on disk: written when a benchmark asks for a kind and
// dtype that it is not, after the one before is removed.
dtype_file g_file;

const dtype_file &shard(const std::string &kind, const std::string &dtype, int size) {
    if (g_file.kind == kind && g_file.dtype == dtype) return g_file;
    if (g_file.fd >= 0) {
        close(g_file.fd);
        unlink(g_file.path.c_str());
    }
    static const std::string dir = bench_dir("stats");
    const std::int64_t data =
        g_quick ? 16 << 20 : static_cast<std::int64_t>(g_size_gb * 1e9) / 4096 * 4096;
    std::uint64_t seed = 1;
    dtype_file f;
    f.dtype = dtype;
    f.kind = kind;
    f.size = size;
    const std::string header = "{\"w\":{\"dtype\":\"" + dtype + "\",\"shape\":[" +
                               std::to_string(data / size) + "],\"data_offsets\":[0," +
                               std::to_string(data) + "]}}";
    f.path = dir + "/" + kind + "_" + dtype + ".safetensors";
    const int w = open(f.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string head;
    for (int i = 0; i < 8; i++)
        head.push_back(static_cast<char>(static_cast<std::uint64_t>(header.size()) >> (8 * i)));
    head += header;
    bool ok = w >= 0 && write(w, head.data(), head.size()) == static_cast<ssize_t>(head.size());
    std::vector<unsigned char> buf(8 << 20);
    for (std::int64_t x = 0; ok && x < data;) {
        const std::int64_t n =
            std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), data - x);
        fill(kind, dtype, buf.data(), n / size, seed);
        ok = write(w, buf.data(), static_cast<std::size_t>(n)) == n;
        x += n;
    }
    if (!ok || close(w) != 0) throw std::runtime_error("cannot write " + f.path);
    f.fd = open(f.path.c_str(), O_RDONLY);
    f.data_start = 8 + static_cast<std::int64_t>(header.size());
    f.nbytes = data;
    g_file = f;
    return g_file;
}

std::map<std::string, double> g_seconds; // per run, by benchmark name

void run(benchmark::State &state, const dtype_file &f, bool stats) {
    const std::int64_t numel = f.nbytes / f.size;
    const st_stats_range r{{f.fd, -1, f.data_start, f.nbytes}, f.dtype, numel};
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
    if (stats && (out.count != numel || out.values + out.nan + out.pos_inf + out.neg_inf != numel ||
                  (f.kind == "nan") != (out.nan == numel)))
        state.SkipWithError("figures of the wrong count");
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
    for (const std::string &kind : g_kinds)
        for (const auto &[dtype, size] : g_dtypes)
            for (bool stats : {false, true}) {
                const std::string name = (stats ? "stats/" : "verify/") + kind + "/" + dtype;
                benchmark::RegisterBenchmark(
                    name.c_str(),
                    [kind = kind, dtype = dtype, size = size, stats](benchmark::State &s) {
                        run(s, shard(kind, dtype, size), stats);
                    })
                    ->Arg(1)
                    ->Arg(8)
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
            }
    recorder rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    if (g_file.fd >= 0) {
        close(g_file.fd);
        unlink(g_file.path.c_str());
    }
    const double gb =
        g_quick ? (16 << 20) / 1e9 : static_cast<double>(static_cast<std::int64_t>(g_size_gb * 1e9) / 4096 * 4096) / 1e9;
    std::printf("\n%.2f GB per shard, in the page cache; time of the statistics over the time "
                "of the plain read (goal with 8 threads: <= 1.25 on weights, <= 1.5 on random "
                "bits and NaN):\n",
                gb);
    for (const std::string &kind : g_kinds)
        for (const auto &[dtype, size] : g_dtypes)
            for (int t : {1, 8}) {
                const std::string suffix = kind + "/" + dtype + "/" + std::to_string(t) + "/real_time";
                const auto s = g_seconds.find("stats/" + suffix),
                           v = g_seconds.find("verify/" + suffix);
                if (s == g_seconds.end() || v == g_seconds.end()) continue;
                const double ratio = s->second / v->second, goal = kind == "weights" ? 1.25 : 1.5;
                std::printf("  %-8s %-8s %d thread%s  %6.2f  (%.2f vs %.2f GB/s)%s\n", kind.c_str(),
                            dtype.c_str(), t, t == 1 ? " " : "s", ratio, gb / s->second,
                            gb / v->second, t == 8 ? (ratio <= goal ? "  met" : "  NOT met") : "");
            }
    benchmark::Shutdown();
    return 0;
}
