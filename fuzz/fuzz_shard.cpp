// Fuzz target: the input is one shard file of a model directory. Opening it
// must either succeed, with every registered tensor inside the file and read
// back byte for byte, or fail with the reader's one message line.
#include "fuzz_check.h"
#include "fuzz_scratch.h"
#include "st_reader/st.h"
#include "st/st_fatal.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string &dir = fuzz_scratch();
    fuzz_write(dir + "/m.safetensors", data, size);

    st_model model;
    try {
        st_open_dir(model, dir.c_str());
        FUZZ_CHECK(model.n_shards == 1 && model.index_cap >= 2 * model.n_tensors);
        std::vector<unsigned char> buf;
        for (int i = 0; i < model.n_tensors; i++) {
            const st_tensor &t = model.tensors[i];
            FUZZ_CHECK(t.offset >= 8 && t.nbytes >= 0 && t.numel >= 0);
            FUZZ_CHECK(t.offset <= static_cast<std::int64_t>(size) &&
                       t.nbytes <= static_cast<std::int64_t>(size) - t.offset);
            FUZZ_CHECK(t.fd == model.fds[0]);
            const st_tensor *found = st_find(model, t.name.c_str());
            FUZZ_CHECK(found != nullptr && found <= &t && found->name == t.name);
            buf.assign(static_cast<std::size_t>(t.nbytes), 0);
            st_read_raw(model, t.name.c_str(), buf.data());
            if (found == &t)
                FUZZ_CHECK(t.nbytes == 0 ||
                           std::memcmp(buf.data(), data + t.offset, buf.size()) == 0);
        }
    } catch (const st_error &e) {
        // Exactly one line, whatever bytes the names in it held, and the
        // model left released.
        const std::string line = e.what();
        FUZZ_CHECK(!line.empty() && line.find('\n') == std::string::npos);
        FUZZ_CHECK(model.n_shards == 0 && model.n_tensors == 0 && !model.tensors);
    }
    return 0;
}
