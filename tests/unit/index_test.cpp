// The name index puts every table position where plain linear probing puts
// it, also for the inputs that make long probe runs: many copies of one
// name, and distinct names whose hashes share a home slot.
#include "fixture.h"
#include "st/st_seeded_index.h"
#include "st_reader/st.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

using namespace st_internal;

namespace {

// The slot of every position by plain linear probing, slot by slot.
std::vector<int> probe_slots(const std::vector<std::string> &names, int cap) {
    std::vector<int> slot_pos(static_cast<std::size_t>(cap), -1);
    const std::uint64_t mask = static_cast<std::uint64_t>(cap) - 1;
    for (std::size_t i = 0; i < names.size(); i++) {
        std::uint64_t s = st_hash(names[i].c_str()) & mask;
        while (slot_pos[s] >= 0) s = (s + 1) & mask;
        slot_pos[s] = static_cast<int>(i);
    }
    return slot_pos;
}

// `count` names "<prefix><k>" whose home slot in an index of `cap` slots is
// `home`, found by trying k = 0, 1, 2, ...
std::vector<std::string> sharing_home(const std::string &prefix, int count, int cap, int home) {
    std::vector<std::string> names;
    for (int k = 0; static_cast<int>(names.size()) < count; k++) {
        std::string name = prefix + std::to_string(k);
        if ((st_hash(name.c_str()) & static_cast<std::uint64_t>(cap - 1)) ==
            static_cast<std::uint64_t>(home))
            names.push_back(name);
    }
    return names;
}

// Every name of the table is found at its lowest position.
void expect_found_at_lowest_positions(const st_model &m, const std::vector<std::string> &names) {
    std::unordered_map<std::string, std::ptrdiff_t> lowest;
    for (std::size_t i = 0; i < names.size(); i++)
        lowest.emplace(names[i], static_cast<std::ptrdiff_t>(i));
    for (const auto &[name, pos] : lowest) {
        const st_tensor *t = st_find(m, name.c_str());
        ASSERT_NE(t, nullptr) << name;
        EXPECT_EQ(t - m.tensors.get(), pos) << name;
    }
}

std::vector<std::string> interleave(const std::vector<std::string> &a,
                                    const std::vector<std::string> &b) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < a.size() || i < b.size(); i++) {
        if (i < a.size()) out.push_back(a[i]);
        if (i < b.size()) out.push_back(b[i]);
    }
    return out;
}

struct placement_case {
    const char *name;
    std::vector<std::string> names;
    int cap; // the capacity st_build_index chooses for that many names
};

// Printed by its name, not as the bytes of the record.
void PrintTo(const placement_case &c, std::ostream *os) {
    *os << c.name;
}

std::vector<placement_case> placement_cases() {
    const std::vector<std::string> copies(1000, "model.embed_tokens.weight");
    std::vector<std::string> copies_and_others = copies;
    for (int k = 0; k < 500; k++) copies_and_others.push_back("w" + std::to_string(k));
    copies_and_others.insert(copies_and_others.begin() + 300, 200, "w7");
    std::vector<std::string> ordinary;
    for (int k = 0; k < 3000; k++) ordinary.push_back("model.layers." + std::to_string(k));
    return {
        {"OneName", {"t"}, 2},
        {"CopiesOfOneName", copies, 2048},
        {"CopiesAmongOtherNames", copies_and_others, 4096},
        // Eight names of home slot 13 in 16 slots: the run wraps past slot 15.
        {"SharedHomeWrapping", sharing_home("n", 8, 16, 13), 16},
        // Two clusters that run into each other, one of them wrapping.
        {"TwoHomesMerging", interleave(sharing_home("a", 5, 16, 14), sharing_home("b", 3, 16, 15)),
         16},
        // Copies mixed with names of the same home, in a larger index.
        {"SharedHomeAndCopies",
         interleave(sharing_home("x", 300, 1024, 1020), std::vector<std::string>(200, "x0")), 1024},
        {"OrdinaryNames", ordinary, 8192},
    };
}

class IndexPlacement : public testing::TestWithParam<placement_case> {};

TEST_P(IndexPlacement, EqualsPlainLinearProbing) {
    const placement_case &c = GetParam();
    st_model m;
    st_init(m);
    for (const std::string &name : c.names) {
        st_tensor t;
        t.name = {name.c_str(), name.size()};
        st_append(m, t);
    }
    st_build_index(m);
    ASSERT_EQ(m.index_cap, c.cap);
    const std::vector<int> want = probe_slots(c.names, c.cap);
    for (int s = 0; s < c.cap; s++) {
        ASSERT_EQ(m.index[s].pos, want[static_cast<std::size_t>(s)]) << "slot " << s;
        const int pos = want[static_cast<std::size_t>(s)];
        if (pos >= 0) {
            EXPECT_EQ(m.index[s].tag,
                      st_hash(c.names[static_cast<std::size_t>(pos)].c_str()) >> 32);
        }
    }
    expect_found_at_lowest_positions(m, c.names);
}

