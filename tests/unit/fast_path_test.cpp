// The header view's fast path against the lenient parser: every text below
// is read through both, member by member as st_open_dir reads, and must
// give the same entries, problems, metadata counts and budget verdicts; the
// fast path must also take the entries of the common form and leave the
// others alone.
#include "fixture.h"
#include "st/st_header_fast.h"
#include "st_reader/st_header.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace st_internal;

#ifndef ST_TEST_LENIENT
#define ST_TEST_LENIENT 0
#endif

namespace {

// What a visitor sees of one entry, copied while it is valid.
struct seen_entry {
    std::string name, dtype;
    std::vector<std::int64_t> dims;
    std::int64_t begin, end, offset, nbytes, numel;
    bool loads;
    st_dtype code;
    bool known;
    st_format_dtype format;
    st_header_fault fault;
    std::int64_t a, b, c;
    bool operator==(const seen_entry &) const = default;
};

struct seen {
    std::vector<seen_entry> entries;
    st_header_fault fault = ST_HDR_OK;
    std::int64_t fault_a = 0;
    int n_metadata = 0;
    std::string metadata_kind;
    std::size_t fast = 0; // entries the fast path took
    bool operator==(const seen &o) const {
        return entries == o.entries && fault == o.fault && fault_a == o.fault_a &&
               n_metadata == o.n_metadata && metadata_kind == o.metadata_kind;
    }
};

std::ostream &operator<<(std::ostream &os, const seen &s) {
    os << "fault " << s.fault << " (" << s.fault_a << "), " << s.n_metadata << " metadata, "
       << s.entries.size() << " entries:";
    for (const seen_entry &e : s.entries) {
        os << " [" << testing::PrintToString(e.name) << " " << e.dtype << " (";
        for (std::int64_t d : e.dims) os << d << ",";
        os << ") " << e.begin << ".." << e.end << " numel " << e.numel << " fault " << e.fault
           << "]";
    }
    return os;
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
                 e.problem.fault,
                 e.problem.begin,
                 e.problem.end,
                 e.problem.file_size};
    if (!e.problem)
        for (int i = 0; i < e.n_dims; i++) s.dims.push_back(st_header_dim(e, i));
    static_cast<seen *>(context)->entries.push_back(s);
}

// Reads text through one path into view, as a shard with `data` bytes of
// data region.
seen read_text(st_header_view &view, const std::string &text, bool fast, std::int64_t data,
               std::uint64_t budget = 0) {
    seen out;
    st_header_parse_text(view, text.c_str(), text.size(),
                         8 + static_cast<std::int64_t>(text.size()) + data, collect, &out, fast,
                         budget);
    out.fault = view.problem.fault;
    out.fault_a = static_cast<std::int64_t>(view.problem.budget);
    out.n_metadata = view.n_metadata;
    out.metadata_kind = view.metadata_kind != nullptr ? view.metadata_kind : "";
    out.fast = st_header_fast_count(view);
    return out;
}

// Both paths, each in a view of its own; the fast one's result.
seen both(const std::string &text, std::int64_t data = 64, std::uint64_t budget = 0) {
    st_header_view fast_view, lenient_view;
    const seen fast = read_text(fast_view, text, true, data, budget);
    const seen lenient = read_text(lenient_view, text, false, data, budget);
    EXPECT_EQ(lenient.fast, 0u);
    EXPECT_EQ(fast, lenient) << testing::PrintToString(text);
    return fast;
}

std::string entry(const std::string &name, const std::string &body) {
    return "\"" + name + "\":" + body;
}
const std::string typical = R"({"dtype":"BF16","shape":[2,3],"data_offsets":[0,12]})";

// ---------------------------------------------------------------------------

