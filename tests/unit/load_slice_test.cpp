// Slice loads and shapes in the table: every slice equals the one cut from
// the whole tensor, whatever the dimension, the threads, the pieces and the
// read mode, and each bad slice gives its one line before anything is read.
#include "expect_fatal.h"
#include "fixture.h"
#include "st_reader/st_load.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct slice_tensor {
    std::string name, dtype;
    std::vector<std::int64_t> dims;
    int bits;
    std::int64_t nbytes = -1; // -1: what dtype and shape need
};

// Tensors of every kind the cases cut: rows of a few bytes and of more than
// a block, a wide dtype, a sub-byte one, no elements, no dimensions, and a
// data range that disagrees with the shape.
const std::vector<slice_tensor> tensors = {
    {"f32", "F32", {5, 6, 7}, 32},        {"bf16", "BF16", {37, 300}, 16},
    {"i64", "I64", {1000}, 64},           {"u8", "U8", {64, 9000}, 8},
    {"bool", "BOOL", {3, 1, 5}, 8},       {"zero", "F32", {4, 0, 3}, 32},
    {"scalar", "F32", {}, 32},            {"f4", "F4", {6, 4}, 4},
    {"short", "U8", {4, 4}, 8, 15},
};

// Bytes that repeat with no short period, so that a range read from the
// wrong place never matches by chance.
std::string noise(std::size_t n, std::uint64_t seed) {
    std::string s(n, '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (std::size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = static_cast<char>(x >> 56);
    }
    return s;
}

std::int64_t span_of(const slice_tensor &t) {
    if (t.nbytes >= 0) return t.nbytes;
    std::int64_t n = 1;
    for (std::int64_t d : t.dims) n *= d;
    return (n * t.bits + 7) / 8;
}

// One shard of all of them, its data region off the 4096 grid.
struct slice_model {
    std::string path;
    std::vector<std::string> datas;
};

