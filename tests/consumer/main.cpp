// Opens a model directory and reads one tensor: consumer DIR NAME.
#include <st_reader/st.h>

#include <cstdio>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: consumer DIR NAME\n");
        return 2;
    }
    st_model model; // released by its destructor
    st_open_dir(model, argv[1]);
    const st_tensor *t = st_find(model, argv[2]);
    std::vector<unsigned char> buf(t != nullptr ? static_cast<std::size_t>(t->nbytes) : 0);
    st_read_raw(model, argv[2], buf.data()); // a missing name ends the process here
    unsigned sum = 0;
    for (unsigned char b : buf) sum += b;
    std::printf("%s: %zu bytes, sum %u, chunk %d\n", argv[2], buf.size(), sum, ST_PREAD_CHUNK);
    return 0;
}
