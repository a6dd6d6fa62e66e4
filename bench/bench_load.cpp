// Loading a whole model, side by side in one run on one generated model of
// 8 shards: st_read_raw of every tensor, the bulk loader with 1, 2, 4 and 8
// threads and one per core (through the page cache and through O_DIRECT), a
// plain pread loop over the shard files with as many threads (both ways),
// and mmap + memcpy. Each into a buffer touched beforehand and into a fresh
// one, whose page faults are part of the load; warm (the model in the page cache) and cold (its pages
// dropped with posix_fadvise before every iteration, checked with mincore).
// O_DIRECT does not use the page cache, so it is measured cold only. Ends
// with the ratios the loader is built to reach and the loader's peak heap.
//
//   st_bench_load [--st_quick] [--st_size=GB] [benchmark flags]
//
// --st_size is the model's data size in GB (default 4). The model is written
// under the temporary directory (TMPDIR): O_DIRECT needs a file system that
// takes it, which tmpfs does not. --st_quick: a 64 MiB model, one iteration
// each, for the CTest smoke run.
#include "bench_data.h"
#include "heap_count.h"
#include "st_reader/st_load.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sched.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int n_shards = 8;
constexpr std::int64_t loop_request = 8 << 20; // the plain loops' request size

double g_size_gb = 4;

// Data byte at position x of shard k's data region: shows misplaced bytes.
unsigned char data_byte(int k, std::int64_t x) {
    return static_cast<unsigned char>((x * 131) ^ (x >> 13) ^ (k * 29));
}

struct shard_info {
    std::string path;
    std::int64_t size = 0, data_start = 0;
};

struct load_bench {
    st_model model;
    std::vector<shard_info> shards;
    std::int64_t total = 0;       // the tensors' bytes: st_load_all's layout
    std::int64_t image_bytes = 0; // the shard files back to back, each 4096-aligned
    std::vector<std::int64_t> image_at;

    load_bench() {
        const std::string dir = bench_dir("load");
        const std::int64_t per_shard =
            static_cast<std::int64_t>(g_quick ? (64 << 20) / n_shards : g_size_gb * 1e9 / n_shards);
        // A transformer's shapes: 4096 x 4096 and 11008 x 4096 BF16 weights
        // and 4096-element norms (a 64th of them in the quick run).
        const std::int64_t scale = g_quick ? 64 : 1;
        const std::int64_t sizes[] = {4096LL * 4096 * 2 / scale, 11008LL * 4096 * 2 / scale,
                                      4096 * 2, 4096LL * 4096 * 2 / scale, 4096 * 2};
        for (int k = 0; k < n_shards; k++) {
            std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
            std::int64_t off = 0;
            for (int j = 0; off < per_shard; j++) {
                const std::int64_t n = std::min(sizes[j % 5], per_shard - off);
                header += ",\"model.layers." + std::to_string(k) + "." + std::to_string(j) +
                          ".weight\":{\"dtype\":\"U8\",\"shape\":[" + std::to_string(n) +
                          "],\"data_offsets\":[" + std::to_string(off) + "," +
                          std::to_string(off + n) + "]}";
                off += n;
            }
            header += "}";
            shard_info s;
            s.path = dir + "/model-" + std::to_string(k) + ".safetensors";
            s.data_start = 8 + static_cast<std::int64_t>(header.size());
            s.size = s.data_start + off;
            write_shard(s, header, off, k);
            shards.push_back(s);
        }
        st_open_dir(model, dir.c_str());
        total = st_load_total(model);
        for (const shard_info &s : shards) {
            image_at.push_back(image_bytes);
            image_bytes += (s.size + 4095) / 4096 * 4096;
        }
    }