TEST(FastPath, TakesTheCommonFormInAnyOrderAndSpacing) {
    const struct {
        const char *what;
        std::string body;
    } cases[] = {
        {"dtype shape offsets", typical},
        {"dtype offsets shape", R"({"dtype":"BF16","data_offsets":[0,12],"shape":[2,3]})"},
        {"shape dtype offsets", R"({"shape":[2,3],"dtype":"BF16","data_offsets":[0,12]})"},
        {"shape offsets dtype", R"({"shape":[2,3],"data_offsets":[0,12],"dtype":"BF16"})"},
        {"offsets dtype shape", R"({"data_offsets":[0,12],"dtype":"BF16","shape":[2,3]})"},
        {"offsets shape dtype", R"({"data_offsets":[0,12],"shape":[2,3],"dtype":"BF16"})"},
        {"spacing everywhere",
         " \t{ \"dtype\" :\r\n \"BF16\" , \"shape\" : [ 2 , 3 ] ,\"data_offsets\":[ 0 ,12 ] } "},
        {"empty shape", R"({"dtype":"F32","shape":[],"data_offsets":[0,4]})"},
        {"spaced empty shape", R"({"dtype":"F32","shape":[ ],"data_offsets":[0,4]})"},
        {"zeros", R"({"dtype":"U8","shape":[0,7],"data_offsets":[0,0]})"},
        {"15 digits", R"({"dtype":"U8","shape":[999999999999999],"data_offsets":[0,1]})"},
        {"the longest dtype text", R"({"dtype":"F8_E4M3FNUZ","shape":[1],"data_offsets":[0,1]})"},
        {"a dtype the reader does not load", R"({"dtype":"I64","shape":[1],"data_offsets":[0,8]})"},
    };
    for (const auto &c : cases) {
        const std::string text = "{\"__metadata__\":{\"format\":\"pt\"}," + entry("w", c.body) +
                                 "," + entry("", c.body) + "}";
        const seen s = both(text);
        EXPECT_EQ(s.fast, 2u) << c.what;
        ASSERT_EQ(s.entries.size(), 2u) << c.what;
        EXPECT_EQ(s.entries[0].fault, ST_HDR_OK) << c.what;
        EXPECT_EQ(s.n_metadata, 1) << c.what;
    }
    const std::string one = "{" + entry("model.layers.0.mlp.up_proj.weight", typical) + "}";
    const seen s = both(one);
    ASSERT_EQ(s.entries.size(), 1u);
    const std::int64_t start = 8 + static_cast<std::int64_t>(one.size());
    const seen_entry want{"model.layers.0.mlp.up_proj.weight",
                          "BF16",
                          {2, 3},
                          0,
                          12,
                          start,
                          12,
                          6,
                          true,
                          ST_BF16,
                          true,
                          ST_FMT_BF16,
                          ST_HDR_OK,
                          0,
                          0,
                          0};
    EXPECT_EQ(s.entries[0], want);
}

