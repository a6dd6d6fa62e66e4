// Fuzz target: slice loads (st_slice_bytes, st_load_slices) from a shard.
// Each slice is worked out here the plain way, from the whole tensor as
// st_read_raw gives it: the load must succeed exactly when that says the
// slices are sound, then give those bytes, and otherwise fail with one line;
// either way no descriptor may stay open once the model is closed.
//
// Input layout: byte 0 the options (bits 0-1: threads - 1; bit 2: direct;
// bits 3-4: the piece, one of 0 (the default), 1, 4096 and 8192 bytes);
// byte 1 the number of slices (mod 5); then per slice 7 bytes: the tensor
// (0xff: no name; bit 7: a name of the low four bits' length follows the
// record; else the tensor at this position mod the table's size, "" for an
// empty table), the dimension (signed), the forms of start (bits 0-1) and
// stop (bits 2-3), bit 6 of that byte to share the previous slice's
// destination, start and stop (16-bit signed little-endian); the rest is
// the shard. A form says what the 16-bit value v stands for: v, the
// dimension's size + v, INT64_MAX - |v| or INT64_MIN + |v|.
#include "fuzz_check.h"
#include "fuzz_fds.h"
#include "fuzz_input.h"
#include "fuzz_scratch.h"
#include "st_reader/st.h"
#include "st_reader/st_load.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

struct slice_input {
    std::optional<std::string> name; // none: a null name
    int dim = 0;
    int start_form = 0, stop_form = 0;
    std::int16_t start = 0, stop = 0;
    bool shares = false; // the previous slice's destination
    std::uint8_t tensor = 0;
};

std::int64_t coordinate(int form, std::int16_t v, std::int64_t size) {
    const std::int64_t a = v < 0 ? -static_cast<std::int64_t>(v) : v;
    switch (form) {
    case 0: return v;
    case 1: return v >= 0 ? (size <= INT64_MAX - v ? size + v : INT64_MAX) : size + v;
    case 2: return INT64_MAX - a;
    default: return INT64_MIN + a;
    }
}

// A slice as this target works it out: sound or not, and then its bytes.
struct expected {
    bool sound = false;
    std::vector<unsigned char> bytes;
};

expected cut(const st_model &model, const char *name, int dim, std::int64_t start,
             std::int64_t stop) {
    expected e;
    if (name == nullptr) return e;
    const st_tensor *t = st_find(model, name);
    if (t == nullptr) return e;
    const std::span<const std::int64_t> dims = st_shape(*t);
    if (dims.empty() || dim < 0 || static_cast<std::size_t>(dim) >= dims.size()) return e;
    std::int64_t numel = 1;
    for (const std::int64_t d : dims)
        if (__builtin_mul_overflow(numel, d, &numel)) return e;
    const int bits = st_format_dtype_bits(t->format_dtype);
    std::int64_t need_bits = 0;
    if (numel != t->numel || __builtin_mul_overflow(numel, bits, &need_bits)) return e;
    if (need_bits / 8 + (need_bits % 8 != 0) != t->nbytes) return e;
    const std::int64_t size = dims[static_cast<std::size_t>(dim)];
    if (start < 0 || stop < start || stop > size) return e;
    e.sound = true;
    if (numel == 0 || start == stop) return e;
    // numel > 0 and its bits are the tensor's bytes, which lie in the input:
    // every product below is small.
    std::int64_t outer = 1, inner = 1;
    for (int i = 0; i < dim; i++) outer *= dims[static_cast<std::size_t>(i)];
    for (std::size_t i = static_cast<std::size_t>(dim) + 1; i < dims.size(); i++) inner *= dims[i];
    if (inner * bits % 8 != 0) {
        e.sound = false;
        return e;
    }
    const std::int64_t row = inner * bits / 8;
    std::vector<unsigned char> whole(static_cast<std::size_t>(t->nbytes));
    st_read_raw(model, name, whole.data());
    for (std::int64_t o = 0; o < outer; o++)
        for (std::int64_t i = start; i < stop; i++) {
            const auto from = whole.begin() + (o * size + i) * row;
            e.bytes.insert(e.bytes.end(), from, from + row);
        }
    return e;
}

bool one_line(const st_error &err) {
    const std::string line = err.what();
    return !line.empty() && line.find('\n') == std::string::npos;
}

