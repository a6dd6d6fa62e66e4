// Name lookups: st_find on a model of 100,000 tensors, beside
// std::unordered_map<std::string, int> holding the same names.
#include "bench_data.h"
#include "st_reader/st.h"

#include <algorithm>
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
