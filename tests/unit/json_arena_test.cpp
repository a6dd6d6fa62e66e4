// Blocks that a destroyed arena leaves for the next arena of its thread:
// a fresh arena that takes them must parse, and be refused by a budget,
// exactly as one with newly allocated blocks.
#include "json/json.h"

#include <gtest/gtest.h>
#include <string>

using namespace st_internal;

namespace {

// Parses text into a new arena with the given budget; false when refused.
bool parses_fresh(const std::string &text, std::size_t budget) {
    j_arena arena;
    arena.set_budget(budget);
    arena.reset();
    j_ctx ctx{text.c_str(), 0, &arena};
    try {
        return j_parse_val(ctx)->kind == J_ARR;
    } catch (const j_over_budget &) {
        return false;
    }
}

TEST(JsonArena, KeptBlocksGiveTheVerdictOfNewOnes) {
    // About 700 KB of tree: blocks of several sizes, all of them kept.
    std::string text = "[";
    for (int i = 0; i < 10000; i++) text += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    text += "]";
    int refused = 0, steps = 0;
    for (std::size_t budget = 64 * 1024; budget <= 2 * 1024 * 1024; budget += 24 * 1024) {
        j_arena_trim();
        const bool with_new_blocks = parses_fresh(text, budget);
        // The first parse left its blocks; this one takes those it needs.
        const bool with_kept_blocks = parses_fresh(text, budget);
        EXPECT_EQ(with_new_blocks, with_kept_blocks) << "budget " << budget;
        refused += !with_new_blocks;
        steps++;
    }
    // The sweep crosses the boundary.
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, steps);
    // A parse without a budget after a refused one sees the whole text.
    j_arena arena;
    j_ctx ctx{text.c_str(), 0, &arena};
    EXPECT_EQ(j_parse_val(ctx)->n, 10000);
}

} // namespace
