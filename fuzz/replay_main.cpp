// Replays fuzz inputs through a fuzz target without libFuzzer, so that any
// compiler can run the committed corpus: each argument is a file or a
// directory of files, taken in name order. With --exit-abruptly first, it
// then prints the scratch directory and ends as libFuzzer ends a run it
// stops (_Exit, no destructor runs): for the test that nothing stays behind.
#include "fuzz_scratch.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

void replay_file(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    // An exact-size heap copy, so that sanitizers see reads past the input.
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(copy.data(), copy.size());
}

} // namespace

int main(int argc, char **argv) {
    int n = 0;
    const bool abrupt = argc > 1 && std::string_view(argv[1]) == "--exit-abruptly";
    for (int i = abrupt ? 2 : 1; i < argc; i++) {
        const std::filesystem::path arg = argv[i];
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(arg)) {
            for (const auto &e : std::filesystem::directory_iterator(arg))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(arg);
        }
        for (const auto &f : files) {
            replay_file(f);
            n++;
        }
    }
    if (n == 0) {
        std::fprintf(stderr, "replay: no inputs\n");
        return 1;
    }
    if (abrupt) {
        std::printf("%s\n", fuzz_scratch().c_str());
        std::fflush(stdout);
        std::_Exit(0);
    }
    std::printf("replayed %d inputs\n", n);
    return 0;
}