TEST(FastPath, LeavesEveryOtherFormToTheLenientParser) {
    // Each body is an entry the fast path must not take; both paths still
    // give the same result (a sound entry, a problem, or a cut header).
    const char *bodies[] = {
        R"({"dtype":"BF16","shape":[2,3],"data_offsets":[0,12],"extra":1})",
        R"({"dtype":"BF16","dtype":"F32","shape":[2,3],"data_offsets":[0,12]})",
        R"({"dtype":"BF16","shape":[2,3],"shape":[6],"data_offsets":[0,12]})",
        R"({"dtype":"bf16","shape":[2,3],"data_offsets":[0,12]})",
        R"({"dtype":"","shape":[2,3],"data_offsets":[0,12]})",
        R"({"dtype":"BF\u0031\u0036","shape":[2,3],"data_offsets":[0,12]})",
        R"({"dtype":"BF16","shape":[2,3],"data_offsets":[0,12,99]})",
        R"({"dtype":"BF16","shape":[2,3],"data_offsets":[0]})",
        R"({"dtype":"BF16","shape":[2,3],"data_offsets":[]})",
        R"({"dtype":"BF16","shape":[2,3.0],"data_offsets":[0,12]})",
        R"({"dtype":"BF16","shape":[2,3e0],"data_offsets":[0,12]})",
        R"({"dtype":"BF16","shape":[2,-0],"data_offsets":[0,12]})",
        R"({"dtype":"BF16","shape":[2,03],"data_offsets":[0,12]})",
        R"({"dtype":"BF16","shape":[2,0x3],"data_offsets":[0,12]})",
        R"({"dtype":"BF16","shape":[2,"3"],"data_offsets":[0,12]})",
        R"({"dtype":"BF16","shape":[2,null],"data_offsets":[0,12]})",
        R"({"dtype":"BF16","shape":[2,3,],"data_offsets":[0,12]})",
        R"({"dtype":"BF16","shape":[,3],"data_offsets":[0,12]})",
        R"({"dtype":"BF16","shape":[1000000000000000],"data_offsets":[0,12]})",
        R"({"dtype":"BF16","shape":[-1],"data_offsets":[0,12]})",
        R"({"dtype":"BF16","shape":[4294967296,4294967296],"data_offsets":[0,12]})",
        R"({"dtype":"BF16","shape":[2,3],"data_offsets":[12,0]})",
        R"({"dtype":"BF16","shape":[2,3],"data_offsets":[0,65]})",
        R"({"dtype":"BF16","shape":[2,3],"data_offsets":[0,1.5]})",
        R"({"dtype":"BF16","shape":[2,3],"data_offsets":["0",12]})",
        R"({"dtype":"BF16","shape":[2,3]})",
        R"({"dtype":"BF16","data_offsets":[0,12]})",
        R"({"shape":[2,3],"data_offsets":[0,12]})",
        R"({"dtype":"BF16","shape":[2,3],"data_offsets":[0,12],})",
        R"({"dtype":"BF16","shape":[2,3],"data_offsets":[0,12]])",
        R"({"dtype":"BF16" "shape":[2,3],"data_offsets":[0,12]})",
        R"({"dtype":"BF16","shape":[2,3],"data_offsets":[0,12] x})",
        R"({"dtype":"BF16","shape":{"a":2},"data_offsets":[0,12]})",
        R"({"dtype":16,"shape":[2,3],"data_offsets":[0,12]})",
        R"({"dtype" "BF16","shape":[2,3],"data_offsets":[0,12]})",
        R"({"d\u0074ype":"BF16","shape":[2,3],"data_offsets":[0,12]})",
        R"({dtype:"BF16","shape":[2,3],"data_offsets":[0,12]})",
        "{\"dtype\":\"BF16\",\"shape\":[2,\v3],\"data_offsets\":[0,12]}",
        "{\"dtype\":\"BF16\",\"shape\":[2,3],\f\"data_offsets\":[0,12]}",
        R"({})",
        R"([])",
        R"(7)",
        R"("BF16")",
    };
    for (const char *body : bodies) {
        EXPECT_EQ(both("{" + entry("a", body) + "}").fast, 0u) << body;
        // An entry after it is read the same by both (and may be taken).
        both("{" + entry("a", body) + "," + entry("b", typical) + "}");
    }
    // An empty dtype text is no dtype of the format, on either path: the
    // open refuses it as unsupported.
    const seen empty =
        both("{" + entry("a", R"({"dtype":"","shape":[2,3],"data_offsets":[0,12]})") + "}");
    ASSERT_EQ(empty.entries.size(), 1u);
    EXPECT_FALSE(empty.entries[0].known);
    EXPECT_FALSE(empty.entries[0].loads);
    // Names the fast path leaves alone: escapes, bytes outside printable
    // ASCII, an over-long one, and the metadata key with an entry's form.
    const std::string names[] = {
        "a\\u0041",     "a\\\"b",
        "caf\xc3\xa9",  std::string("a\x01", 2),
        "a\x7f",        std::string(J_STR_MAX + 1, 'n'),
        "__metadata__", "a\\u0000b",
    };
    for (const std::string &name : names) {
        const seen s = both("{" + entry(name, typical) + "}");
        EXPECT_EQ(s.fast, 0u) << testing::PrintToString(name);
    }
    // The longest name that is not cut is taken.
    EXPECT_EQ(both("{" + entry(std::string(J_STR_MAX, 'n'), typical) + "}").fast, 1u);
}