    static void write_shard(const shard_info &s, const std::string &header, std::int64_t data,
                            int k) {
        const int fd = open(s.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + s.path);
        std::string block;
        for (int i = 0; i < 8; i++)
            block.push_back(static_cast<char>(static_cast<std::uint64_t>(header.size()) >> (8 * i)));
        block += header;
        std::vector<unsigned char> buf(8 << 20);
        bool ok = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
        for (std::int64_t x = 0; ok && x < data;) {
            const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), data - x);
            for (std::int64_t i = 0; i < n; i++) buf[i] = data_byte(k, x + i);
            ok = write(fd, buf.data(), static_cast<std::size_t>(n)) == n;
            x += n;
        }
        // Written back, so that posix_fadvise can drop the pages.
        if (!ok || fdatasync(fd) != 0 || close(fd) != 0)
            throw std::runtime_error("cannot write " + s.path);
    }

    int shard_of(const st_tensor &t) const {
        for (int k = 0; k < model.n_shards; k++)
            if (model.fds[k] == t.fd) return k;
        return -1;
    }

    // Samples of every tensor in st_load_all's layout (or of the file
    // images, for the plain loops) against the generated bytes.
    bool check(const unsigned char *dst, bool images) const {
        std::int64_t pos = 0;
        for (int i = 0; i < model.n_tensors; i++) {
            const st_tensor &t = model.tensors[i];
            const int k = shard_of(t);
            const std::int64_t x0 = t.offset - shards[k].data_start;
            const std::int64_t at = images ? image_at[k] + t.offset : pos;
            for (std::int64_t x : {std::int64_t(0), t.nbytes / 2, t.nbytes - 1})
                if (x >= 0 && x < t.nbytes && dst[at + x] != data_byte(k, x0 + x)) return false;
            pos += t.nbytes;
        }
        return true;
    }

    // Share of the model's pages in the page cache.
    double cached() const {
        std::int64_t in = 0, all = 0;
        for (const shard_info &s : shards) {
            const int fd = open(s.path.c_str(), O_RDONLY);
            void *map = mmap(nullptr, static_cast<std::size_t>(s.size), PROT_READ, MAP_SHARED, fd, 0);
            close(fd);
            if (map == MAP_FAILED) return -1;
            std::vector<unsigned char> vec(static_cast<std::size_t>((s.size + 4095) / 4096));
            mincore(map, static_cast<std::size_t>(s.size), vec.data());
            munmap(map, static_cast<std::size_t>(s.size));
            for (unsigned char c : vec) in += c & 1;
            all += static_cast<std::int64_t>(vec.size());
        }
        return static_cast<double>(in) / static_cast<double>(all);
    }

    void drop() const {
        for (const shard_info &s : shards) {
            const int fd = open(s.path.c_str(), O_RDONLY);
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            close(fd);
        }
    }

    void warm() const {
        if (cached() > 0.999) return;
        std::vector<unsigned char> buf(8 << 20);
        for (const shard_info &s : shards) {
            const int fd = open(s.path.c_str(), O_RDONLY);
            while (read(fd, buf.data(), buf.size()) > 0) {
            }
            close(fd);
        }
    }
};

load_bench &bench() {
    static load_bench b;
    return b;
}

// An anonymous mapping: fresh pages until touched.
struct anon_buf {
    unsigned char *p = nullptr;
    std::size_t n = 0;
    explicit anon_buf(std::size_t size) : n(size) {
        void *m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::runtime_error("out of memory for the destination");
        p = static_cast<unsigned char *>(m);
    }
    ~anon_buf() { munmap(p, n); }
    anon_buf(const anon_buf &) = delete;
    anon_buf &operator=(const anon_buf &) = delete;
};

unsigned char *touched_buffer() {
    static anon_buf b(static_cast<std::size_t>(std::max(bench().total, bench().image_bytes)));
    static bool once = [] {
        std::memset(b.p, 1, b.n);
        return true;
    }();
    (void)once;
    return b.p;
}

// The methods. Each fills dst and returns false when something failed.
bool by_read_raw(unsigned char *dst) {
    const st_model &m = bench().model;
    std::int64_t pos = 0;
    for (int i = 0; i < m.n_tensors; i++) {
        st_read_raw(m, m.tensors[i].name.c_str(), dst + pos);
        pos += m.tensors[i].nbytes;
    }
    return true;
}

bool by_loader(unsigned char *dst, int threads, bool direct) {
    st_load_opts o;
    o.threads = threads;
    o.direct = direct;
    st_load_all(bench().model, dst, o);
    return true;
}

