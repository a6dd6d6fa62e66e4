// Header parsing, parse and release, by this reader and by three widely used
// JSON libraries, on the same generated texts.
#include "bench_data.h"
#include "heap_count.h"
#include "json/json.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <functional>
#include <string>

#ifdef ST_BENCH_SIMDJSON
#include <simdjson.h>
#endif
#ifdef ST_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#endif
#ifdef ST_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif

using namespace st_internal;

namespace {

const std::string &header(int which) {
    static const std::string large = bench_tensor_header(bench_names(400));
    static const std::string many = bench_tensor_header(bench_names(g_quick ? 2000 : 100000));
    static const std::string meta = bench_metadata_header(g_quick ? 50000 : 1000000);
    return which == 0 ? large : which == 1 ? many : meta;
}

const char *header_name(int which) {
    return which == 0 ? "large_model_400" : which == 1 ? "tensors_100k" : "metadata_1mb";
}

// Times parse-and-release of the text, then measures one more parse for its
// peak heap (relative to the text's size) and its number of allocations.
void run(benchmark::State &state, const std::string &text, const std::function<void()> &parse,
         const std::function<void()> &fresh_parse) {
    for (auto _ : state) parse();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    j_arena_trim(); // the measured parse takes fresh blocks, not ones kept from the timed ones
    heap_reset();
    fresh_parse();
    const heap_stats h = heap_read();
    state.counters["heap/B"] = static_cast<double>(h.peak) / static_cast<double>(text.size());
    state.counters["allocs"] = static_cast<double>(h.allocs);
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

void BM_parse_st(benchmark::State &state) {
    const std::string &text = header(static_cast<int>(state.range(0)));
    auto parse = [&] {
        j_arena arena;
        j_ctx ctx{text.c_str(), 0, &arena};
        benchmark::DoNotOptimize(j_parse_val(ctx));
    };
    state.SetLabel(header_name(static_cast<int>(state.range(0))));
    run(state, text, parse, parse);
}
BENCHMARK(BM_parse_st)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// The same, with one arena kept across parses (reset in between), as a
// reader of many headers does: no fresh memory after the first parse.
void BM_parse_st_reused(benchmark::State &state) {
    const std::string &text = header(static_cast<int>(state.range(0)));
    j_arena arena;
    auto parse = [&] {
        arena.reset();
        j_ctx ctx{text.c_str(), 0, &arena};
        benchmark::DoNotOptimize(j_parse_val(ctx));
    };
    state.SetLabel(header_name(static_cast<int>(state.range(0))));
    run(state, text, parse, [&] {
        j_arena fresh;
        j_ctx ctx{text.c_str(), 0, &fresh};
        benchmark::DoNotOptimize(j_parse_val(ctx));
    });
}
BENCHMARK(BM_parse_st_reused)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

#ifdef ST_BENCH_SIMDJSON
void simdjson_parse(benchmark::State &state, simdjson::dom::parser &parser,
                    const simdjson::padded_string &text) {
    simdjson::dom::element doc;
    if (parser.parse(text).get(doc)) state.SkipWithError("simdjson failed");
    benchmark::DoNotOptimize(doc);
}

// One parser for every iteration (as simdjson advises), or a new parser for
// every text: parse and release.
void BM_parse_simdjson_dom(benchmark::State &state, bool reuse) {
    const std::string &text = header(static_cast<int>(state.range(0)));
    const simdjson::padded_string padded(text);
    simdjson::dom::parser kept;
    auto fresh = [&] {
        simdjson::dom::parser p;
        simdjson_parse(state, p, padded);
    };
    state.SetLabel(header_name(static_cast<int>(state.range(0))));
    if (reuse)
        run(
            state, text, [&] { simdjson_parse(state, kept, padded); }, fresh);
    else
        run(state, text, fresh, fresh);
}
BENCHMARK_CAPTURE(BM_parse_simdjson_dom, reused, true)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_parse_simdjson_dom, fresh, false)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond);
#endif

#ifdef ST_BENCH_RAPIDJSON
void BM_parse_rapidjson(benchmark::State &state) {
    const std::string &text = header(static_cast<int>(state.range(0)));
    auto parse = [&] {
        rapidjson::Document d;
        d.Parse(text.c_str(), text.size());
        if (d.HasParseError()) state.SkipWithError("rapidjson failed");
        benchmark::DoNotOptimize(d);
    };
    state.SetLabel(header_name(static_cast<int>(state.range(0))));
    run(state, text, parse, parse);
}
BENCHMARK(BM_parse_rapidjson)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
#endif

#ifdef ST_BENCH_NLOHMANN
void BM_parse_nlohmann(benchmark::State &state) {
    const std::string &text = header(static_cast<int>(state.range(0)));
    auto parse = [&] {
        auto j = nlohmann::json::parse(text.begin(), text.end());
        benchmark::DoNotOptimize(j);
    };
    state.SetLabel(header_name(static_cast<int>(state.range(0))));
    run(state, text, parse, parse);
}
BENCHMARK(BM_parse_nlohmann)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
#endif

} // namespace
