// st_bench_open_fresh [--st_quick] [--reps N]: the first st_open_dir of a
// model in a fresh process, beside reading the same headers (one pread
// each) and parsing them with simdjson into a table of the same content
// (names in one pool, dtype code, element count, offsets, all checked), in
// a fresh process. What a user waits for when a server starts: no warm
// arena, no warm heap, every page touched for the first time. Each
// measurement is its own process (this program run again with --child), so
// that its peak RSS is its own too.
#include "bench_data.h"
#include "st_reader/st.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifdef ST_BENCH_SIMDJSON
#include <simdjson.h>
#endif

namespace {

double now_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

#ifdef ST_BENCH_SIMDJSON
// The shard files of dir, in name order.
std::vector<std::string> shard_files(const char *dir) {
    std::vector<std::string> files;
    DIR *d = opendir(dir);
    if (d == nullptr) return files;
    while (const dirent *e = readdir(d)) {
        const char *dot = std::strrchr(e->d_name, '.');
        if (dot != nullptr && std::strcmp(dot, ".safetensors") == 0)
            files.push_back(std::string(dir) + "/" + e->d_name);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}
#endif

// Peak resident memory of this process image in KiB (VmHWM: the high-water
// mark since exec, which getrusage would mix with the parent's before it).
long peak_kib() {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atol(line + 6);
    std::fclose(f);
    return kib;
}

#ifdef ST_BENCH_SIMDJSON
// What the simdjson side builds, so that both sides end with a table a
// caller can use: names in one pool, dtype code, element count, offsets.
struct sj_row {
    std::size_t name, name_len; // into the pool
    int fd, dtype;
    std::int64_t numel, offset, nbytes;
};
struct sj_table {
    std::vector<char> pool;
    std::vector<sj_row> rows;
    std::vector<int> fds;
};

int sj_dtype(std::string_view s) {
    return s == "BF16" ? 0 : s == "F16" ? 1 : s == "F32" ? 2 : s == "U8" || s == "I8" ? 3 : -1;
}

// Every tensor of one header into the table, with the checks a reader
// needs (kinds, dtype, offsets inside the data region, no overflowing
// shape); false on anything it cannot take.
bool sj_register(sj_table &t, simdjson::dom::object root, int fd, std::int64_t data_start,
                 std::int64_t size) {
    for (auto member : root) {
        if (member.key == "__metadata__") continue;
        simdjson::dom::object e;
        std::string_view dtype;
        simdjson::dom::array shape, offsets;
        if (member.value.get(e) || e["dtype"].get(dtype) || e["shape"].get(shape) ||
            e["data_offsets"].get(offsets))
            return false;
        std::uint64_t begin = 0, end = 0;
        if (offsets.at(0).get(begin) || offsets.at(1).get(end) || end < begin ||
            end > static_cast<std::uint64_t>(size - data_start))
            return false;
        std::int64_t numel = 1;
        for (auto d : shape) {
            std::int64_t v = 0;
            if (d.get(v) || v < 0 || (v != 0 && INT64_MAX / v < numel)) return false;
            numel *= v;
        }
        const int code = sj_dtype(dtype);
        if (code < 0) return false;
        const std::size_t at = t.pool.size();
        t.pool.insert(t.pool.end(), member.key.begin(), member.key.end());
        t.pool.push_back('\0');
        t.rows.push_back({at, member.key.size(), fd, code, numel,
                          data_start + static_cast<std::int64_t>(begin),
                          static_cast<std::int64_t>(end - begin)});
    }
    return true;
}
#endif

// In the child: one measurement, "ms peak_kib" printed on stdout.
int child(const char *what, const char *dir) {
    if (std::strcmp(what, "st") == 0) {
        const double t0 = now_ms();
        st_model m;
        st_open_dir(m, dir);
        const double t1 = now_ms();
        std::printf("%.3f %ld\n", t1 - t0, peak_kib());
        return m.n_tensors > 0 ? 0 : 6;
    }
#ifdef ST_BENCH_SIMDJSON
    const double t0 = now_ms();
    simdjson::dom::parser parser;
    sj_table table;
    for (const std::string &f : shard_files(dir)) {
        const int fd = open(f.c_str(), O_RDONLY);
        unsigned char len[8];
        struct stat sb;
        if (fd < 0 || fstat(fd, &sb) != 0 || pread(fd, len, 8, 0) != 8) return 3;
        std::uint64_t hlen = 0;
        for (int i = 7; i >= 0; i--) hlen = hlen << 8 | len[i];
        if (sb.st_size < 8 || hlen > static_cast<std::uint64_t>(sb.st_size - 8)) return 3;
        simdjson::padded_string text(hlen);
        if (pread(fd, text.data(), hlen, 8) != static_cast<ssize_t>(hlen)) return 3;
        simdjson::dom::object root;
        if (parser.parse(text).get(root)) return 4;
        if (!sj_register(table, root, fd, 8 + static_cast<std::int64_t>(hlen), sb.st_size))
            return 4;
        table.fds.push_back(fd); // kept open, as a model keeps its shards
    }
    const double t1 = now_ms();
    std::printf("%.3f %ld\n", t1 - t0, peak_kib());
    return table.rows.empty() ? 6 : 0;
#else
    (void)dir;
    return 5;
#endif
}

struct sample {
    double ms = 0;
    long rss_kib = 0;
};

// Runs this program as a child measuring `what` on dir; false if it failed.
bool measure(const char *self, const char *what, const std::string &dir, sample &out) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl(self, self, "--child", what, dir.c_str(), static_cast<char *>(nullptr));
        _exit(99);
    }
    close(fds[1]);
    char buf[128] = {};
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        n <= 0)
        return false;
    char *end = nullptr;
    out.ms = std::strtod(buf, &end);
    out.rss_kib = std::strtol(end, nullptr, 10);
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], argv[3]);
    int reps = 5;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--st_quick") == 0)
            g_quick = true;
        else if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: st_bench_open_fresh [--st_quick] [--reps N]\n");
            return 2;
        }
    }
    const struct {
        const char *label;
        int shards, per;
    } cases[] = {
        {"1 shard x 100k tensors", 1, g_quick ? 2000 : 100000},
        {"1 shard x 1M tensors", 1, g_quick ? 4000 : 1000000},
        {"512 shards x 400 tensors", g_quick ? 8 : 512, g_quick ? 20 : 400},
    };
    std::printf("%-26s %10s %10s %7s %10s %10s %7s\n", "first open, fresh process", "st ms",
                "simdjson", "ratio", "st MiB", "simdjson", "ratio");
    int failed = 0;
    for (const auto &c : cases) {
        const std::string dir = bench_model("fresh", c.shards, c.per);
        std::vector<double> st_ms, sj_ms, st_rss, sj_rss;
        bool have_sj = true;
        for (int r = 0; r < reps; r++) {
            sample s;
            if (!measure(argv[0], "st", dir, s)) {
                std::fprintf(stderr, "%s: st_open_dir failed\n", c.label);
                failed = 1;
                break;
            }
            st_ms.push_back(s.ms);
            st_rss.push_back(static_cast<double>(s.rss_kib) / 1024);
            if (have_sj && measure(argv[0], "simdjson", dir, s)) {
                sj_ms.push_back(s.ms);
                sj_rss.push_back(static_cast<double>(s.rss_kib) / 1024);
            } else {
                have_sj = false;
            }
        }
        if (st_ms.empty()) continue;
        if (have_sj && !sj_ms.empty())
            std::printf("%-26s %10.1f %10.1f %7.2f %10.1f %10.1f %7.2f\n", c.label, median(st_ms),
                        median(sj_ms), median(st_ms) / median(sj_ms), median(st_rss),
                        median(sj_rss), median(st_rss) / median(sj_rss));
        else
            std::printf("%-26s %10.1f %10s %7s %10.1f\n", c.label, median(st_ms), "-", "-",
                        median(st_rss));
    }
    std::printf("(medians of %d runs; ratio = st / simdjson)\n", reps);
    return failed;
}
