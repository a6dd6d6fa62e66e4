// Opening one shard whose names make long probe runs in the name index,
// beside one of as many ordinary distinct names: a million copies of one
// name, and 200,000 distinct names crafted to share one home slot.
#include "bench_data.h"
#include "st_reader/st.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t fnv_prime = 0x100000001b3ULL;

// The multiplicative inverse of an odd number modulo 2^64 (Newton's
// iteration doubles the correct low bits each step: 3, 6, 12, 24, 48, 96).
std::uint64_t inverse(std::uint64_t a) {
    std::uint64_t x = a;
    for (int i = 0; i < 5; i++) x *= 2 - a * x;
    return x;
}

bool usable(unsigned b) {
    return b != 0 && b != '"' && b != '\\';
}

// `count` distinct names "crafted.<5 bytes>" whose st_hash has the low `bits`
// bits of `home`. Each FNV-1a step can be undone modulo 2^bits (the prime is
// odd), so the search meets in the middle: every state two bytes after the
// prefix is tabled, then three bytes are undone from the home slot and each
// state reached that is in the table gives a name.
std::vector<std::string> crafted_names(int count, int bits, std::uint64_t home) {
    const std::string prefix = "crafted.";
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    const std::uint64_t start = st_hash(prefix.c_str());
    std::vector<int> head(static_cast<std::size_t>(mask + 1), -1), next;
    std::vector<std::uint16_t> pair;
    for (unsigned b1 = 1; b1 < 256; b1++) {
        for (unsigned b2 = 1; b2 < 256; b2++) {
            if (!usable(b1) || !usable(b2)) continue;
            const std::uint64_t s = (((start ^ b1) * fnv_prime ^ b2) * fnv_prime) & mask;
            next.push_back(head[s]);
            head[s] = static_cast<int>(pair.size());
            pair.push_back(static_cast<std::uint16_t>(b1 << 8 | b2));
        }
    }
    const std::uint64_t undo = inverse(fnv_prime);
    std::vector<std::string> names;
    for (unsigned b5 = 1; b5 < 256; b5++) {
        for (unsigned b4 = 1; b4 < 256; b4++) {
            for (unsigned b3 = 1; b3 < 256; b3++) {
                if (!usable(b3) || !usable(b4) || !usable(b5)) continue;
                const std::uint64_t s = ((((home * undo) ^ b5) * undo ^ b4) * undo ^ b3) & mask;
                for (int k = head[s]; k >= 0; k = next[static_cast<std::size_t>(k)]) {
                    std::string name = prefix;
                    name += static_cast<char>(pair[static_cast<std::size_t>(k)] >> 8);
                    name += static_cast<char>(pair[static_cast<std::size_t>(k)] & 0xFF);
                    name += static_cast<char>(b3);
                    name += static_cast<char>(b4);
                    name += static_cast<char>(b5);
                    if ((st_hash(name.c_str()) & mask) != (home & mask))
                        throw std::logic_error("crafted name misses its home slot");
                    names.push_back(std::move(name));
                    if (static_cast<int>(names.size()) == count) return names;
                }
            }
        }
    }
    throw std::logic_error("too few crafted names");
}

// A header of one-dimensional U8 tensors of 2 bytes each, in a short form
// so that the index build, not the parse, is what differs between inputs.
std::string compact_header(const std::vector<std::string> &names) {
    std::string h = "{";
    for (std::size_t i = 0; i < names.size(); i++) {
        if (i) h += ",";
        h += "\"" + names[i] + R"(":{"dtype":"U8","shape":[2],"data_offsets":[)" +
             std::to_string(2 * i) + "," + std::to_string(2 * i + 2) + "]}";
    }
    return h + "}";
}

const char *const labels[] = {"copies_of_one_name", "names_sharing_a_home_slot", "distinct_names"};

const std::string &model(int which) {
    static std::string dirs[3];
    std::string &d = dirs[which];
    if (d.empty()) {
        std::vector<std::string> names;
        if (which == 0) {
            names.assign(g_quick ? 4000 : 1000000, "model.embed_tokens.weight");
        } else if (which == 1) {
            // 200,000 names fill an index of 2^19 slots; 2,000 one of 2^12.
            const int n = g_quick ? 2000 : 200000;
            names = crafted_names(n, g_quick ? 12 : 19, 0x5a5a5);
        } else {
            names = bench_names(g_quick ? 4000 : 1000000);
        }
        d = bench_dir(labels[which]);
        bench_write(d + "/model.safetensors", bench_shard(compact_header(names), 2 * names.size()));
    }
    return d;
}

void BM_open_dir_index(benchmark::State &state) {
    const int which = static_cast<int>(state.range(0));
    const std::string &dir = model(which);
    for (auto _ : state) {
        st_model m;
        st_open_dir(m, dir.c_str());
        benchmark::DoNotOptimize(m.n_tensors);
    }
    state.SetLabel(labels[which]);
}
BENCHMARK(BM_open_dir_index)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

} // namespace
