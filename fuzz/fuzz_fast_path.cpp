// Fuzz target: the header view's fast path against the lenient parser. The
// input is a header text read member by member, as st_open_dir reads it,
// once with the fast path and once with the lenient parser alone: both must
// visit the same entries with the same fields and problems, count the same
// metadata, and reach the same verdict (root, budget), in a fresh view and
// again in the same view with the blocks kept from the first read.
//
// Input layout: byte 0 chooses the data region's size (its high four bits,
// in units of 16 bytes) and whether bytes 1 and 2 set a small budget (bit
// 0: 16 KiB plus their value times 4, so that budgets between one block and
// a few fall inside the range a small header reaches); the rest is the text.
#include "fuzz_check.h"
#include "st/st_header_fast.h"
#include "st_reader/st_header.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace st_internal;

namespace {

struct seen_entry {
    std::string name, dtype;
    std::vector<std::int64_t> dims;
    std::int64_t begin, end, offset, nbytes, numel;
    bool loads;
    st_dtype code;
    bool known;
    st_format_dtype format;
    st_header_problem problem;
};

bool same(const seen_entry &a, const seen_entry &b) {
    return a.name == b.name && a.dtype == b.dtype && a.dims == b.dims && a.begin == b.begin &&
           a.end == b.end && a.offset == b.offset && a.nbytes == b.nbytes && a.numel == b.numel &&
           a.loads == b.loads && (!a.loads || a.code == b.code) && a.known == b.known &&
           (!a.known || a.format == b.format) && a.problem.fault == b.problem.fault &&
           a.problem.hlen == b.problem.hlen && a.problem.budget == b.problem.budget &&
           a.problem.begin == b.problem.begin && a.problem.end == b.problem.end &&
           a.problem.file_size == b.problem.file_size;
}

void collect(void *context, const st_header_entry &e) {
    seen_entry s{std::string(e.name_view()),
                 std::string(e.dtype_view()),
                 {},
                 e.begin,
                 e.end,
                 e.offset,
                 e.nbytes,
                 e.numel,
                 e.reader_loads,
                 e.reader_dtype,
                 e.format_known,
                 e.format_dtype,
                 e.problem};
    // Texts and dimensions are valid only now.
    if (!e.problem)
        for (int i = 0; i < e.n_dims; i++) s.dims.push_back(st_header_dim(e, i));
    static_cast<std::vector<seen_entry> *>(context)->push_back(std::move(s));
}

struct reading {
    std::vector<seen_entry> entries;
    st_header_problem problem;
    int n_metadata = 0;
    const char *metadata_kind = nullptr;
    std::size_t fast = 0;
};

reading read(st_header_view &view, const char *text, std::size_t hlen, std::int64_t data, bool fast,
             std::uint64_t budget) {
    reading r;
    st_header_parse_text(view, text, hlen, 8 + static_cast<std::int64_t>(hlen) + data, collect,
                         &r.entries, fast, budget);
    r.problem = view.problem;
    r.n_metadata = view.n_metadata;
    r.metadata_kind = view.metadata_kind;
    r.fast = st_header_fast_count(view);
    return r;
}

void check_same(const reading &fast, const reading &lenient) {
    FUZZ_CHECK(lenient.fast == 0);
    FUZZ_CHECK(fast.fast <= fast.entries.size());
    FUZZ_CHECK(fast.problem.fault == lenient.problem.fault);
    FUZZ_CHECK(fast.problem.budget == lenient.problem.budget);
    FUZZ_CHECK(fast.n_metadata == lenient.n_metadata);
    FUZZ_CHECK((fast.metadata_kind == nullptr) == (lenient.metadata_kind == nullptr));
    FUZZ_CHECK(fast.metadata_kind == nullptr ||
               std::strcmp(fast.metadata_kind, lenient.metadata_kind) == 0);
    FUZZ_CHECK(fast.entries.size() == lenient.entries.size());
    for (std::size_t i = 0; i < fast.entries.size(); i++)
        FUZZ_CHECK(same(fast.entries[i], lenient.entries[i]));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const std::int64_t region = (data[0] >> 4) * 16;
    std::uint64_t budget = 0;
    std::size_t skip = 1;
    if ((data[0] & 1) != 0 && size >= 3) {
        budget = 16 * 1024 + (static_cast<std::uint64_t>(data[1]) | data[2] << 8) * 4;
        skip = 3;
    }
    // An exact-size heap copy with its NUL, so that a read past it is a heap
    // overflow.
    const std::size_t hlen = size - skip;
    std::unique_ptr<char[]> text(new char[hlen + 1]);
    std::memcpy(text.get(), data + skip, hlen);
    text[hlen] = '\0';

    st_header_view fast_view, lenient_view;
    for (int round = 0; round < 2; round++) {
        const reading fast = read(fast_view, text.get(), hlen, region, true, budget);
        const reading lenient = read(lenient_view, text.get(), hlen, region, false, budget);
        check_same(fast, lenient);
    }
    return 0;
}
