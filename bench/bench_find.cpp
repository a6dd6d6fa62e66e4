// Name lookups: st_find on a model of 100,000 tensors, beside
// std::unordered_map<std::string, int> holding the same names; and st_find
// on 100,000 names crafted to share one home slot of st_hash, which must
// cost about what ordinary names cost (the seeded index takes them).
#include "bench_data.h"
#include "st_reader/st.h"

#include <algorithm>
#include <cstdint>
#include <benchmark/benchmark.h>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct lookup_data {
    std::vector<std::string> names, hits, misses;
    st_model model;
    std::unordered_map<std::string, int> map;
    lookup_data() {
        names = bench_names(g_quick ? 2000 : 100000);
        st_init(model);
        for (std::size_t i = 0; i < names.size(); i++) {
            st_tensor t;
            t.name = {names[i].c_str(), names[i].size()};
            st_append(model, t);
            map.emplace(names[i], static_cast<int>(i));
        }
        st_build_index(model);
        hits = names;
        std::shuffle(hits.begin(), hits.end(), std::mt19937(42));
        for (const std::string &h : hits) misses.push_back(h + ".bias");
    }
};

lookup_data &data() {
    static lookup_data d;
    return d;
}

// n names that all have home slot 0 in the index st_build_index makes for
// n names. The low k bits of an FNV-1a state depend only on the low k bits
// before each step, and each step can be undone ((h ^ x) * p has the
// inverse h = (h' * p^-1) ^ x), so a search backwards from state 0 over
// the letters and digits finds, for every k-bit state, a shortest suffix
// that leads to 0. Each name is a distinct prefix "c<7 digits>" and the
// suffix its state needs.
std::vector<std::string> crafted_names(int n) {
    int cap = 1;
    while (cap < 2 * n) cap *= 2;
    const std::uint64_t mask = static_cast<std::uint64_t>(cap) - 1, prime = 0x100000001b3ULL;
    std::uint64_t inv = prime; // Newton's iteration doubles the correct low bits each step
    for (int k = 0; k < 6; k++) inv *= 2 - prime * inv;
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<int> next(static_cast<std::size_t>(cap), -1); // state reached after the byte
    std::vector<char> byte(static_cast<std::size_t>(cap), 0);
    std::vector<std::uint64_t> queue{0};
    next[0] = 0;
    for (std::size_t q = 0; q < queue.size(); q++) {
        const std::uint64_t u = queue[q];
        for (const char x : alphabet) {
            const std::uint64_t v = ((u * inv) & mask) ^ static_cast<unsigned char>(x);
            if (next[v] >= 0) continue;
            next[v] = static_cast<int>(u);
            byte[v] = x;
            queue.push_back(v);
        }
    }
    std::vector<std::string> names;
    for (int i = 0; static_cast<int>(names.size()) < n; i++) {
        std::string name = std::to_string(10000000 + i);
        name[0] = 'c';
        std::uint64_t state = st_hash(name.c_str()) & mask;
        if (next[state] < 0) continue; // no suffix reaches 0 from here
        for (; state != 0; state = static_cast<std::uint64_t>(next[state])) name += byte[state];
        names.push_back(std::move(name));
    }
    return names;
}

struct crafted_data {
    std::vector<std::string> names, hits;
    st_model model;
    crafted_data() {
        names = crafted_names(g_quick ? 2000 : 100000);
        st_init(model);
        for (const std::string &name : names) {
            st_tensor t;
            t.name = {name.c_str(), name.size()};
            st_append(model, t);
        }
        st_build_index(model);
        hits = names;
        std::shuffle(hits.begin(), hits.end(), std::mt19937(42));
    }
};

crafted_data &crafted() {
    static crafted_data d;
    return d;
}

// Lookups of every crafted name in turn; a mismatch stops the run, so that
// a lookup that walks the run but finds the wrong entry cannot pass.
void BM_find_st_crafted(benchmark::State &state) {
    crafted_data &d = crafted();
    std::size_t i = 0;
    for (auto _ : state) {
        const st_tensor *t = st_find(d.model, d.hits[i].c_str());
        if (t == nullptr || t->name != d.hits[i]) {
            state.SkipWithError("wrong entry");
            break;
        }
        benchmark::DoNotOptimize(t);
        if (++i == d.hits.size()) i = 0;
    }
    state.SetLabel(d.model.seeded_index ? "shared home, seeded index" : "shared home");
}
BENCHMARK(BM_find_st_crafted);

void BM_find_st(benchmark::State &state) {
    lookup_data &d = data();
    const auto &q = state.range(0) ? d.misses : d.hits;
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(st_find(d.model, q[i].c_str()));
        if (++i == q.size()) i = 0;
    }
    state.SetLabel(state.range(0) ? "miss" : "hit");
}
BENCHMARK(BM_find_st)->DenseRange(0, 1);

void BM_find_unordered_map(benchmark::State &state) {
    lookup_data &d = data();
    const auto &q = state.range(0) ? d.misses : d.hits;
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.map.find(q[i]));
        if (++i == q.size()) i = 0;
    }
    state.SetLabel(state.range(0) ? "miss" : "hit");
}
BENCHMARK(BM_find_unordered_map)->DenseRange(0, 1);

} // namespace
