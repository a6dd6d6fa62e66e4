// The seeded second name index: its hash, its seed, its build and lookup.
#include "st/st_seeded_index.h"
#include "st/st_fatal.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <sys/random.h>

namespace st_internal {

namespace {

std::uint64_t st_mix(std::uint64_t x) {
    // The finaliser of splitmix64: every input bit reaches every output bit.
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// Eight bytes at a time, each word folded into a state that starts from the
// seed, so that which names collide depends on the seed; the length is part
// of the start, so names that differ only by trailing NULs differ here.
std::uint64_t st_seeded_hash(std::string_view s, std::uint64_t seed) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data());
    std::size_t n = s.size();
    std::uint64_t h = st_mix(seed ^ (static_cast<std::uint64_t>(n) * 0x9e3779b97f4a7c15ULL));
    for (; n >= 8; n -= 8, p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = st_mix(h ^ w) + seed;
    }
    std::uint64_t w = 0;
    if (n > 0) std::memcpy(&w, p, n);
    return st_mix(h ^ w ^ seed);
}

// A fresh seed per model: from the kernel's random source, or, where that
// gives nothing, from the clock and an address (still unknown in advance to
// whoever wrote the file).
std::uint64_t st_new_seed(const void *where) {
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed))
        return seed;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return st_mix(static_cast<std::uint64_t>(now) ^ reinterpret_cast<std::uintptr_t>(where));
}

std::uint32_t st_seeded_tag(std::uint64_t h) {
    return static_cast<std::uint32_t>(h >> 32);
}

} // namespace

int st_index_longest_run(const st_model &model) {
    const int cap = model.index_cap;
    // Start just after an empty slot, so that no run is split by the wrap.
    int start = 0;
    while (start < cap && model.index[start].pos >= 0) start++;
    if (start == cap) return cap; // no empty slot: cannot happen at half load
    int longest = 0, run = 0;
    for (int k = 1; k <= cap; k++) {
        const int s = (start + k) & (cap - 1);
        if (model.index[s].pos >= 0) {
            if (++run > longest) longest = run;
        } else {
            run = 0;
        }
    }
    return longest;
}

void st_build_seeded_index(st_model &model) {
    const int cap = model.index_cap;
    std::unique_ptr<st_internal::st_slot[]> table(new (std::nothrow) st_internal::st_slot[cap]);
    if (!table) st_fatal("out of memory for a name index of %d slots\n", cap);
    const std::uint64_t seed = st_new_seed(&model);
    const std::uint64_t mask = static_cast<std::uint64_t>(cap) - 1;
    // Positions in increasing order, and a name already present keeps its
    // slot: each slot holds the lowest position of its name. At most
    // n_tensors <= cap / 2 slots fill, so every probe ends.
    for (int i = 0; i < model.n_tensors; i++) {
        const std::string_view name = model.tensors[i].name;
        const std::uint64_t h = st_seeded_hash(name, seed);
        const std::uint32_t tag = st_seeded_tag(h);
        std::uint64_t s = h & mask;
        for (; table[s].pos >= 0; s = (s + 1) & mask)
            if (table[s].tag == tag && model.tensors[table[s].pos].name == name) break;
        if (table[s].pos < 0) table[s] = {i, tag};
    }
    model.seeded_index = std::move(table);
    model.seed = seed;
}

const st_tensor *st_find_seeded(const st_model &model, std::string_view name) {
    const std::uint64_t h = st_seeded_hash(name, model.seed);
    const std::uint32_t tag = st_seeded_tag(h);
    const std::uint64_t mask = static_cast<std::uint64_t>(model.index_cap) - 1;
    for (std::uint64_t s = h & mask;; s = (s + 1) & mask) {
        const st_internal::st_slot slot = model.seeded_index[s];
        if (slot.pos < 0) return nullptr;
        if (slot.tag == tag && model.tensors[slot.pos].name == name)
            return &model.tensors[slot.pos];
    }
}

} // namespace st_internal