TEST(FastPath, EveryCutOfAHeaderReadsTheSame) {
    // A header cut at every byte, as a truncated or hostile file may end
    // (the text ends at the cut), and with one byte dropped at every place.
    const std::string text = "{\"__metadata__\":{\"k\":\"v\"}," + entry("a.w", typical) + "," +
                             entry("b", R"({"shape":[],"data_offsets":[12,16],"dtype":"F32"})") +
                             "}";
    std::size_t fast = 0;
    for (std::size_t n = 0; n <= text.size(); n++) {
        fast += both(text.substr(0, n)).fast;
        std::string dropped = text;
        dropped.erase(std::min(n, text.size() - 1), 1);
        both(dropped);
    }
    EXPECT_GT(fast, 0u); // the cuts after the first entry's '}' still take it
}

// Verdicts of both paths for each budget from lo to hi in steps; how many
// budgets refused the header.
int budget_sweep(const std::string &warm_up, const std::string &text, std::uint64_t lo,
                 std::uint64_t hi, std::uint64_t step) {
    int refused = 0;
    for (std::uint64_t budget = lo; budget <= hi; budget += step) {
        st_header_view fast_view, lenient_view;
        if (!warm_up.empty()) {
            read_text(fast_view, warm_up, true, 64);
            read_text(lenient_view, warm_up, false, 64);
        }
        const seen fast = read_text(fast_view, text, true, 1 << 20, budget);
        const seen lenient = read_text(lenient_view, text, false, 1 << 20, budget);
        EXPECT_EQ(fast, lenient) << "budget " << budget;
        refused += fast.fault == ST_HDR_OVER_BUDGET;
    }
    return refused;
}

TEST(FastPath, TheBudgetGivesTheSameVerdict) {
    // Entries the fast path takes charge what their lenient trees would:
    // their first block, their stack room, and for a long name a block of
    // its own, whose size then sizes the blocks after it.
    const std::string long_name(6000, 'x');
    std::string text = "{" + entry("a", typical) + "," + entry(long_name, typical) + "," +
                       R"("__metadata__":{"list":[)";
    for (int i = 0; i < 300; i++) text += (i ? "," : "") + std::to_string(i);
    text += "]}," + entry("b", R"({"dtype":"U8","shape":[1],"data_offsets":[0,1],"x":"y"})") + "," +
            entry("c", typical) + "}";
    const int cold = budget_sweep("", text, 16 * 1024, 48 * 1024, 64);
    // Blocks kept from a larger header are counted as the parse moves into them.
    std::string big = "{";
    for (int i = 0; i < 500; i++) big += (i ? "," : "") + entry("w" + std::to_string(i), typical);
    big += "}";
    const int warm = budget_sweep(big, text, 16 * 1024, 48 * 1024, 64);
    // Both outcomes occur in each sweep, so the boundary lies inside it.
    const int steps = (48 - 16) * 1024 / 64 + 1;
    EXPECT_GT(cold, 0);
    EXPECT_LT(cold, steps);
    EXPECT_GT(warm, 0);
    EXPECT_LT(warm, steps);
}

TEST(FastPath, ThisBinaryReadsHeadersThroughItsPath) {
    // st_unit_tests reads every header through the fast path, and
    // st_unit_tests_lenient (the same tables) through the lenient parser
    // alone.
    EXPECT_EQ(st_header_fast(), !ST_TEST_LENIENT);
    scratch_dir dir;
    const std::string header = "{" + entry("a", typical) + "," + entry("b", typical) + "}";
    const std::string path = dir.file("m.safetensors");
    write_file(path, shard_bytes(header, pattern(12)));
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    st_header_view view;
    seen out;
    st_header_read(view, fd, collect, &out);
    close(fd);
    EXPECT_EQ(out.entries.size(), 2u);
    EXPECT_EQ(st_header_fast_count(view), ST_TEST_LENIENT ? 0u : 2u);
    // A tool's whole-tree read keeps the lenient tree.
    st_header_view tree;
    const int fd2 = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd2, 0);
    st_header_read(tree, fd2);
    close(fd2);
    EXPECT_EQ(tree.entries.size(), 2u);
    EXPECT_EQ(st_header_fast_count(tree), 0u);
}

} // namespace
