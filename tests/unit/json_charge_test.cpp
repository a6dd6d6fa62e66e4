// j_charge_member against the parser it describes: for members of every
// shape it covers, in arenas whose block, stack and budget stand where the
// member's requests cross them, charging a member leaves the arena exactly
// as parsing it does, and a budget refuses the one as it refuses the other.
#include "json/json.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace st_internal;

namespace {

struct member_case {
    std::string label, key;
    std::vector<j_flat_member> members;
    std::vector<std::string> names, values; // each member's key and value as text, in order
};

std::string member_text(const member_case &c) {
    std::string t = "{\"";
    t += c.key;
    t += "\":{";
    for (std::size_t k = 0; k < c.members.size(); k++) {
        if (k > 0) t += ',';
        t += '"';
        t += c.names[k];
        t += "\":";
        t += c.values[k];
    }
    t += "}}";
    return t;
}

std::string numbers(std::size_t n) {
    std::string t = "[";
    for (std::size_t i = 0; i < n; i++) {
        if (i > 0) t += ',';
        t += std::to_string(i + 1);
    }
    t += ']';
    return t;
}

// Where an arena stands before the member: bytes taken from its current
// block in small requests (none large enough to get a block of its own),
// and items on its scratch stack.
struct arena_state {
    std::size_t bytes, pushes;
};

// What the arena says of itself after the member, and after requests that
// move it into its next blocks (whose sizes depend on all it took before).
struct arena_after {
    bool refused = false;
    std::size_t taken = 0, left = 0, room = 0, top = 0, taken_later = 0;
    bool operator==(const arena_after &) const = default;
};

void prepare(j_arena &a, const arena_state &s, std::size_t budget) {
    a.set_budget(budget);
    a.reset();
    for (std::size_t done = 0; done < s.bytes; done += 512)
        a.alloc(s.bytes - done < 512 ? s.bytes - done : 512);
    for (std::size_t i = 0; i < s.pushes; i++) a.scratch_push(nullptr);
}

void finish(j_arena &a, arena_after &out) {
    const j_arena::position p = a.mark();
    out.taken = a.taken();
    out.left = p.left;
    out.room = p.room;
    out.top = a.scratch_top();
    a.set_budget(0);
    for (int i = 0; i < 200; i++) a.alloc(256);
    out.taken_later = a.taken();
}

arena_after parsed(const std::string &text, const arena_state &s, std::size_t budget) {
    j_arena a;
    arena_after out;
    struct capture {
        j_arena *a;
        arena_after *out;
    } cap{&a, &out};
    j_ctx ctx{text.c_str(), 0, &a};
    try {
        prepare(a, s, budget);
        // Taken as the member is handed over: j_parse_members releases it after.
        j_parse_members(
            ctx,
            [](void *u, const char *, const j_val *) {
                auto &c = *static_cast<capture *>(u);
                finish(*c.a, *c.out);
            },
            &cap);
    } catch (const j_over_budget &) {
        out = {};
        out.refused = true;
    }
    return out;
}

arena_after charged(const member_case &c, const arena_state &s, std::size_t budget) {
    j_arena a;
    arena_after out;
    try {
        prepare(a, s, budget);
        j_charge_member(a, c.key.size(), c.members.data(), static_cast<int>(c.members.size()));
        finish(a, out);
    } catch (const j_over_budget &) {
        out = {};
        out.refused = true;
    }
    return out;
}

TEST(JsonCharge, ChargingAMemberIsParsingIt) {
    const std::string long_key(6000, 'n'); // a request larger than a quarter block
    const member_case cases[] = {
        {"entry", "w", {{5, false, 4}, {5, true, 2}, {12, true, 2}}, {"dtype", "shape", "data_offsets"},
         {"\"BF16\"", "[2,3]", "[0,12]"}},
        {"empty shape, offsets first",
         "layer.0",
         {{12, true, 2}, {5, true, 0}, {5, false, 11}},
         {"data_offsets", "shape", "dtype"},
         {"[0,0]", "[]", "\"F8_E4M3FNUZ\""}},
        {"300 dimensions", "deep", {{5, false, 3}, {5, true, 300}, {12, true, 2}},
         {"dtype", "shape", "data_offsets"},
         {"\"F32\"", numbers(300), "[0,4]"}},
        {"long key", long_key, {{5, false, 2}, {5, true, 64}, {12, true, 2}},
         {"dtype", "shape", "data_offsets"},
         {"\"U8\"", numbers(64), "[0,1]"}},
        {"one string member", "s", {{3, false, 0}}, {"key"}, {"\"\""}},
    };
    // Fresh; the first request crossing the block's end; a later one
    // crossing it; the stack all but full; the stack full.
    const arena_state states[] = {
        {0, 0}, {16384 - 8, 0}, {16384 - 120, 0}, {16384 - 400, 0}, {0, 250}, {0, 256}, {8000, 253},
    };
    int refusals = 0;
    for (const member_case &c : cases) {
        const std::string text = member_text(c);
        for (const arena_state &s : states) {
            const arena_after whole = parsed(text, s, 0);
            ASSERT_FALSE(whole.refused);
            EXPECT_EQ(charged(c, s, 0), whole) << c.label << " at " << s.bytes << "/" << s.pushes;
            // Budgets around the least one the parse needs, and below it.
            for (std::size_t budget : {whole.taken, whole.taken - 1, whole.taken - 8,
                                       whole.taken / 2, std::size_t{20000}, std::size_t{17000}}) {
                const arena_after p = parsed(text, s, budget);
                refusals += p.refused;
                EXPECT_EQ(charged(c, s, budget), p)
                    << c.label << " at " << s.bytes << "/" << s.pushes << " budget " << budget;
            }
        }
    }
    EXPECT_GT(refusals, 0); // the sweeps cross the budget's boundary
}

} // namespace
