// Parts of st_inspect on their own: display widths and overlapping ranges.
#include "inspect.h"
#include "overlap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(InspectWidth, ColumnsOfPrintedText) {
    const struct {
        const char *text;
        std::size_t columns;
    } cases[] = {
        {"layer.0.weight", 14},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.weight", 13}, // 日本語: wide
        {"\xF0\x9F\x98\x80", 2},                             // emoji
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 4},             // thumbs up, skin tone modifier
        {"e\xCC\x81", 1},                                    // e, combining acute
        {"\xE0\xA4\x95\xE0\xA4\xBF", 2}, // Devanagari ka, vowel sign i (spacing)
        {"\xE0\xA4\x95\xE0\xA5\x8D", 1}, // ka, virama (combining)
        {"a\xE2\x80\x8B"
         "b",
         2},                             // zero width space
        {"a\xE2\x80\x8E"
         "b",
         2},                             // left-to-right mark
        {"\xEF\xBC\xA1", 2},             // fullwidth A
        {"\xEF\xBD\xB1", 1},             // halfwidth katakana a
        {"\xED\x95\x9C", 2},             // Hangul syllable
        {"\xE1\x84\x80\xE1\x85\xA1", 2}, // Hangul jamo: leading wide, vowel joins
        {"\xF0\xA0\x80\x80", 2},         // CJK extension B
        {"caf\xC3\xA9", 4},
        {"\\x09", 4}, // an escape counts as printed
        {"", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(out_columns(c.text), c.columns) << c.text;
    // Bytes out_printable would escape count as their escapes.
    EXPECT_EQ(out_columns("a\xFF"), out_columns(out_printable("a\xFF")));
}

TEST(InspectWidth, CodePointsAtRangeEdges) {
    const struct {
        unsigned cp;
        int columns;
    } cases[] = {{0x2FF, 1},   {0x300, 0},   {0x36F, 0},   {0x370, 1},   {0x10FF, 1},  {0x1100, 2},
                 {0x115F, 2},  {0x1160, 0},  {0x11FF, 0},  {0x1200, 1},  {0x3040, 1},  {0x3041, 2},
                 {0x3099, 0},  {0x309B, 2},  {0x4DFF, 1},  {0x4E00, 2},  {0x9FFF, 2},  {0xA000, 2},
                 {0xAC00, 2},  {0xD7A3, 2},  {0xD7A4, 1},  {0xFE0F, 0},  {0xFF01, 2},  {0xFF61, 1},
                 {0x1F600, 2}, {0x1F650, 1}, {0xE0100, 0}, {0x3FFFD, 2}, {0x40000, 1}, {'A', 1},
                 {0x200A, 1},  {0x200B, 0},  {0x200E, 0},  {0x200F, 0},  {0x2010, 1}};
    for (const auto &c : cases) EXPECT_EQ(out_char_columns(c.cp), c.columns) << std::hex << c.cp;
}

std::vector<st_header_entry> entries_of(const std::vector<std::pair<int, int>> &ranges) {
    std::vector<st_header_entry> out(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); i++) {
        out[i].begin = ranges[i].first;
        out[i].end = ranges[i].second;
        out[i].nbytes = out[i].end - out[i].begin;
    }
    return out;
}

TEST(InspectOverlap, EachShapeOfRanges) {
    const struct {
        const char *what;
        std::vector<std::pair<int, int>> ranges;
        std::vector<bool> flags;
    } cases[] = {
        {"packed", {{0, 4}, {4, 8}, {8, 9}}, {false, false, false}},
        {"out of order, packed", {{4, 8}, {0, 4}}, {false, false}},
        {"one pair", {{0, 4}, {2, 6}, {6, 8}}, {true, true, false}},
        {"same range twice", {{0, 4}, {0, 4}}, {true, true}},
        {"nested in one", {{0, 10}, {2, 3}, {5, 6}, {10, 12}}, {true, true, true, false}},
        {"chain", {{0, 4}, {2, 8}, {6, 7}}, {true, true, true}},
        {"the longest reach moves on", {{0, 5}, {1, 10}, {6, 7}}, {true, true, true}},
        {"empty ranges overlap nothing",
         {{0, 4}, {2, 2}, {4, 4}, {0, 0}},
         {false, false, false, false}},
        {"listed last, begins first", {{3, 5}, {5, 9}, {0, 4}}, {true, false, true}},
        {"none", {}, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(inspect_overlaps(entries_of(c.ranges)), c.flags) << c.what;

    // An entry with a problem has no range to overlap.
    std::vector<st_header_entry> e = entries_of({{0, 4}, {0, 4}, {2, 3}});
    e[1].problem.fault = ST_HDR_OUT_OF_BOUNDS;
    e[2].problem.fault = ST_HDR_MALFORMED;
    EXPECT_EQ(inspect_overlaps(e), (std::vector<bool>{false, false, false}));
}

TEST(InspectOverlap, AgreesWithEveryPairCompared) {
    std::mt19937 rng(19);
    for (int round = 0; round < 500; round++) {
        const int n = static_cast<int>(rng() % 12);
        std::vector<std::pair<int, int>> ranges;
        for (int i = 0; i < n; i++) {
            const int b = static_cast<int>(rng() % 30);
            ranges.emplace_back(b, b + static_cast<int>(rng() % 6));
        }
        std::vector<bool> want(ranges.size(), false);
        for (std::size_t i = 0; i < ranges.size(); i++)
            for (std::size_t j = 0; j < ranges.size(); j++)
                if (i != j && ranges[i].first < ranges[j].second &&
                    ranges[j].first < ranges[i].second && ranges[i].first < ranges[i].second &&
                    ranges[j].first < ranges[j].second)
                    want[i] = true;
        ASSERT_EQ(inspect_overlaps(entries_of(ranges)), want) << "round " << round;
    }
}

// A figure that is not finite is written as a JSON string, never as a bare
// inf or nan, which no JSON reader takes; finite ones as numbers.
TEST(InspectStatsJson, FiguresThatAreNotFiniteAreStrings) {
    st_stats s;
    s.kind = ST_STATS_FLOAT;
    s.count = s.values = 4;
    s.min = -std::numeric_limits<double>::infinity();
    s.max = std::numeric_limits<double>::infinity();
    s.mean = std::numeric_limits<double>::quiet_NaN();
    s.std = 0.5;
    EXPECT_EQ(inspect_stats_json(s), "{\"min\":\"-inf\",\"max\":\"inf\",\"mean\":\"nan\","
                                     "\"std\":0.5,\"nan\":0,\"pos_inf\":0,\"neg_inf\":0,"
                                     "\"zeros\":0}");
}

} // namespace
