// Fuzz target: the writer (st_serialize, st_save_file). Whether the input is
// one the writer takes is worked out here from what it promises; a refused
// input must fail with one "st_write: " line and leave the file it would
// have replaced as it was, a taken one must give the same bytes both ways,
// in the promised layout, which the reader opens (all dtypes) to exactly
// the tensors and metadata that went in and the checker finds sound.
//
// Input layout: byte 0 (bits 0-2: tensors, mod 5; bit 3: metadata; bits
// 4-5: st_save_file's threads - 1; bit 6: direct); then per tensor its name
// (a length byte, low six bits, and the bytes), its dtype (a byte mod
// ST_N_FORMAT_DTYPES + 3, the last three values none), a byte whose bits 0-2
// give the dimensions (mod 5) and whose bit 7 says a signed byte follows to
// add to the data's length, and a byte per dimension (0-239 as is, the rest
// from a table of extremes and negative sizes); then, with metadata, a count
// (mod 4) and per member a key and a value as names are given. The data are
// the input's bytes taken in turn, round again from its first.
#include "fuzz_check.h"
#include "fuzz_fds.h"
#include "fuzz_input.h"
#include "fuzz_scratch.h"
#include "st_reader/st.h"
#include "st_reader/st_check.h"
#include "st_reader/st_header.h"
#include "st_reader/st_write.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct tensor_input {
    std::string name;
    int dtype = 0;
    std::vector<std::int64_t> shape;
    std::unique_ptr<unsigned char[]> data; // exact size, null when empty
    std::size_t nbytes = 0;
};

// Well-formed UTF-8: no stray or missing continuation bytes, no overlong
// form, no surrogate, nothing past U+10FFFF.
bool utf8_valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0, least = 0;
        if (c < 0x80) {
            i++;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            n = 1, cp = c & 0x1f, least = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2, cp = c & 0x0f, least = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3, cp = c & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (s.size() - i - 1 < n) return false;
        for (std::size_t k = 1; k <= n; k++) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xc0) != 0x80) return false;
            cp = cp << 6 | (b & 0x3f);
        }
        if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += n + 1;
    }
    return true;
}

// The data's order the writer promises, first first.
int data_rank(st_format_dtype d) {
    static const char *const order[] = {
        "U64", "I64", "F64",     "C64",         "F32",         "U32",     "I32",     "BF16",
        "F16", "U16", "I16",     "F8_E5M2FNUZ", "F8_E4M3FNUZ", "F8_E8M0", "F8_E4M3", "F8_E5M2",
        "I8",  "U8",  "F6_E3M2", "F6_E2M3",     "F4",          "BOOL"};
    for (int r = 0; r < static_cast<int>(std::size(order)); r++)
        if (std::strcmp(order[r], st_format_dtype_text(d)) == 0) return r;
    FUZZ_CHECK(false);
    return -1;
}

// Bytes the shape needs in dtype d; -1 where the writer must refuse it.
std::int64_t need_bytes(int d, const std::vector<std::int64_t> &shape) {
    if (d < 0 || d >= ST_N_FORMAT_DTYPES) return -1;
    std::int64_t numel = 1, bits = 0;
    for (const std::int64_t n : shape)
        if (n < 0 || __builtin_mul_overflow(numel, n, &numel)) return -1;
    if (__builtin_mul_overflow(numel, st_format_dtype_bits(static_cast<st_format_dtype>(d)),
                               &bits) ||
        bits % 8 != 0)
        return -1;
    return bits / 8;
}

std::int64_t dimension(std::uint8_t b) {
    static const std::int64_t extremes[] = {
        -1,        -2,        INT64_MIN,       INT64_MAX, 1LL << 31, 1LL << 32, 1LL << 62,
        1LL << 61, 1LL << 40, (1LL << 60) + 1, 0,         1,         2,         3,
        4096,      -4096};
    return b < 0xf0 ? b : extremes[b - 0xf0];
}

