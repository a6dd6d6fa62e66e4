// consumer DIR NAME [R0 R1 ROWS]: reads tensor NAME of the model in DIR,
// or only its rows [R0, R1) when it has ROWS rows, and prints a checksum.
#include <st_reader/st.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 3 && argc != 6) {
        std::fprintf(stderr, "usage: consumer DIR NAME [R0 R1 ROWS]\n");
        return 2;
    }
    st_model model;              // the caller owns the record
    st_open_dir(model, argv[1]); // every shard found, checked and indexed
    const st_tensor *t = st_find(model, argv[2]);
    if (t == nullptr) { // st_find returns null for a name the model lacks
        std::fprintf(stderr, "consumer: %s: no tensor %s\n", argv[1], argv[2]);
        return 1;
    }
    std::vector<unsigned char> buf;
    if (argc == 3) {
        buf.resize(static_cast<std::size_t>(t->nbytes));
        st_read_raw(model, argv[2], buf.data()); // exactly nbytes, or the process ends
    } else {
        // Rows [r0, r1) of a tensor of `rows` rows: one multiplication each
        // for where they start and how long they are.
        const std::int64_t r0 = std::atoll(argv[3]), r1 = std::atoll(argv[4]);
        const std::int64_t rows = std::atoll(argv[5]);
        const std::int64_t row_bytes = rows > 0 ? t->nbytes / rows : 0;
        buf.resize(r1 > r0 ? static_cast<std::size_t>((r1 - r0) * row_bytes) : 0);
        // A range outside the tensor ends the process, naming both.
        st_read_range(model, argv[2], r0 * row_bytes, (r1 - r0) * row_bytes, buf.data());
    }
    unsigned sum = 0;
    for (unsigned char b : buf) sum += b;
    std::printf("%s: %zu bytes, sum %u, chunk %d\n", argv[2], buf.size(), sum, ST_PREAD_CHUNK);
    st_close(model); // or let the destructor do it
    return 0;
}
