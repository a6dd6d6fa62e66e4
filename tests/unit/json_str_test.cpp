#include "json/json.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

using namespace st_internal;

namespace {

struct decoded {
    std::string bytes; // up to the first NUL of the result, as every consumer sees it
    std::size_t len;   // strlen of the result
    std::ptrdiff_t consumed;
};

decoded decode(const std::string &text) {
    j_arena arena;
    j_ctx ctx{text.c_str(), 0, &arena};
    const char *s = j_parse_str_raw(ctx);
    return {s, std::strlen(s), ctx.p - text.c_str()};
}

struct str_case {
    const char *text;
    std::string bytes;
    std::ptrdiff_t consumed; // -1 = the whole text
};

const str_case str_cases[] = {
    {R"("")", "", -1},
    {R"("abc" rest)", "abc", 5},
    {R"("a\"b")", "a\"b", -1},
    {R"("\\\/")", "\\/", -1},
    {R"("\b\f\n\r\t")", "\b\f\n\r\t", -1},
    {R"("\q\U0041")", "qU0041", -1}, // unknown escape letters stand for themselves
    {R"("\u00e9")", "\xC3\xA9", -1},
    {R"("\u20ac")", "\xE2\x82\xAC", -1},
    {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", -1},
    {R"("\uD83D\uDE00x")", "\xF0\x9F\x98\x80x", -1},
    {R"("\ud83d\u0041")",
     "\xED\xA0\xBD"
     "A",
     -1},
    {R"("\ud83dz")", "\xED\xA0\xBDz", -1},
    {R"("\udc00")", "\xED\xB0\x80", -1},
    {R"("\ud83d\ud83d\ude00")", "\xED\xA0\xBD\xF0\x9F\x98\x80", -1},
    {R"("\u12zz")", "\x12", -1},
    {R"("\u0041\u0042")", "AB", -1},
    {R"("\u007f\u0080\u07ff\u0800\uffff")", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF", -1},
    {R"("\u 0x1")", "\x01", -1}, // blanks and a 0x prefix, as strtoul takes them
    {R"("\u+fff")", "\xE0\xBF\xBF", -1},
    {R"("\u-001")", "\xFF\xBF\xBF\xBF", -1}, // 0xFFFFFFFF: four-byte form, lead byte unmasked
    {R"("\u-fff")", "\xFF\xBF\x80\x81", -1}, // 0xFFFFF001
    {R"("ab\u12")", "ab\x12", -1},           // swallows the closing quote, then the text ends
    {R"("\u1"abc")",
     "\x01"
     "c",
     -1},                   // ... or the literal goes on after it
    {R"("abc)", "abc", -1}, // no closing quote: ends on the NUL
    {"\"a\\", "a\\", -1},   // a final backslash is a plain character
    {"\"\\u00", "", -1},    // a cut \u escape stops at the NUL
    {"\"\\ud83d\\ude", "\xED\xA0\xBD\xC3\x9E", -1},
    {"\"", "", 1},
    {"", "", 0},       // the character skipped unseen is the NUL itself: stay on it
    {"x\"a\"", "", 2}, // whatever stands in for the opening quote is skipped
    {"\"\x01\xff\x80\"", "\x01\xff\x80", -1}, // bytes pass through unchecked
    {R"("a\u0000b")", "a", -1},
};

TEST(JsonStr, Table) {
    for (const auto &c : str_cases) {
        const std::string text = c.text;
        const decoded d = decode(text);
        EXPECT_EQ(d.bytes, c.bytes) << "text: " << text;
        const std::ptrdiff_t want =
            c.consumed < 0 ? static_cast<std::ptrdiff_t>(text.size()) : c.consumed;
        EXPECT_EQ(d.consumed, want) << "text: " << text;
    }
}

// UTF-8 by the forms of the decoder's contract, for the oracle below.
std::string utf8(std::uint32_t v) {
    std::string s;
    auto b = [&](std::uint32_t x) { s.push_back(static_cast<char>(x & 0xFF)); };
    if (v < 0x80) {
        b(v);
    } else if (v < 0x800) {
        b(0xC0 | (v >> 6)), b(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
        b(0xE0 | (v >> 12)), b(0x80 | ((v >> 6) & 0x3F)), b(0x80 | (v & 0x3F));
    } else {
        b(0xF0 | (v >> 18)), b(0x80 | ((v >> 12) & 0x3F)), b(0x80 | ((v >> 6) & 0x3F)),
            b(0x80 | (v & 0x3F));
    }
    return s;
}

TEST(JsonStr, EscapeValueIsWhatStrtoulGives) {
    // Every four characters drawn from blanks, signs, prefix letters, digits,
    // non-digits and the quote: the escape's value is strtoul's in base 16.
    const char set[] = {' ', '\t', '+', '-', '0', '1', '9', 'a', 'F', 'x', 'X', 'g', '"'};
    for (char a : set)
        for (char b : set)
            for (char c : set)
                for (char d : set) {
                    const char four[5] = {a, b, c, d, '\0'};
                    const auto v = static_cast<std::uint32_t>(std::strtoul(four, nullptr, 16));
                    if (v == 0 || (v >= 0xD800 && v <= 0xDBFF)) continue; // NUL; pair rule
                    const std::string text = std::string("\"\\u") + four + "\"";
                    const decoded got = decode(text);
                    ASSERT_EQ(got.bytes, utf8(v)) << "escape: \\u" << four;
                    ASSERT_EQ(got.consumed, static_cast<std::ptrdiff_t>(text.size()));
                }
}

TEST(JsonStr, CapKeepsTheFirst65535Bytes) {
    const std::string letters(70000, 'a');
    const decoded d = decode("\"" + letters + "\" tail");
    EXPECT_EQ(d.len, 65535u);
    EXPECT_EQ(d.bytes, letters.substr(0, 65535));
    EXPECT_EQ(d.consumed, static_cast<std::ptrdiff_t>(letters.size() + 2));

    // Exactly at the cap nothing is lost; one byte past it, that byte is.
    EXPECT_EQ(decode("\"" + std::string(65535, 'b') + "\"").len, 65535u);
    const std::string over(65536, 'c');
    const decoded o = decode("\"" + over + "\"");
    EXPECT_EQ(o.len, 65535u);
    EXPECT_EQ(o.consumed, static_cast<std::ptrdiff_t>(over.size() + 2));
}

TEST(JsonStr, CapCutsMultiByteSequencesBytewise) {
    // A two-byte character starting at kept length 65534 keeps its lead byte.
    decoded d = decode("\"" + std::string(65534, 'a') + "\\u00e9z\"");
    ASSERT_EQ(d.len, 65535u);
    EXPECT_EQ(d.bytes.back(), '\xC3');
    // A three-byte one starting at 65533 keeps two bytes.
    d = decode("\"" + std::string(65533, 'a') + "\\u20acz\"");
    ASSERT_EQ(d.len, 65535u);
    EXPECT_EQ(d.bytes.substr(65533), "\xE2\x82");
    // Decoding goes on to the closing quote past the cap, escapes included.
    const std::string text = "\"" + std::string(65535, 'a') + "\\\"\\u20ac\\ud83d\\ude00\" x";
    d = decode(text);
    EXPECT_EQ(d.len, 65535u);
    EXPECT_EQ(d.consumed, static_cast<std::ptrdiff_t>(text.size() - 2));
}

// Asked for strings whole, the decoder keeps every byte past J_STR_MAX, on
// the plain path and the escaped one alike (escapes beyond the stack
// buffer's end included), records the whole length, and leaves the cursor
// where the cut decode does.
TEST(JsonStr, WholeKeepsEveryByte) {
    const std::string a(70000, 'a');
    struct {
        std::string text, bytes;
    } cases[] = {
        {"\"" + a + "\"", a},
        {"\"" + a + "\\u20ac\\ud83d\\ude00\\\"z\"", a + "\xE2\x82\xAC\xF0\x9F\x98\x80\"z"},
        {"\"\\n" + a + "\\u0000" + a + "\"", "\n" + a + std::string(1, '\0') + a},
        {"\"" + std::string(65534, 'b') + "\\u00e9\"", std::string(65534, 'b') + "\xC3\xA9"},
        {"\"" + std::string(65533, 'b') + "\\t\"", std::string(65533, 'b') + "\t"},
    };
    for (const auto &c : cases) {
        const std::string text = c.text + " tail";
        j_arena arena;
        j_ctx ctx{text.c_str(), 0, &arena};
        ctx.whole = true;
        const char *s = j_parse_str_raw(ctx);
        EXPECT_EQ(std::string(s, j_str_len(s)), c.bytes);
        EXPECT_EQ(s[c.bytes.size()], '\0');
        j_arena cut_arena;
        j_ctx cut{text.c_str(), 0, &cut_arena};
        const char *t = j_parse_str_raw(cut);
        EXPECT_EQ(ctx.p, cut.p);
        EXPECT_EQ(std::string(t, j_str_len(t)), c.bytes.substr(0, J_STR_MAX));
    }
}

} // namespace
