// Benchmark entry point: --st_quick (first argument) shrinks every input for
// the CTest smoke run; everything else goes to Google Benchmark.
#include "bench_data.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

int main(int argc, char **argv) {
    std::vector<char *> args;
    for (int i = 0; i < argc; i++) {
        if (std::strcmp(argv[i], "--st_quick") == 0)
            g_quick = true;
        else
            args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