void run(const st_model &model, const std::vector<slice_input> &in, const st_load_opts &opts) {
    const std::size_t n = in.size();
    std::vector<std::string> names(n);
    std::vector<st_slice_item> items(n);
    std::vector<expected> want(n);
    // Each destination an exact-size allocation of its own (null when
    // empty), so that a write past a slice is a heap overflow.
    std::vector<std::unique_ptr<unsigned char[]>> bufs(n);
    bool sound = true;
    for (std::size_t i = 0; i < n; i++) {
        const slice_input &s = in[i];
        const char *name = nullptr;
        if (s.name) {
            names[i] = *s.name;
            name = names[i].c_str();
        }
        std::int64_t size = 0;
        if (name != nullptr) {
            const st_tensor *t = st_find(model, name);
            const std::span<const std::int64_t> dims =
                t ? st_shape(*t) : std::span<const std::int64_t>();
            if (s.dim >= 0 && static_cast<std::size_t>(s.dim) < dims.size())
                size = dims[static_cast<std::size_t>(s.dim)];
        }
        items[i] = {name, s.dim, coordinate(s.start_form, s.start, size),
                    coordinate(s.stop_form, s.stop, size), nullptr};
        want[i] = cut(model, name, s.dim, items[i].start, items[i].stop);
        try {
            const std::int64_t bytes = st_slice_bytes(model, items[i]);
            FUZZ_CHECK(want[i].sound && bytes == static_cast<std::int64_t>(want[i].bytes.size()));
            if (bytes > 0) bufs[i].reset(new unsigned char[static_cast<std::size_t>(bytes)]);
        } catch (const st_error &e) {
            FUZZ_CHECK(!want[i].sound && one_line(e));
        }
        items[i].dst = bufs[i].get();
        if (s.shares && i > 0) items[i].dst = items[i - 1].dst;
        sound = sound && want[i].sound && (want[i].bytes.empty() || items[i].dst != nullptr);
    }
    // Shared destinations overlap where two slices with bytes share one.
    for (std::size_t i = 0; i < n; i++)
        for (std::size_t j = i + 1; j < n; j++)
            if (!want[i].bytes.empty() && !want[j].bytes.empty() && items[i].dst == items[j].dst)
                sound = false;
    try {
        st_load_slices(model, items, opts);
        FUZZ_CHECK(sound);
        for (std::size_t i = 0; i < n; i++)
            if (!want[i].bytes.empty())
                FUZZ_CHECK(std::memcmp(items[i].dst, want[i].bytes.data(), want[i].bytes.size()) ==
                           0);
    } catch (const st_error &e) {
        FUZZ_CHECK(!sound && one_line(e));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz_input in(data, size);
    const std::uint8_t o = in.byte();
    st_load_opts opts;
    opts.threads = (o & 3) + 1;
    opts.direct = (o & 4) != 0;
    static const std::int64_t pieces[] = {0, 1, 4096, 8192};
    opts.piece = pieces[o >> 3 & 3];

    const int n = in.byte() % 5;
    std::vector<slice_input> slices(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < slices.size(); i++) {
        slice_input &s = slices[i];
        s.tensor = in.byte();
        s.dim = static_cast<std::int8_t>(in.byte());
        const std::uint8_t forms = in.byte();
        s.start_form = forms & 3;
        s.stop_form = forms >> 2 & 3;
        s.shares = (forms & 0x40) != 0;
        s.start = in.i16();
        s.stop = in.i16();
        if (s.tensor != 0xff && (s.tensor & 0x80) != 0) s.name = in.bytes(s.tensor & 0x0f);
    }

    const std::string &dir = fuzz_scratch();
    fuzz_write(dir + "/m.safetensors", in.p, in.rest());
    const int fds = open_fds();
    {
        st_open_opts open_opts;
        open_opts.all_dtypes = true;
        st_model model;
        try {
            st_open_dir(model, dir.c_str(), open_opts);
        } catch (const st_error &) {
            return 0; // fuzz_shard's concern
        }
        for (slice_input &s : slices)
            if (!s.name && s.tensor != 0xff)
                s.name = model.n_tensors == 0
                             ? std::string()
                             : std::string(model.tensors[s.tensor % model.n_tensors].name.c_str());
        run(model, slices, opts);
    }
    FUZZ_CHECK(open_fds() == fds);
    return 0;
}