INSTANTIATE_TEST_SUITE_P(Names, IndexPlacement, testing::ValuesIn(placement_cases()),
                         [](const testing::TestParamInfo<placement_case> &info) {
                             return std::string(info.param.name);
                         });

// A model of the given names, indexed.
void index_names(st_model &m, const std::vector<std::string> &names) {
    st_init(m);
    for (const std::string &name : names) {
        st_tensor t;
        t.name = {name.c_str(), name.size()};
        st_append(m, t);
    }
    st_build_index(m);
}

// The longest run of filled slots, a run that wraps past the last slot
// counted whole: from each filled slot whose slot before it (cyclically) is
// empty, slot by slot.
int longest_run(const std::vector<int> &slots) {
    const std::size_t cap = slots.size();
    int longest = 0;
    for (std::size_t s = 0; s < cap; s++) {
        if (slots[s] < 0 || slots[(s + cap - 1) % cap] >= 0) continue;
        int run = 0;
        for (std::size_t k = s; slots[k % cap] >= 0; k++) run++;
        if (run > longest) longest = run;
    }
    return longest;
}

struct crafted_case {
    const char *name;
    std::vector<std::string> names;
    bool seeded; // whether the run is long enough for the seeded index
};

void PrintTo(const crafted_case &c, std::ostream *os) {
    *os << c.name;
}

std::vector<crafted_case> crafted_cases() {
    // 1000 names of home slot 5 in the 2048 slots of 1000 names: one run of
    // 1000 slots.
    const std::vector<std::string> shared = sharing_home("h", 1000, 2048, 5);
    // The same with every tenth name again, later in the table.
    std::vector<std::string> repeated = sharing_home("r", 700, 2048, 2040);
    for (std::size_t i = 0; i < 700; i += 10) repeated.push_back(repeated[i]);
    repeated.insert(repeated.begin() + 350, 150, repeated[3]);
    // Just below and just past the bound.
    std::vector<std::string> at_bound = sharing_home("b", ST_INDEX_MAX_RUN, 512, 100);
    std::vector<std::string> past_bound = sharing_home("p", ST_INDEX_MAX_RUN + 1, 512, 100);
    // Others in a run of their own, far from the first one.
    for (const std::string &other : sharing_home("o", 60, 512, 400)) {
        at_bound.push_back(other);
        past_bound.push_back(other);
    }
    // 200 names of home slot 412 in the 512 slots of 200 names: one run of
    // 200 slots that wraps past the index's end, 100 slots on each side of
    // it, neither of them past the bound on its own.
    const std::vector<std::string> wrapping = sharing_home("w", 200, 512, 412);
    return {
        {"SharedHome", shared, true},
        {"SharedHomeWithRepeats", repeated, true},
        {"RunAtTheBound", at_bound, false},
        {"RunPastTheBound", past_bound, true},
        {"RunWrappingPastTheEnd", wrapping, true},
    };
}

class CraftedNames : public testing::TestWithParam<crafted_case> {};

// Names made to share a home slot are found at their lowest positions, the
// name index keeps its placement, and names absent from the model (some of
// them of the same home) are not found.
TEST_P(CraftedNames, FoundAtTheirLowestPositions) {
    const crafted_case &c = GetParam();
    st_model m;
    index_names(m, c.names);
    EXPECT_EQ(m.seeded_index != nullptr, c.seeded);
    const std::vector<int> want = probe_slots(c.names, m.index_cap);
    EXPECT_EQ(st_index_longest_run(m), longest_run(want));
    EXPECT_EQ(st_index_longest_run(m) > ST_INDEX_MAX_RUN, c.seeded);
    for (int s = 0; s < m.index_cap; s++)
        ASSERT_EQ(m.index[s].pos, want[static_cast<std::size_t>(s)]) << "slot " << s;
    expect_found_at_lowest_positions(m, c.names);
    const int home = static_cast<int>(st_hash(c.names[0].c_str()) & (m.index_cap - 1));
    for (const std::string &absent : sharing_home("absent", 20, m.index_cap, home))
        EXPECT_EQ(st_find(m, absent.c_str()), nullptr) << absent;
    EXPECT_EQ(st_find(m, ""), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Names, CraftedNames, testing::ValuesIn(crafted_cases()),
                         [](const testing::TestParamInfo<crafted_case> &info) {
                             return std::string(info.param.name);
                         });

// Re-indexing after more tensors were appended, and st_close, leave no
// seeded index behind that describes another table.
TEST(CraftedNames, SeededIndexFollowsTheTable) {
    st_model m;
    index_names(m, sharing_home("h", 300, 1024, 7));
    ASSERT_NE(m.seeded_index, nullptr);
    st_tensor t;
    t.name = {"late", 4};
    st_append(m, t);
    st_build_index(m);
    ASSERT_NE(st_find(m, "late"), nullptr);
    EXPECT_EQ(st_find(m, "late") - m.tensors.get(), 300);
    st_close(m);
    EXPECT_EQ(m.seeded_index, nullptr);
    index_names(m, {"a", "b"});
    EXPECT_EQ(m.seeded_index, nullptr);
    EXPECT_EQ(st_find(m, "b") - m.tensors.get(), 1);
}

} // namespace
