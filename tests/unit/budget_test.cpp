// The memory budget of one parse: the JSON reader's arena counts what a
// parse takes and stops it past the budget; the tensor reader gives every
// header a budget from its length and refuses a header that needs more.
#include "case_files.h"
#include "fixture.h"
#include "st_reader/st.h"
#include "st_reader/st_header.h"
#include "json/json.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

using namespace st_internal;

using testing::ExitedWithCode;

namespace {

std::string repeat(const std::string &unit, std::size_t n) {
    std::string s;
    s.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; i++) s += unit;
    return s;
}

// Parses text into arena (reset first); false when the budget stopped it.
bool parses(j_arena &arena, const std::string &text) {
    arena.reset();
    j_ctx ctx;
    ctx.p = text.c_str();
    ctx.arena = &arena;
    try {
        const j_val *v = j_parse_val(ctx);
        return v != nullptr;
    } catch (const j_over_budget &) {
        return false;
    }
}

// ---------------------------------------------------------------------------
// The arena.

TEST(JsonBudget, StopsAParsePastItsBudgetAndSaysWhichBudget) {
    const std::string text = "[" + repeat("0,", 100000) + "0]";
    j_arena arena;
    arena.set_budget(64 * 1024);
    arena.reset();
    j_ctx ctx;
    ctx.p = text.c_str();
    ctx.arena = &arena;
    try {
        j_parse_val(ctx);
        FAIL() << "a 200 KB array of numbers parsed within 64 KiB";
    } catch (const j_over_budget &e) {
        EXPECT_EQ(e.budget, 64u * 1024);
    }
    // The same arena parses the text again once the budget allows it.
    arena.set_budget(64u << 20);
    EXPECT_TRUE(parses(arena, text));
    arena.set_budget(0); // no limit
    EXPECT_TRUE(parses(arena, text));
}

TEST(JsonBudget, NoBudgetByDefault) {
    j_arena arena;
    EXPECT_TRUE(parses(arena, "[" + repeat("[],", 300000) + "[]]"));
}

TEST(JsonBudget, BlocksKeptFromAnEarlierParseCountAgain) {
    // A parse that fits its budget in fresh blocks fits it in kept ones, and
    // one that does not fit stays refused when the blocks already exist.
    const std::string big = "[" + repeat("0,", 200000) + "0]";
    j_arena fresh;
    std::size_t need = 0;
    for (std::size_t b = 1 << 16;; b += b / 8) {
        fresh.set_budget(b);
        if (parses(fresh, big)) {
            need = b;
            break;
        }
    }
    j_arena warm;
    EXPECT_TRUE(parses(warm, big)); // no budget: every block and the stack are made
    warm.set_budget(need);
    EXPECT_TRUE(parses(warm, big));
    warm.set_budget(need / 2);
    EXPECT_FALSE(parses(warm, big));
}

TEST(JsonBudget, ASmallParseAfterALargeOneIsChargedOnlyForWhatItUses) {
    // The large parse leaves many blocks and a deep scratch stack behind; a
    // small text parsed next in the same arena is counted for its own use.
    j_arena arena;
    EXPECT_TRUE(parses(arena, "[" + repeat("[0],", 500000) + "0]"));
    arena.set_budget(64 * 1024);
    EXPECT_TRUE(parses(arena, R"({"a":[1,2,3],"b":{"c":"d"}})"));
}

TEST(JsonBudget, ABudgetOfExactlyWhatAParseNeedsLetsItThrough) {
    // One block; the scratch stack doubling past 256 entries; many blocks
    // and a block of one large request; a long string.
    const std::string texts[] = {
        "0",
        "[" + repeat("0,", 300) + "0]",
        "[" + repeat("[0,1],", 100000) + "0]",
        "[\"" + std::string(60000, 's') + "\"]",
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(text.substr(0, 16));
        j_arena unlimited;
        ASSERT_TRUE(parses(unlimited, text));
        const std::size_t need = unlimited.taken();
        ASSERT_GT(need, 0u);
        j_arena exact;
        exact.set_budget(need);
        EXPECT_TRUE(parses(exact, text));
        EXPECT_EQ(exact.taken(), need);
        j_arena less;
        less.set_budget(need - 1);
        EXPECT_FALSE(parses(less, text));
    }
}

