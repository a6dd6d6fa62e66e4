#include "fixture.h"
#include "json_dump.h"

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using namespace st_internal;

namespace {

struct parse_result {
    std::string tree;
    std::ptrdiff_t consumed;
};

parse_result parse(const std::string &text) {
    j_arena arena;
    j_ctx ctx;
    ctx.p = text.c_str();
    ctx.arena = &arena;
    const j_val *v = j_parse_val(ctx);
    EXPECT_EQ(ctx.depth, 0);
    return {j_dump(v), ctx.p - text.c_str()};
}

struct val_case {
    const char *text;
    const char *tree;
    std::ptrdiff_t consumed; // cursor offset after the call; -1 = the whole text
};

const val_case val_cases[] = {
    // Documents and the fixture header.
    {R"({"t":{"dtype":"U8","shape":[96],"data_offsets":[0,96]}})",
     R"({"t":{"dtype":"U8","shape":[96],"data_offsets":[0,96]}})", -1},
    {" \t\n\v\f\r{ \t\n\v\f\r\"a\" \t\n\v\f\r: \t\n\v\f\r[ \t\n\v\f\r1 \t\n\v\f\r, \t\n\v\f\r2 "
     "\t\n\v\f\r] \t\n\v\f\r}",
     R"({"a":[1,2]})", -1},
    {"", "0", 0},
    {" \t\n", "0", 3},
    {"[]", "[]", -1},
    {"{}", "{}", -1},
    {"[ ]", "[]", -1},
    {R"({"a":1,"a":2})", R"({"a":1,"a":2})", -1},
    {"[1,2] tail", "[1,2]", 5},
    // Literals are decided by their first letter; the cursor stops at the NUL.
    {"true", "true", 4},
    {"false", "false", 5},
    {"null", "null", 4},
    {"nope", "null", 4},
    {"fxxxx", "false", 5},
    {"txyz,", "true", 4},
    {"t", "true", 1},
    {"fa", "false", 2},
    {"n", "null", 1},
    {"[t]", "[true]", 3}, // "t]" is cut by the end of the text after ']'
    // The number path is strtod's.
    {"-12.5e2", "-1250", -1},
    {"+7", "7", -1},
    {"0x1A", "26", -1},
    {"0x", "0", 1},
    {"007", "7", -1},
    {"-0", "-0", -1},
    {"1e400", "inf", -1},
    {"INF", "inf", -1},
    {"Infinity", "inf", -1},
    {"-nan", "-nan", -1},
    {"NaN", "nan", -1},
    {"123456789012345", "123456789012345", -1},
    {"1234567890123456789", "1.2345678901234568e+18", -1},
    {"9007199254740993", "9007199254740992", -1},
    {"1.5x", "1.5", 3},
    {"12e", "12", 2},
    {"-", "0", 0},
    {"@", "0", 0},
    // Unclosed containers end where the text ends; empty items are 0.
    {"[1,2", "[1,2]", -1},
    {"[,1]", "[0,1]", -1},
    {"[1,]", "[1,0]", -1},
    {"[", "[0]", -1},
    {"[  ", "[0]", -1},
    {"{", R"({"":0})", -1},
    {R"({"a")", R"({"a":0})", -1},
    // A closer of the other kind is consumed by the nearest container of its kind.
    {R"([[{"a":1], 2], 3])", R"([[{"a":1}],2])", 13},
    {R"({"a":[1}, "b":2})", R"({"a":[1]})", 8},
    {"[1 2]", "[1]", 3},
    {"[[1 2]]", "[[1]]", 4},
    // Object members: missing colon, unquoted key, empty value, trailing comma.
    {R"({"a" 1})", R"({"a":1})", -1},
    {"{a:1}", R"({":1}":0})", -1},
    {R"({"a":})", R"({"a":0})", -1},
    {R"({"a":1,})", R"({"a":1,"":0})", -1},
    {"[True, 5]", "[0]", 1},
    {R"({"k":"v\u0041"})", R"({"k":"vA"})", -1},
};

TEST(JsonVal, Table) {
    for (const auto &c : val_cases) {
        const std::string text = c.text;
        const parse_result r = parse(text);
        EXPECT_EQ(r.tree, c.tree) << "text: " << text;
        const std::ptrdiff_t want =
            c.consumed < 0 ? static_cast<std::ptrdiff_t>(text.size()) : c.consumed;
        EXPECT_EQ(r.consumed, want) << "text: " << text;
    }
}

TEST(JsonVal, FixtureHeaderTree) {
    const char *text = R"({"t":{"dtype":"U8","shape":[96],"data_offsets":[0,96]}})";
    j_arena arena;
    j_ctx ctx{text, 0, &arena};
    const j_val *root = j_parse_val(ctx);
    ASSERT_EQ(root->kind, J_OBJ);
    ASSERT_EQ(root->n, 1);
    EXPECT_STREQ(root->keys[0], "t");
    const j_val *t = root->vals[0];
    ASSERT_EQ(t->kind, J_OBJ);
    ASSERT_EQ(t->n, 3);
    EXPECT_STREQ(t->keys[0], "dtype");
    EXPECT_STREQ(t->keys[1], "shape");
    EXPECT_STREQ(t->keys[2], "data_offsets");
    EXPECT_EQ(t->vals[0]->kind, J_STR);
    EXPECT_STREQ(t->vals[0]->str, "U8");
    EXPECT_EQ(t->vals[0]->num, 0);
    ASSERT_EQ(t->vals[1]->n, 1);
    EXPECT_EQ(t->vals[1]->vals[0]->kind, J_NUM);
    EXPECT_EQ(t->vals[1]->vals[0]->num, 96);
    ASSERT_EQ(t->vals[2]->n, 2);
    EXPECT_EQ(t->vals[2]->vals[0]->num, 0);
    EXPECT_EQ(t->vals[2]->vals[1]->num, 96);
    // Fields a kind does not use are zero.
    EXPECT_EQ(root->num, 0);
    EXPECT_EQ(root->str, nullptr);
    EXPECT_EQ(t->vals[1]->keys, nullptr);
}