slice_model write_slice_model(const std::string &dir) {
    slice_model sm;
    std::string header = "{", data;
    for (std::size_t i = 0; i < tensors.size(); i++) {
        const slice_tensor &t = tensors[i];
        const std::string bytes = noise(static_cast<std::size_t>(span_of(t)), i + 1);
        std::string shape;
        for (std::size_t k = 0; k < t.dims.size(); k++)
            shape += (k ? "," : "") + std::to_string(t.dims[k]);
        header += (i ? "," : "") + std::string("\"") + t.name + R"(":{"dtype":")" + t.dtype +
                  R"(","shape":[)" + shape + R"(],"data_offsets":[)" +
                  std::to_string(data.size()) + "," + std::to_string(data.size() + bytes.size()) +
                  "]}";
        data += bytes;
        sm.datas.push_back(bytes);
    }
    header += "}";
    sm.path = dir + "/m.safetensors";
    write_file(sm.path, shard_bytes(header, data));
    return sm;
}

// The slice cut from the whole tensor's bytes, in row-major order.
std::string cut(const slice_tensor &t, const std::string &whole, int d, std::int64_t a,
                std::int64_t b) {
    std::int64_t inner = 1, outer = 1;
    for (std::size_t k = static_cast<std::size_t>(d) + 1; k < t.dims.size(); k++) inner *= t.dims[k];
    for (int k = 0; k < d; k++) outer *= t.dims[static_cast<std::size_t>(k)];
    const std::int64_t row = inner * t.bits / 8, stride = t.dims[static_cast<std::size_t>(d)] * row;
    std::string out;
    for (std::int64_t o = 0; o < outer; o++)
        out += whole.substr(static_cast<std::size_t>(o * stride + a * row),
                            static_cast<std::size_t>((b - a) * row));
    return out;
}

int index_of(const std::string &name) {
    for (std::size_t i = 0; i < tensors.size(); i++)
        if (tensors[i].name == name) return static_cast<int>(i);
    return -1;
}

// Where the direct cases make their model: the build tree, where the tests
// run, when its file system takes O_DIRECT (a tmpfs /tmp does not, and the
// loader then reads through the page cache, which the cases still check).
std::string direct_dir_parent() {
    try {
        scratch_dir probe(".");
        write_file(probe.file("p"), std::string(4096, 'x'));
        const int fd = open(probe.file("p").c_str(), O_RDONLY | O_DIRECT);
        if (fd >= 0) {
            close(fd);
            return ".";
        }
    } catch (const std::exception &) {
        // Not writable: the temporary directory.
    }
    return std::filesystem::temp_directory_path().string();
}

st_open_opts every_dtype() {
    st_open_opts o;
    o.all_dtypes = true;
    return o;
}

// The model of every tensor above, written under parent and opened with
// every dtype of the format.
struct opened_model {
    explicit opened_model(const std::string &parent = std::filesystem::temp_directory_path())
        : dir(parent), sm(write_slice_model(dir.path())) {
        st_load_shard(m, sm.path.c_str(), every_dtype());
        st_build_index(m);
    }
    scratch_dir dir;
    slice_model sm;
    st_model m;
};

struct slice_case {
    const char *name;
    int dim;
    std::int64_t start, stop;
};

void PrintTo(const slice_case &c, std::ostream *os) {
    *os << c.name << " dim " << c.dim << " [" << c.start << ", " << c.stop << ")";
}

const std::vector<slice_case> cases = {
    {"f32", 0, 1, 4},  {"f32", 1, 2, 5},  {"f32", 2, 0, 7},  {"f32", 2, 3, 4},
    {"f32", 1, 0, 6},  {"f32", 0, 2, 2},  {"bf16", 0, 0, 37}, {"bf16", 1, 1, 299},
    {"bf16", 1, 150, 225}, {"bf16", 0, 36, 37}, {"i64", 0, 250, 500}, {"i64", 0, 999, 1000},
    {"u8", 1, 2000, 8000}, {"u8", 1, 4095, 4097}, {"u8", 0, 3, 61}, {"bool", 2, 1, 3},
    {"bool", 1, 0, 1}, {"zero", 0, 1, 3},  {"zero", 2, 0, 3}, {"f4", 0, 1, 5},
};

class SliceLoad : public testing::TestWithParam<load_case> {};

TEST_P(SliceLoad, EverySliceEqualsTheOneCutFromTheWholeTensor) {
    const load_case mode = GetParam();
    const opened_model om(mode.direct ? direct_dir_parent()
                                      : std::filesystem::temp_directory_path().string());
    const st_model &m = om.m;
    const slice_model &sm = om.sm;
    st_load_opts o;
    o.threads = mode.threads;
    o.piece = mode.piece;
    o.direct = mode.direct;
    // One case at a time, then all of them in one load, each one byte past
    // the last (odd addresses for every destination but the first).
    std::vector<std::string> outs, wants;
    std::vector<st_slice_item> all;
    for (const slice_case &c : cases) {
        const int i = index_of(c.name);
        wants.push_back(cut(tensors[static_cast<std::size_t>(i)],
                            sm.datas[static_cast<std::size_t>(i)], c.dim, c.start, c.stop));
        st_slice_item item{c.name, c.dim, c.start, c.stop, nullptr};
        ASSERT_EQ(st_slice_bytes(m, item), static_cast<std::int64_t>(wants.back().size()))
            << testing::PrintToString(c);
        std::string out(wants.back().size(), '\0');
        item.dst = out.data();
        st_load_slices(m, {&item, 1}, o);
        EXPECT_TRUE(out == wants.back()) << testing::PrintToString(c);
        outs.emplace_back(wants.back().size() + 1, '\0');
    }
    for (std::size_t k = 0; k < cases.size(); k++)
        all.push_back({cases[k].name, cases[k].dim, cases[k].start, cases[k].stop,
                       outs[k].data() + (k > 0 ? 1 : 0)});
    st_load_slices(m, all, o);
    for (std::size_t k = 0; k < cases.size(); k++)
        EXPECT_TRUE(outs[k].substr(k > 0 ? 1 : 0, wants[k].size()) == wants[k])
            << testing::PrintToString(cases[k]);
}

INSTANTIATE_TEST_SUITE_P(Slices, SliceLoad,
                         testing::Values(load_case{1, 0, false}, load_case{4, 4096, false},
                                         load_case{1, 0, true}, load_case{4, 4096, true},
                                         load_case{3, 8192, true}),
                         [](const testing::TestParamInfo<load_case> &i) {
                             return "threads" + std::to_string(i.param.threads) + "_piece" +
                                    std::to_string(i.param.piece) +
                                    (i.param.direct ? "_direct" : "_buffered");
                         });

TEST(SliceLoadDirect, ShortRangesLeaveThePageCacheAlone) {
    const std::string parent = direct_dir_parent();
    if (parent != ".") GTEST_SKIP() << "the build tree does not take O_DIRECT";
    const opened_model om(parent);
    const st_tensor *u8 = st_find(om.m, "u8");
    ASSERT_NE(u8, nullptr);
    drop_cache(om.sm.path); // after the open read the header
    ASSERT_EQ(cached_pages(om.sm.path, u8->offset, u8->nbytes), 0);
    // 64 ranges of 1000 bytes, none on the block grid.
    std::string out(64 * 1000, '\0');
    const st_slice_item item = {"u8", 1, 4000, 5000, out.data()};
    st_load_opts o;
    o.direct = true;
    o.threads = 2;
    st_load_slices(om.m, {&item, 1}, o);
    EXPECT_TRUE(out == cut(tensors[static_cast<std::size_t>(index_of("u8"))],
                           om.sm.datas[static_cast<std::size_t>(index_of("u8"))], 1, 4000, 5000));
    EXPECT_EQ(cached_pages(om.sm.path, u8->offset, u8->nbytes), 0);
}

TEST(SliceShape, TheTableKeepsEveryShapeAsTheHeaderGaveIt) {
    const opened_model om;
    const st_model &m = om.m;
    for (const slice_tensor &t : tensors) {
        const std::span<const std::int64_t> dims = st_shape(m, t.name.c_str());
        EXPECT_EQ(std::vector<std::int64_t>(dims.begin(), dims.end()), t.dims) << t.name;
        // Through the table entry too, and the name after its dimensions intact.
        const st_tensor *e = st_find(m, t.name.c_str());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(st_shape(*e).data(), dims.data());
        EXPECT_EQ(e->name, t.name);
    }
    EXPECT_FATAL(st_shape(m, "nope"), "missing tensor: nope\n");
}

TEST(SliceShape, AStrictOpenKeepsThemToo) {
    // The strict open registers from the checked tree, not member by member.
    scratch_dir dir;
    const std::string header =
        R"({"a":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]},)"
        R"("b":{"dtype":"U8","shape":[],"data_offsets":[24,25]},)"
        R"("c":{"dtype":"I64","shape":[1,0,7],"data_offsets":[25,25]}})";
    write_file(dir.file("m.safetensors"), shard_bytes(header, std::string(25, 'x')));
    st_open_opts strict = every_dtype();
    strict.strict = true;
    st_model m;
    st_open_dir(m, dir.path().c_str(), strict);
    const auto dims = [&](const char *name) {
        const auto d = st_shape(m, name);
        return std::vector<std::int64_t>(d.begin(), d.end());
    };
    EXPECT_EQ(dims("a"), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(dims("b"), std::vector<std::int64_t>{});
    EXPECT_EQ(dims("c"), (std::vector<std::int64_t>{1, 0, 7}));
}

TEST(SliceShape, AppendedRecordsKeepTheirDimensionsWhateverTheNames) {
    st_model m;
    st_init(m);
    // Names of every length, so that dimensions land at every alignment
    // of the pool and across its blocks.
    std::vector<std::string> names;
    for (int i = 0; i < 3000; i++) names.push_back(std::string(static_cast<std::size_t>(i % 23), 'n') + std::to_string(i));
    for (int i = 0; i < 3000; i++) {
        st_tensor t;
        t.name = {names[static_cast<std::size_t>(i)].c_str(), names[static_cast<std::size_t>(i)].size()};
        const std::vector<std::int64_t> dims(static_cast<std::size_t>(i % 5), i);
        st_append(m, t, dims);
    }
    st_tensor plain;
    plain.name = {"plain", 5};
    plain.n_dims = 3; // ignored: no dimensions given
    st_append(m, plain);
    for (int i = 0; i < 3000; i++) {
        const st_tensor &t = m.tensors[i];
        EXPECT_EQ(t.name, names[static_cast<std::size_t>(i)]);
        const auto dims = st_shape(t);
        EXPECT_EQ(std::vector<std::int64_t>(dims.begin(), dims.end()),
                  std::vector<std::int64_t>(static_cast<std::size_t>(i % 5), i));
    }
    EXPECT_TRUE(st_shape(m.tensors[3000]).empty());
}

struct bad_slice {
    slice_case c;
    const char *line;
};

void PrintTo(const bad_slice &b, std::ostream *os) { PrintTo(b.c, os); }

class SliceRefused : public testing::TestWithParam<bad_slice> {};

TEST_P(SliceRefused, OneLineBeforeAnythingIsRead) {
    const opened_model om;
    const st_model &m = om.m;
    const bad_slice b = GetParam();
    std::string out(1 << 20, '\0');
    // After a sound slice, so that the line is the bad one's.
    const st_slice_item items[2] = {{"f32", 0, 0, 1, out.data()},
                                    {b.c.name, b.c.dim, b.c.start, b.c.stop, out.data() + 4096}};
    EXPECT_FATAL(st_load_slices(m, items), b.line);
    EXPECT_FATAL(st_slice_bytes(m, items[1]), b.line);
}

INSTANTIATE_TEST_SUITE_P(
    Slices, SliceRefused,
    testing::Values(
        bad_slice{{"nope", 0, 0, 1}, "missing tensor: nope\n"},
        bad_slice{{"scalar", 0, 0, 1},
                  "st_load: tensor 'scalar' is a scalar: it has no dimension to slice\n"},
        bad_slice{{"f32", 3, 0, 1}, "st_load: tensor 'f32' has 3 dimensions: no dimension 3\n"},
        bad_slice{{"f32", -1, 0, 1}, "st_load: tensor 'f32' has 3 dimensions: no dimension -1\n"},
        bad_slice{{"f32", 1, 0, 7},
                  "st_load: tensor 'f32': range [0, 7) lies outside dimension 1 of size 6\n"},
        bad_slice{{"f32", 1, -1, 2},
                  "st_load: tensor 'f32': range [-1, 2) lies outside dimension 1 of size 6\n"},
        bad_slice{{"f32", 1, 4, 3},
                  "st_load: tensor 'f32': range [4, 3) lies outside dimension 1 of size 6\n"},
        bad_slice{{"zero", 1, 0, 1},
                  "st_load: tensor 'zero': range [0, 1) lies outside dimension 1 of size 0\n"},
        bad_slice{{"short", 0, 0, 1}, "st_load: tensor 'short': dtype U8 and shape [4, 4] need "
                                      "16 bytes, its data_offsets hold 15\n"},
        bad_slice{{"f4", 1, 0, 2}, "st_load: tensor 'f4': an index of dimension 1 is 1 elements "
                                   "of 4 bits, not whole bytes\n"}),
    [](const testing::TestParamInfo<bad_slice> &i) { return "case" + std::to_string(i.index); });

TEST(SliceRefusedList, OverlappingDestinationsAndMissingOnes) {
    const opened_model om;
    const st_model &m = om.m;
    std::string out(4096, '\0');
    // f32 dim 0 [0, 2) is 336 bytes: a second slice 100 bytes on shares them.
    const st_slice_item overlap[2] = {{"f32", 0, 0, 2, out.data()},
                                      {"i64", 0, 0, 1, out.data() + 100}};
    EXPECT_FATAL(st_load_slices(m, overlap), "st_load: destinations of 'f32' and 'i64' overlap\n");
    const st_slice_item nowhere = {"i64", 0, 0, 2, nullptr};
    EXPECT_FATAL(st_load_slices(m, {&nowhere, 1}),
                 "st_load: no destination for the 16 bytes of a slice of 'i64'\n");
    const st_slice_item unnamed = {nullptr, 0, 0, 2, out.data()};
    EXPECT_FATAL(st_load_slices(m, {&unnamed, 1}), "st_load: slice 0 has no name\n");
    // An empty range needs no destination.
    const st_slice_item empty = {"i64", 0, 5, 5, nullptr};
    st_load_slices(m, {&empty, 1});
    EXPECT_EQ(st_slice_bytes(m, empty), 0);
}

TEST(SliceRefusedList, MoreRangesThanTheBound) {
    scratch_dir dir;
    const std::int64_t rows = ST_LOAD_MAX_RUNS + 1;
    const std::string header = R"({"many":{"dtype":"U8","shape":[)" + std::to_string(rows) +
                               R"(,2],"data_offsets":[0,)" + std::to_string(2 * rows) + "]}}";
    write_file(dir.file("m.safetensors"),
               shard_bytes(header, std::string(static_cast<std::size_t>(2 * rows), 'x')));
    st_model m;
    st_open_dir(m, dir.path().c_str());
    std::string out(static_cast<std::size_t>(rows), '\0');
    // One byte of every row: one range each, one more than a load may have.
    const st_slice_item item = {"many", 1, 0, 1, out.data()};
    EXPECT_FATAL(st_load_slices(m, {&item, 1}),
                 "st_load: the slices are more than 1048576 ranges of the files (slice 0 of "
                 "'many' is 1048577): load fewer at a time\n");
    // Both bytes of every row are one range.
    std::string whole(static_cast<std::size_t>(2 * rows), '\0');
    const st_slice_item all = {"many", 1, 0, 2, whole.data()};
    st_load_slices(m, {&all, 1});
    EXPECT_EQ(whole, std::string(static_cast<std::size_t>(2 * rows), 'x'));
}

TEST(SliceRefusedList, AFileCutShortIsTheLoadersLine) {
    const opened_model om;
    const st_model &m = om.m;
    // The last bytes of u8 go: its rows past the cut cannot be read.
    const st_tensor *u8 = st_find(m, "u8");
    ASSERT_NE(u8, nullptr);
    ASSERT_EQ(truncate(om.sm.path.c_str(), u8->offset + 60 * 9000 + 10), 0);
    std::string out(64 * 10, '\0');
    const st_slice_item item = {"u8", 1, 0, 10, out.data()};
    st_load_opts o;
    o.threads = 4;
    const std::string line = "pread raw: short read at EOF (off " +
                             std::to_string(u8->offset + 61 * 9000) + ", 0/10 bytes) — truncated file?\n";
    EXPECT_FATAL(st_load_slices(m, {&item, 1}, o), line);
}

} // namespace