// Every shard file whole, in requests of 8 MiB at multiples of 8 MiB, taken
// by the threads in turn, into the file images (4096-aligned each).
bool by_pread_loop(unsigned char *dst, int threads, bool direct) {
    const load_bench &b = bench();
    struct request {
        int fd;
        std::int64_t off, len, at;
    };
    std::vector<request> reqs;
    std::vector<int> fds;
    for (int k = 0; k < n_shards; k++) {
        int fd = open(b.shards[k].path.c_str(), O_RDONLY | (direct ? O_DIRECT : 0));
        if (fd < 0) fd = open(b.shards[k].path.c_str(), O_RDONLY); // tmpfs refuses O_DIRECT
        fds.push_back(fd);
        for (std::int64_t off = 0; off < b.shards[k].size; off += loop_request) {
            // Whole blocks of 4096: a direct read returns what the file has.
            const std::int64_t len =
                (std::min(loop_request, b.shards[k].size - off) + 4095) / 4096 * 4096;
            reqs.push_back({fd, off, len, b.image_at[k] + off});
        }
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> bad{false};
    auto work = [&] {
        for (std::size_t r; (r = next++) < reqs.size();) {
            const request &q = reqs[r];
            for (std::int64_t done = 0; done < q.len;) {
                const std::int64_t ask = q.len - done;
                const ssize_t got = pread(q.fd, dst + q.at + done, static_cast<std::size_t>(ask),
                                          q.off + done);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) bad = true;
                if (got < ask) break; // the end of the file (or a failure)
                done += got;
            }
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; t++) pool.emplace_back(work);
    work();
    for (std::thread &t : pool) t.join();
    for (int fd : fds) close(fd);
    return !bad;
}

// The way a reader that maps files reads: each shard mapped, each tensor
// copied out of the mapping.
bool by_mmap(unsigned char *dst) {
    const load_bench &b = bench();
    std::vector<unsigned char *> maps;
    for (const shard_info &s : b.shards) {
        const int fd = open(s.path.c_str(), O_RDONLY);
        void *m = mmap(nullptr, static_cast<std::size_t>(s.size), PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (m == MAP_FAILED) return false;
        maps.push_back(static_cast<unsigned char *>(m));
    }
    std::int64_t pos = 0;
    for (int i = 0; i < b.model.n_tensors; i++) {
        const st_tensor &t = b.model.tensors[i];
        std::memcpy(dst + pos, maps[static_cast<std::size_t>(b.shard_of(t))] + t.offset,
                    static_cast<std::size_t>(t.nbytes));
        pos += t.nbytes;
    }
    for (std::size_t k = 0; k < maps.size(); k++)
        munmap(maps[k], static_cast<std::size_t>(b.shards[k].size));
    return true;
}

std::map<std::string, double> g_gbps; // benchmark name -> GB/s over its iterations

void run_one(benchmark::State &state, const std::string &name, bool cold, bool fresh,
             bool images, const std::function<bool(unsigned char *)> &method) {
    load_bench &b = bench();
    const std::int64_t bytes = images ? b.image_bytes : b.total;
    double secs = 0, cached_before = 0;
    bool ok = true, right = true;
    for (auto _ : state) {
        if (cold) {
            b.drop();
            cached_before = std::max(cached_before, b.cached());
        } else {
            b.warm();
        }
        unsigned char *dst = fresh ? nullptr : touched_buffer();
        const auto t0 = std::chrono::steady_clock::now();
        std::unique_ptr<anon_buf> buf;
        if (fresh) {
            buf = std::make_unique<anon_buf>(static_cast<std::size_t>(bytes));
            dst = buf->p;
        }
        ok = method(dst) && ok;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        secs += s;
        right = b.check(dst, images) && right;
        buf.reset();
    }
    if (!ok || !right) state.SkipWithError(ok ? "wrong bytes in the destination" : "a read failed");
    state.SetBytesProcessed(state.iterations() * bytes);
    if (cold) state.counters["cached_before"] = cached_before;
    g_gbps[name] = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / secs / 1e9;
}

// Peak heap of one warm st_load_all into the touched buffer.
std::int64_t loader_heap(int threads, bool direct) {
    bench().warm();
    heap_reset();
    by_loader(touched_buffer(), threads, direct);
    return static_cast<std::int64_t>(heap_read().peak);
}

// 1, 2, 4, 8 threads, and the loader's default: one per core available.
std::vector<int> thread_counts() {
    std::vector<int> counts = {1, 2, 4, 8};
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    if (cores > 8) counts.push_back(std::min(cores, ST_LOAD_MAX_THREADS));
    return counts;
}

void register_all() {
    const int warm_iters = g_quick ? 1 : 3, cold_iters = 1;
    for (bool cold : {false, true}) {
        for (bool fresh : {false, true}) {
            const std::string pre = std::string(cold ? "cold/" : "warm/") + (fresh ? "fresh/" : "touched/");
            const int iters = cold ? cold_iters : warm_iters;
            auto add = [&](const std::string &what, bool images,
                           std::function<bool(unsigned char *)> method) {
                const std::string name = pre + what;
                benchmark::RegisterBenchmark(name.c_str(),
                                             [=](benchmark::State &s) {
                                                 run_one(s, name, cold, fresh, images, method);
                                             })
                    ->Iterations(iters)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            };
            add("read_raw", false, by_read_raw);
            add("mmap_memcpy", false, by_mmap);
            for (bool direct : {false, true}) {
                if (direct && !cold) continue;
                for (int t : thread_counts()) {
                    const std::string ts = "/threads:" + std::to_string(t);
                    add(std::string(direct ? "loader_direct" : "loader") + ts, false,
                        [=](unsigned char *d) { return by_loader(d, t, direct); });
                    add(std::string(direct ? "pread_loop_direct" : "pread_loop") + ts, true,
                        [=](unsigned char *d) { return by_pread_loop(d, t, direct); });
                }
            }
        }
    }
}

double best(const std::string &pre, const std::string &what) {
    double b = 0;
    for (int t : thread_counts()) {
        const auto it = g_gbps.find(pre + what + "/threads:" + std::to_string(t));
        if (it != g_gbps.end()) b = std::max(b, it->second);
    }
    return b;
}

double get(const std::string &name) {
    const auto it = g_gbps.find(name);
    return it == g_gbps.end() ? 0 : it->second;
}

void ratio(const char *what, double a, double b, double goal) {
    const double r = b > 0 ? a / b : 0;
    std::printf("  %-52s %6.2f  (goal >= %.1f: %s)\n", what, r, goal, r >= goal ? "met" : "NOT met");
}

void print_goals() {
    std::printf("\nModel: %d shards, %d tensors, %.2f GB of tensor data; nproc %u\n", n_shards,
                bench().model.n_tensors, static_cast<double>(bench().total) / 1e9,
                std::thread::hardware_concurrency());
    for (const char *buf : {"touched/", "fresh/"}) {
        const std::string w = std::string("warm/") + buf, c = std::string("cold/") + buf;
        std::printf("\nInto a %s buffer (best over the thread counts; GB/s):\n",
                    std::strcmp(buf, "fresh/") == 0 ? "fresh" : "pre-touched");
        std::printf("  warm: loader %.2f, pread loop %.2f, st_read_raw %.2f, mmap+memcpy %.2f\n",
                    best(w, "loader"), best(w, "pread_loop"), get(w + "read_raw"),
                    get(w + "mmap_memcpy"));
        std::printf("  cold: loader O_DIRECT %.2f, O_DIRECT loop %.2f, loader buffered %.2f, "
                    "st_read_raw %.2f, mmap+memcpy %.2f\n",
                    best(c, "loader_direct"), best(c, "pread_loop_direct"), best(c, "loader"),
                    get(c + "read_raw"), get(c + "mmap_memcpy"));
        ratio("warm: loader / best pread loop", best(w, "loader"), best(w, "pread_loop"), 0.9);
        ratio("warm: loader / st_read_raw", best(w, "loader"), get(w + "read_raw"), 3);
        ratio("warm: loader / mmap+memcpy", best(w, "loader"), get(w + "mmap_memcpy"), 2);
        ratio("cold: loader O_DIRECT / best O_DIRECT loop", best(c, "loader_direct"),
              best(c, "pread_loop_direct"), 0.9);
        ratio("cold: loader O_DIRECT / buffered st_read_raw", best(c, "loader_direct"),
              get(c + "read_raw"), 4);
        ratio("cold: loader O_DIRECT / mmap+memcpy", best(c, "loader_direct"),
              get(c + "mmap_memcpy"), 2);
    }
    std::printf("\nPeak heap of one st_load_all (warm): ");
    for (int t : {1, 8})
        for (bool direct : {false, true})
            std::printf("%s%d threads %s %.1f MiB", t == 1 && !direct ? "" : "; ", t,
                        direct ? "O_DIRECT" : "buffered",
                        static_cast<double>(loader_heap(t, direct)) / (1 << 20));
    std::printf(" (a bounce buffer is %lld MiB per thread)\n",
                static_cast<long long>(ST_LOAD_PIECE >> 20));
}

} // namespace

int main(int argc, char **argv) {
    std::vector<char *> args = bench_own_args(argc, argv, &g_size_gb);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    bench(); // the model is written before anything is timed
    // Memory this machine has not handed out before can cost far more on its
    // first touch (a virtual machine's host backs it then) than later: touch
    // what the fresh buffers will take once, so that every fresh run pays
    // the same page faults, whichever runs first.
    {
        anon_buf once(static_cast<std::size_t>(2 * std::max(bench().total, bench().image_bytes)));
        std::memset(once.p, 1, once.n);
    }
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    print_goals();
    benchmark::Shutdown();
    return 0;
}