std::string nested(int depth, const std::string &inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonVal, NestingLimit) {
    // 1024 levels parse whole.
    const std::string ok = nested(1024, "7");
    parse_result r = parse(ok);
    EXPECT_EQ(r.tree, ok);
    EXPECT_EQ(r.consumed, static_cast<std::ptrdiff_t>(ok.size()));

    // The 1025th container is null and its bracket stays unread, which ends
    // every open container there.
    const std::string deep = nested(1025, "7") + ",8";
    r = parse(deep);
    EXPECT_EQ(r.tree, nested(1024, "null"));
    EXPECT_EQ(r.consumed, 1024);

    // Objects count the same way, and the text after the null is left unread.
    std::string objs;
    for (int i = 0; i < 1025; i++) objs += R"({"k":)";
    r = parse(objs + "1");
    std::string want;
    for (int i = 0; i < 1024; i++) want += R"({"k":)";
    want += "null" + std::string(1024, '}');
    EXPECT_EQ(r.tree, want);
    EXPECT_EQ(r.consumed, static_cast<std::ptrdiff_t>(objs.size() - 5));
}

TEST(JsonVal, DeepNestingWithStringsAtEveryLevel) {
    // Each level holds a string, so the decoder's large buffer is used at the
    // deepest recursion; this must stay well within the default stack.
    std::string text;
    for (int i = 0; i < 1024; i++) text += R"({"key":")" + std::string(100, 'v') + R"(","next":)";
    text += "0" + std::string(1024, '}');
    const parse_result r = parse(text);
    EXPECT_EQ(r.consumed, static_cast<std::ptrdiff_t>(text.size()));
}

TEST(JsonVal, NineMembersGrowKeysAndValuesInOrder) {
    std::string text = "{";
    std::string want = "{";
    for (int i = 0; i < 9; i++) {
        const std::string member = "\"k" + std::to_string(i) + "\":" + std::to_string(i);
        text += (i ? "," : "") + member;
        want += (i ? "," : "") + member;
    }
    text += "}";
    want += "}";
    EXPECT_EQ(parse(text).tree, want);

    // Arrays past several doublings keep every item in place.
    std::string arr = "[";
    for (int i = 0; i < 1000; i++) arr += (i ? "," : "") + std::to_string(i);
    arr += "]";
    EXPECT_EQ(parse(arr).tree, arr);
}

// Sets LC_NUMERIC to a locale whose decimal point is a comma, building one
// into `dir` with localedef when the system has none installed.
bool set_comma_locale(const scratch_dir &dir) {
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr) return true;
    if (access("/usr/bin/localedef", X_OK) != 0) return false;
    const run_result r =
        run({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", dir.file("de_DE.UTF-8")});
    if (r.status != 0 && r.status != 1) return false; // 1: built, with warnings
    setenv("LOCPATH", dir.path().c_str(), 1);
    const bool ok = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    unsetenv("LOCPATH");
    return ok;
}

TEST(JsonVal, DecimalPointIsAlwaysDot) {
    // A program that set a locale with a decimal comma must not change the
    // parse.
    scratch_dir dir;
    if (!set_comma_locale(dir)) GTEST_SKIP() << "no locale with a decimal comma can be had here";
    ASSERT_EQ(std::strtod("1,5", nullptr), 1.5); // the locale is in force
    j_arena arena;
    j_ctx ctx{"[1.5,2.25e1,0.125]", 0, &arena};
    const j_val *v = j_parse_val(ctx);
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(j_dump(v), "[1.5,22.5,0.125]");
}

TEST(JsonVal, NulEndsTheText) {
    const std::string text("[1,\0 2]", 7);
    const parse_result r = parse(text);
    EXPECT_EQ(r.tree, "[1,0]");
    EXPECT_EQ(r.consumed, 3);
}

} // namespace

namespace {

TEST(JsonArenaDeathTest, ARequestNoMemoryCanHoldIsOneLine) {
    j_arena arena;
    EXPECT_EXIT(arena.alloc(SIZE_MAX), testing::ExitedWithCode(1),
                testing::Eq("out of memory parsing JSON (18446744073709551615 more bytes)\n"));
}

TEST(JsonArena, ResetReusesBlocksForTheNextTree) {
    j_arena arena;
    const std::string big = "[" + std::string(5000, '1') + "," + std::string(5000, '2') + "]";
    j_ctx first{big.c_str(), 0, &arena};
    const j_val *a = j_parse_val(first);
    ASSERT_EQ(a->n, 2);
    arena.reset();
    j_ctx second{"{\"k\":[true,null]}", 0, &arena};
    const j_val *b = j_parse_val(second);
    EXPECT_EQ(j_dump(b), "{\"k\":[true,null]}");
    // The new tree was built where the old one was.
    EXPECT_EQ(static_cast<const void *>(b), static_cast<const void *>(a));
}

} // namespace