std::string read_file(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    struct stat st;
    FUZZ_CHECK(fstat(fd, &st) == 0);
    std::string s(static_cast<std::size_t>(st.st_size), '\0');
    FUZZ_CHECK(pread(fd, s.data(), s.size(), 0) == st.st_size);
    FUZZ_CHECK(close(fd) == 0);
    return s;
}

int files_in(const std::string &dir) {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) n += e.exists() ? 1 : 0;
    return n;
}

bool st_write_line(const st_error &e) {
    const std::string line = e.what();
    return line.rfind("st_write: ", 0) == 0 && line.find('\n') == std::string::npos;
}

// The file the writer made: its layout, and what the reader and the checker
// make of it.
void check_written(const std::string &dir, const std::string &file,
                   const std::vector<tensor_input> &in, const st_write_metadata *metadata) {
    FUZZ_CHECK(file.size() >= 8);
    std::uint64_t hlen = 0;
    for (int k = 7; k >= 0; k--) hlen = hlen << 8 | static_cast<unsigned char>(file[k]);
    FUZZ_CHECK(hlen % 8 == 0 && hlen <= file.size() - 8);
    const std::string_view header(file.data() + 8, hlen);
    FUZZ_CHECK(header.find_last_not_of(' ') != std::string_view::npos &&
               header[header.find_last_not_of(' ')] == '}');
    FUZZ_CHECK(header.rfind(metadata ? "{\"__metadata__\":{" : "{", 0) == 0);

    // Data by rank, then by the names' bytes, from the header's end on.
    std::vector<std::size_t> order(in.size());
    for (std::size_t i = 0; i < order.size(); i++) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const int ra = data_rank(static_cast<st_format_dtype>(in[a].dtype));
        const int rb = data_rank(static_cast<st_format_dtype>(in[b].dtype));
        return ra != rb ? ra < rb : in[a].name < in[b].name;
    });

    st_open_opts opts;
    opts.all_dtypes = true;
    st_model model;
    st_open_dir(model, dir.c_str(), opts);
    FUZZ_CHECK(model.n_tensors == static_cast<int>(in.size()));
    auto at = static_cast<std::int64_t>(8 + hlen);
    std::vector<unsigned char> got;
    for (const std::size_t i : order) {
        const tensor_input &t = in[i];
        const st_tensor *r = st_find(model, t.name.c_str());
        FUZZ_CHECK(r != nullptr && r->name == t.name);
        FUZZ_CHECK(r->format_dtype == t.dtype);
        const std::span<const std::int64_t> dims = st_shape(*r);
        FUZZ_CHECK(std::equal(dims.begin(), dims.end(), t.shape.begin(), t.shape.end()));
        FUZZ_CHECK(r->offset == at && r->nbytes == static_cast<std::int64_t>(t.nbytes));
        at += r->nbytes;
        got.assign(t.nbytes, 0);
        st_read_raw(model, t.name.c_str(), got.data());
        FUZZ_CHECK(t.nbytes == 0 || std::memcmp(got.data(), t.data.get(), t.nbytes) == 0);
    }
    FUZZ_CHECK(at == static_cast<std::int64_t>(file.size()));

    st_header_view view;
    const int fd = model.fds[0];
    st_header_read(view, fd);
    FUZZ_CHECK(!view.problem && view.n_metadata == (metadata ? 1 : 0));
    FUZZ_CHECK(view.metadata.size() == (metadata ? metadata->size() : 0));
    if (metadata) {
        std::size_t k = 0;
        for (const auto &[key, value] : *metadata) {
            const st_header_meta &m = view.metadata[k++];
            FUZZ_CHECK(std::string_view(m.key, m.key_len) == key);
            FUZZ_CHECK(m.value != nullptr && std::string_view(m.value, m.value_len) == value);
        }
    }
    FUZZ_CHECK(st_check(dir.c_str()).problems.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz_input in(data, size);
    const std::uint8_t o = in.byte();
    std::vector<tensor_input> tensors(static_cast<std::size_t>((o & 7) % 5));
    const bool has_metadata = (o & 8) != 0;
    st_write_opts wopts;
    wopts.threads = (o >> 4 & 3) + 1;
    wopts.direct = (o & 0x40) != 0;

    bool takes = true;
    std::size_t next = 0; // the data's next byte of the input
    for (tensor_input &t : tensors) {
        t.name = in.bytes(in.byte() & 0x3f);
        t.dtype = in.byte() % (ST_N_FORMAT_DTYPES + 3);
        if (t.dtype >= ST_N_FORMAT_DTYPES)
            t.dtype = t.dtype == ST_N_FORMAT_DTYPES ? -1 : 1000 * t.dtype;
        const std::uint8_t form = in.byte();
        const int n_dims = (form & 7) % 5;
        const int delta = (form & 0x80) != 0 ? static_cast<std::int8_t>(in.byte()) : 0;
        for (int i = 0; i < n_dims; i++) t.shape.push_back(dimension(in.byte()));
        const std::int64_t need = need_bytes(t.dtype, t.shape);
        const std::int64_t base = need >= 0 && need <= 4096 ? need : 0;
        t.nbytes = static_cast<std::size_t>(std::max<std::int64_t>(0, base + delta));
        takes = takes && need == static_cast<std::int64_t>(t.nbytes) && utf8_valid(t.name) &&
                t.name != "__metadata__" && t.name.find('\0') == std::string::npos;
        if (t.nbytes > 0) {
            t.data.reset(new unsigned char[t.nbytes]);
            for (std::size_t k = 0; k < t.nbytes; k++, next++)
                t.data[k] = size > 0 ? data[next % size] : static_cast<unsigned char>(k);
        }
    }
    for (std::size_t i = 0; i < tensors.size(); i++)
        for (std::size_t j = i + 1; j < tensors.size(); j++)
            takes = takes && tensors[i].name != tensors[j].name;
    st_write_metadata metadata;
    if (has_metadata)
        for (int m = in.byte() % 4; m > 0; m--) {
            std::string key = in.bytes(in.byte() & 0x3f);
            std::string value = in.bytes(in.byte() & 0x3f);
            // A key given again is not inserted: only the first counts.
            const bool valid = utf8_valid(key) && utf8_valid(value);
            if (metadata.emplace(std::move(key), std::move(value)).second) takes = takes && valid;
        }
    const st_write_metadata *meta = has_metadata ? &metadata : nullptr;

    std::vector<st_write_tensor> list;
    for (const tensor_input &t : tensors)
        list.push_back(
            {t.name, static_cast<st_format_dtype>(t.dtype), t.shape, t.data.get(), t.nbytes});

    const std::string &dir = fuzz_scratch();
    const std::string path = dir + "/m.safetensors";
    // The file a refused save must leave as it was: a sound shard.
    static const std::string old("\x08\0\0\0\0\0\0\0{}      ", 16);
    fuzz_write(path, reinterpret_cast<const std::uint8_t *>(old.data()), old.size());
    const int fds = open_fds();

    std::string bytes;
    bool serialized = false;
    try {
        bytes = st_serialize(list, meta);
        serialized = true;
    } catch (const st_error &e) {
        FUZZ_CHECK(st_write_line(e));
    }
    FUZZ_CHECK(serialized == takes);
    bool saved = false;
    try {
        st_save_file(path.c_str(), list, meta, wopts);
        saved = true;
    } catch (const st_error &e) {
        FUZZ_CHECK(st_write_line(e));
        FUZZ_CHECK(read_file(path) == old && files_in(dir) == 1);
    }
    FUZZ_CHECK(saved == takes);
    if (saved) {
        FUZZ_CHECK(read_file(path) == bytes);
        check_written(dir, bytes, tensors, meta);
    }
    FUZZ_CHECK(open_fds() == fds);
    return 0;
}