TEST(JsonBudget, AStackKeptFromAnEarlierParseIsCountedAgain) {
    // A text whose tree takes the first blocks (of the same sizes in every
    // arena) and whose items grow the scratch stack past 256 entries costs
    // the same after a parse that left a far deeper stack behind: the room
    // is granted, and counted, anew.
    const std::string small = "[" + repeat("0,", 300) + "0]";
    j_arena fresh;
    ASSERT_TRUE(parses(fresh, small));
    j_arena warm;
    ASSERT_TRUE(parses(warm, "[" + repeat("0,", 300000) + "0]"));
    ASSERT_TRUE(parses(warm, small));
    EXPECT_EQ(warm.taken(), fresh.taken());
    warm.set_budget(fresh.taken() - 1);
    EXPECT_FALSE(parses(warm, small));
}

// Parses an object member by member into arena (reset first), as st_open_dir
// does; false when the budget stopped it. peak: the most bytes counted while
// a member was handed over, when its tree was whole.
bool parses_members(j_arena &arena, const std::string &text, std::size_t &peak) {
    arena.reset();
    j_ctx ctx;
    ctx.p = text.c_str();
    ctx.arena = &arena;
    struct seen {
        j_arena *arena;
        std::size_t peak;
    } s{&arena, 0};
    try {
        EXPECT_TRUE(j_parse_members(
            ctx,
            [](void *user, const char *, const j_val *) {
                seen &u = *static_cast<seen *>(user);
                u.peak = std::max(u.peak, u.arena->taken());
            },
            &s));
    } catch (const j_over_budget &) {
        return false;
    }
    peak = s.peak;
    return true;
}

TEST(JsonBudget, RewindKeepsTheStackRoomGrownSinceTheMarkCounted) {
    // Member a grows the scratch stack to 65536 entries (512 KiB); b needs
    // the same room, which a left granted, and many more blocks. Released
    // after a, a's blocks come off the count but the stack room does not:
    // b is charged for it as if b had grown it itself, as it does when it
    // comes first.
    const std::string a = "\"a\":[" + repeat("0,", 65535) + "0]";
    const std::string b = "\"b\":[" + repeat("[0,0,0,0,0,0,0,0],", 32767) + "[0,0,0,0,0,0,0,0]]";
    const std::string ab = "{" + a + "," + b + "}", ba = "{" + b + "," + a + "}";
    // One arena, warmed by both orders, so that every parse below moves
    // into the same kept blocks in the same order.
    j_arena arena;
    std::size_t peak_ab = 0, peak_ba = 0;
    ASSERT_TRUE(parses_members(arena, ab, peak_ab));
    ASSERT_TRUE(parses_members(arena, ba, peak_ba));
    ASSERT_TRUE(parses_members(arena, ba, peak_ba));
    ASSERT_GT(peak_ba, 65536u * sizeof(void *));
    arena.set_budget(peak_ba);
    EXPECT_TRUE(parses_members(arena, ab, peak_ab));
    EXPECT_EQ(peak_ab, peak_ba);
    arena.set_budget(peak_ba - 1);
    EXPECT_FALSE(parses_members(arena, ab, peak_ab));
}

// ---------------------------------------------------------------------------
// Headers.

const std::string em_dash = "\u2014";

std::uint64_t budget_of(std::size_t hlen) {
    return hlen * ST_HEADER_BUDGET_PER_BYTE + ST_HEADER_BUDGET_BASE;
}

// A tensor entry whose shape array is `shape`, and room for a metadata value.
std::string with_shape(const std::string &shape) {
    return R"({"t":{"dtype":"U8","data_offsets":[0,0],"shape":)" + shape + "}}";
}
std::string with_metadata(const std::string &members) {
    return R"({"t":{"dtype":"U8","data_offsets":[0,0],"shape":[]},"__metadata__":{)" + members +
           "}}";
}

struct hostile_case {
    const char *name;
    std::string header;
};

// Printed by its name, not as the bytes of the record.
void PrintTo(const hostile_case &c, std::ostream *os) {
    *os << c.name;
}

