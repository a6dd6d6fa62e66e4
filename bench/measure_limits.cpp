// st_measure_limits: the measurements behind ST_OPEN_STACK and the header
// memory budget, for this build and compiler.
//
// Stack: st_open_dir of the deepest header the reader accepts (J_MAX_DEPTH
// containers with the longest kept string at the bottom, once in arrays and
// once in objects), on a thread whose stack was filled with a pattern
// beforehand; what the pattern no longer holds is what the thread used,
// less what a thread that does nothing uses.
//
// Heap: the peak heap of st_header_read without a visitor (the whole tree
// kept, as st_inspect reads) per header byte, text included, for headers of
// several shapes, and the same for a hostile header of one-byte items,
// which the budget stops, and for its tree parsed with no budget at all.
//
// Ends with status 1 when a measurement contradicts its limit: an open that
// needs more than ST_OPEN_STACK, a header of an ordinary shape refused by
// its budget, or the hostile one let through.
#include "bench_data.h"
#include "heap_count.h"
#include "json/json.h"
#include "st_reader/st.h"
#include "st_reader/st_header.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

using namespace st_internal;

namespace {

constexpr unsigned char paint = 0xA5;
constexpr std::size_t probe_stack = 16u << 20; // far more than any open needs

std::string repeat(const std::string &unit, std::size_t n) {
    std::string s;
    s.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; i++) s += unit;
    return s;
}

void *open_dir(void *dir) {
    st_model model;
    st_open_dir(model, static_cast<const char *>(dir));
    return nullptr;
}

void *do_nothing(void *) { return nullptr; }

// Bytes of stack that fn(arg) used on a fresh thread (the stack grows down,
// so the lowest byte that lost the pattern marks the deepest frame).
std::size_t stack_used(void *(*fn)(void *), void *arg) {
    void *mem = mmap(nullptr, probe_stack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        std::perror("st_measure_limits: mmap");
        std::exit(1);
    }
    std::memset(mem, paint, probe_stack);
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstack(&attr, mem, probe_stack) != 0 ||
        pthread_create(&thread, &attr, fn, arg) != 0 || pthread_join(thread, nullptr) != 0) {
        std::fprintf(stderr, "st_measure_limits: cannot run a thread on a stack of its own\n");
        std::exit(1);
    }
    pthread_attr_destroy(&attr);
    const auto *bytes = static_cast<const unsigned char *>(mem);
    std::size_t untouched = 0;
    while (untouched < probe_stack && bytes[untouched] == paint) untouched++;
    munmap(mem, probe_stack);
    return probe_stack - untouched;
}

// Peak heap of st_header_read of one shard holding `header`, per header byte.
double header_heap_per_byte(const std::string &dir, const std::string &header, bool *refused) {
    const std::string path = dir + "/m.safetensors";
    bench_write(path, bench_shard(header, 0));
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        std::perror("st_measure_limits: open");
        std::exit(1);
    }
    j_arena_trim(); // fresh blocks, not ones kept from an earlier measurement
    heap_reset();
    {
        st_header_view view;
        st_header_read(view, fd);
        *refused = view.problem.fault == ST_HDR_OVER_BUDGET;
    }
    const heap_stats h = heap_read();
    close(fd);
    return static_cast<double>(h.peak) / static_cast<double>(header.size());
}

// Peak heap of parsing text into a tree with no budget, per text byte.
double tree_heap_per_byte(const std::string &text) {
    j_arena_trim(); // fresh blocks, not ones kept from an earlier measurement
    heap_reset();
    {
        j_arena arena;
        j_ctx ctx{text.c_str(), 0, &arena};
        j_parse_val(ctx);
    }
    const heap_stats h = heap_read();
    return static_cast<double>(h.peak) / static_cast<double>(text.size());
}

} // namespace

int main() {
    const std::string dir = bench_dir("measure_limits");

    // The deepest accepted header: the root object is the first container,
    // the metadata value holds the other J_MAX_DEPTH - 1.
    const std::string tensor = R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},"__metadata__":)";
    const std::string longest(J_STR_MAX, 'x');
    const int inner = J_MAX_DEPTH - 1;
    const struct {
        const char *what;
        std::string header;
    } deepest[] = {
        {"arrays", tensor + repeat("[", inner) + "\"" + longest + "\"" + repeat("]", inner) + "}"},
        {"objects", tensor + repeat(R"({"key\n":"value\u00e9","k":)", inner - 1) + "{\"" + longest +
                        "\":\"" + longest + "\"}" + repeat("}", inner - 1) + "}"},
    };
    bool contradicted = false;
    const std::size_t idle = stack_used(do_nothing, nullptr);
    std::printf("stack of st_open_dir on the deepest accepted header (ST_OPEN_STACK %zu KiB):\n",
                ST_OPEN_STACK / 1024);
    for (const auto &d : deepest) {
        bench_write(dir + "/m.safetensors", bench_shard(d.header, 1));
        const std::size_t used = stack_used(open_dir, const_cast<char *>(dir.c_str()));
        std::printf("  %-8s %6.1f KiB\n", d.what, static_cast<double>(used - idle) / 1024.0);
        contradicted |= used - idle > ST_OPEN_STACK;
    }

    std::string shortest = "{";
    for (int i = 0; i < 100000; i++)
        shortest += (i ? "," : "") + std::string("\"w") + std::to_string(i % 10) +
                    "\":{\"dtype\":\"U8\",\"shape\":[],\"data_offsets\":[0,0]}";
    shortest += "}";
    const std::string hostile = "{\"__metadata__\":[" + repeat(",", 16u << 20) + "]}";
    const struct {
        const char *what;
        std::string header;
        bool hostile;
    } headers[] = {
        {"large-model shard, 400 tensors", bench_tensor_header(bench_names(400)), false},
        {"100,000 tensors", bench_tensor_header(bench_names(100000)), false},
        {"100,000 shortest entries", shortest, false},
        {"metadata, 1 MB", bench_metadata_header(1u << 20), false},
        {"hostile: 16 MiB of one-byte items", hostile, true},
    };
    std::printf("peak heap of st_header_read per header byte, text included (budget %llu per byte "
                "+ %llu):\n",
                static_cast<unsigned long long>(ST_HEADER_BUDGET_PER_BYTE),
                static_cast<unsigned long long>(ST_HEADER_BUDGET_BASE));
    for (const auto &h : headers) {
        bool refused = false;
        const double per_byte = header_heap_per_byte(dir, h.header, &refused);
        std::printf("  %-36s %9zu bytes  %5.2f%s\n", h.what, h.header.size(), per_byte,
                    refused ? "  (refused: over its budget)" : "");
        contradicted |= refused != h.hostile;
    }
    std::printf("the hostile header's tree with no budget: %.2f bytes per header byte\n",
                tree_heap_per_byte(hostile));
    if (contradicted) std::fprintf(stderr, "st_measure_limits: a measurement exceeds its limit\n");
    return contradicted ? 1 : 0;
}
