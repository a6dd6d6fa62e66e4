// Fuzz target: the input is one shard file of a model directory. Opening it
// must either succeed, with every registered tensor inside the file and read
// back byte for byte, or fail with the reader's one message line.
#include "fuzz_check.h"
#include "fuzz_scratch.h"
#include "st_reader/st.h"
#include "st_reader/st_check.h"
#include "st/st_fatal.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The strict open and the checker are one judgement: a strict open that
// succeeds means the checker found nothing, and a problem of the checker
// means the strict open refuses, with that problem's line. What a strict
// open registers obeys what strict promises.
void check_strict(const std::string &dir, const std::uint8_t *data, std::size_t size) {
    const st_check_report report = st_check(dir.c_str());
    st_open_opts opts;
    opts.all_dtypes = true;
    opts.strict = true;
    st_model model;
    try {
        st_open_dir(model, dir.c_str(), opts);
        FUZZ_CHECK(report.problems.empty());
        std::int64_t covered = 0;
        for (int i = 0; i < model.n_tensors; i++) {
            const st_tensor &t = model.tensors[i];
            const int bits = st_format_dtype_bits(t.format_dtype);
            FUZZ_CHECK(bits > 0 && t.numel <= INT64_MAX / bits && t.numel * bits % 8 == 0 &&
                       t.nbytes == t.numel * bits / 8);
            FUZZ_CHECK(st_find(model, t.name.c_str()) == &t);
            FUZZ_CHECK(t.offset <= static_cast<std::int64_t>(size) &&
                       t.nbytes <= static_cast<std::int64_t>(size) - t.offset);
            covered += t.nbytes;
        }
        // Ranges tile the data region, which a sound shard has (size >= 8).
        std::uint64_t hlen = 0;
        for (int k = 7; k >= 0; k--) hlen = hlen << 8 | data[k];
        FUZZ_CHECK(static_cast<std::uint64_t>(covered) == size - 8 - hlen);
    } catch (const st_error &e) {
        FUZZ_CHECK(!report.problems.empty());
        const st_check_problem &p = report.problems.front();
        const std::string line = std::string(e.what());
        FUZZ_CHECK(line.rfind(p.file + ": ", 0) == 0);
    }
}

} // namespace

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
    check_strict(dir, data, size);
    return 0;
}