// Headers whose tree takes more than ST_HEADER_BUDGET_PER_BYTE bytes per
// byte, each long enough that the base does not cover the excess.
std::vector<hostile_case> hostile_cases() {
    return {
        {"EmptyItems", with_shape("[" + repeat(",", 256 * 1024) + "]")},
        {"Zeros", with_shape("[" + repeat("0,", 128 * 1024) + "0]")},
        {"NestedArrays", with_shape("[" + repeat("[],", 96 * 1024) + "[]]")},
        {"MembersWithoutValues", with_metadata(repeat("\"\",", 96 * 1024) + "\"\"")},
        {"TinyKeys", with_metadata(repeat("\"a\":0,", 700 * 1024) + "\"a\":0")},
    };
}

class HeaderBudgetDeathTest : public testing::TestWithParam<hostile_case> {};

TEST_P(HeaderBudgetDeathTest, EndsWithTheBudgetLine) {
    const hostile_case &c = GetParam();
    scratch_dir dir;
    const std::string path = dir.file("m.safetensors");
    write_file(path, shard_bytes(c.header));
    st_model m;
    EXPECT_EXIT(st_open_dir(m, dir.path().c_str()), ExitedWithCode(1),
                testing::Eq(path + ": safetensors header needs more than " +
                            std::to_string(budget_of(c.header.size())) +
                            " bytes of memory to parse " + em_dash +
                            " refusing (hostile or corrupt file)\n"));
}

INSTANTIATE_TEST_SUITE_P(Shapes, HeaderBudgetDeathTest, testing::ValuesIn(hostile_cases()),
                         [](const testing::TestParamInfo<hostile_case> &info) {
                             return std::string(info.param.name);
                         });

// The same files for the Python tests, which open them with other readers.
[[maybe_unused]] const bool hostile_cases_shared = register_case_files("over_budget", [] {
    std::vector<case_files> out;
    for (const hostile_case &c : hostile_cases())
        out.push_back({c.name, {{"m.safetensors", shard_bytes(c.header)}}});
    return out;
});

// The largest real-world shapes of the benchmarks: 100,000 tensors named
// like a transformer's weights, and a header that is nearly all metadata.
std::string real_header(int n) {
    static const char *parts[] = {
        "self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj",
        "self_attn.o_proj", "mlp.gate_proj",    "mlp.up_proj",
        "mlp.down_proj",    "input_layernorm",  "post_attention_layernorm"};
    std::string h = R"({"__metadata__":{"format":"pt"})";
    for (int i = 0; i < n; i++)
        h += ",\"model.layers." + std::to_string(i / 9) + "." + parts[i % 9] +
             R"(.weight":{"dtype":"BF16","shape":[)" + (i % 3 == 0 ? "11008" : "4096") +
             R"(,4096],"data_offsets":[)" + std::to_string(2 * i) + "," +
             std::to_string(2 * i + 2) + "]}";
    return h + "}";
}

std::string metadata_header(std::size_t size) {
    const std::string text = R"(Trained with \"care\" on C:\\data\\set; caf\u00e9 \u20ac )"
                             R"(\ud83d\ude00 line\nbreak\ttab. )";
    std::string members;
    for (int k = 0; members.size() < size; k++)
        members +=
            (k ? ",\"key_" : "\"key_") + std::to_string(k) + "\":\"" + repeat(text, 40) + "\"";
    return R"({"__metadata__":{)" + members +
           R"(},"w":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";
}

TEST(HeaderBudget, RealShapedHeadersStillOpen) {
    const struct {
        std::string header;
        std::size_t data;
        int tensors;
    } rows[] = {
        {real_header(100000), 200000, 100000},
        {metadata_header(1 << 20), 4, 1},
        {R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})", 1, 1},
    };
    for (const auto &row : rows) {
        scratch_dir dir;
        write_file(dir.file("m.safetensors"), shard_bytes(row.header, std::string(row.data, 'x')));
        st_model m;
        st_open_dir(m, dir.path().c_str());
        EXPECT_EQ(m.n_tensors, row.tensors) << row.header.size() << "-byte header";
        // The whole tree at once, as a tool reads a shard (st_open_dir
        // releases each member's tree once it is registered), fits too.
        st_header_view v;
        st_header_read(v, m.fds[0]);
        EXPECT_FALSE(v.problem) << st_header_problem_text(v.problem);
        EXPECT_EQ(v.entries.size(), static_cast<std::size_t>(row.tensors));
    }
}

} // namespace
