// j_parse_members: an object handed over member by member must be exactly
// the object j_parse_val builds, with the cursor in the same place.
#include "json_dump.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace st_internal;

namespace {

struct members_result {
    bool object;
    std::string tree; // the members as j_dump shows an object
    std::ptrdiff_t consumed;
};

members_result members(const std::string &text) {
    j_arena arena;
    j_ctx ctx;
    ctx.p = text.c_str();
    ctx.arena = &arena;
    std::vector<std::string> got;
    const bool object = j_parse_members(
        ctx,
        [](void *user, const char *key, const j_val *v) {
            static_cast<std::vector<std::string> *>(user)->push_back(j_dump_text(key) + ":" +
                                                                     j_dump(v));
        },
        &got);
    EXPECT_EQ(ctx.depth, 0) << text;
    std::string tree = "{";
    for (std::size_t i = 0; i < got.size(); i++) tree += (i ? "," : "") + got[i];
    return {object, tree + "}", ctx.p - text.c_str()};
}

TEST(JsonMembers, SameMembersAndCursorAsTheWholeObject) {
    const std::string deep = std::string(1030, '[');
    const std::string texts[] = {
        R"({"t":{"dtype":"U8","shape":[96],"data_offsets":[0,96]}})",
        " \t{ \"a\" : [1, 2] , \"b\":{} } tail",
        "{}",
        "{ }",
        R"({"a":1,"a":2})",
        R"({"a":1)",         // ends with the text
        R"({"a" 1, "b":2})", // no colon
        R"({"a":1,})",       // the key reader skips the '}' and meets the end
        R"({"a":1,} ,"b":2)",
        R"({"a":[1,}, "b":2})", // a '}' inside an array closes the object
        R"({"a":[{"b":1], 2], 3})",
        R"({a:1})",
        R"({"a":})",
        R"({"a":True, "b":1})", // an unconvertible value ends the object
        "{\"a\":" + deep + "1, \"b\":2}",
        "{\"k\":\"" + std::string(70000, 'x') + "\",\"l\":[\"" + std::string(40000, 'y') +
            "\"],\"m\":1}",
        std::string("{\"a\":1,\0\"b\":2}", 15),
    };
    for (const std::string &text : texts) {
        j_arena arena;
        j_ctx ctx;
        ctx.p = text.c_str();
        ctx.arena = &arena;
        const j_val *whole = j_parse_val(ctx);
        ASSERT_EQ(whole->kind, J_OBJ) << text;
        const members_result r = members(text);
        EXPECT_TRUE(r.object) << text;
        EXPECT_EQ(r.tree, j_dump(whole)) << text;
        EXPECT_EQ(r.consumed, ctx.p - text.c_str()) << text;
    }
}

TEST(JsonMembers, AnythingButAnObjectIsRefusedUnread) {
    for (const char *text : {"", "  ", " [1]", "\"{}\"", "null", "0", "1{", " x{}"}) {
        const members_result r = members(text);
        EXPECT_FALSE(r.object) << text;
        EXPECT_EQ(r.consumed, 0) << text;
    }
}

TEST(JsonMembers, EachMemberIsReleasedBeforeTheNext) {
    // Members far larger in total than any one of them: with each released
    // after it is handed over, the arena serves all of them from the blocks
    // and the big-request blocks the largest one needs. The sanitizer build
    // checks that the released big blocks are freed once and never touched.
    std::string text = "{";
    for (int i = 0; i < 200; i++)
        text += (i ? ",\"" : "\"") + std::to_string(i) + "\":[\"" +
                std::string(20000, 'a' + i % 26) + "\",{\"n\":" + std::to_string(i) + "}]";
    text += "}";
    j_arena arena;
    j_ctx ctx;
    ctx.p = text.c_str();
    ctx.arena = &arena;
    int seen = 0;
    ASSERT_TRUE(j_parse_members(
        ctx,
        [](void *user, const char *key, const j_val *v) {
            int &k = *static_cast<int *>(user);
            EXPECT_EQ(std::string(key), std::to_string(k));
            ASSERT_EQ(v->kind, J_ARR);
            ASSERT_EQ(v->n, 2);
            EXPECT_EQ(std::string(v->vals[0]->str), std::string(20000, 'a' + k % 26));
            EXPECT_EQ(v->vals[1]->vals[0]->num, k);
            k++;
        },
        &seen));
    EXPECT_EQ(seen, 200);
    EXPECT_EQ(*ctx.p, '\0');
}

TEST(JsonMembers, ABudgetCountsOneMemberAtATime) {
    // 20,000 members whose trees would take megabytes together, each one
    // small and crossing arena blocks as it is taken: released members come
    // off the count, so a budget far below the whole tree holds them all,
    // while one member larger than the budget is still refused.
    std::string text = "{";
    for (int i = 0; i < 20000; i++)
        text += (i ? ",\"" : "\"") + std::to_string(i) +
                R"(":{"dtype":"BF16","shape":[4096,4096],)" +
                R"("data_offsets":[0,33554432],"pad":")" + std::string(i % 700, 'p') + "\"}";
    text += "}";
    j_arena arena;
    arena.set_budget(256 * 1024);
    j_ctx ctx;
    ctx.p = text.c_str();
    ctx.arena = &arena;
    int seen = 0;
    ASSERT_NO_THROW(j_parse_members(
        ctx, [](void *user, const char *, const j_val *) { ++*static_cast<int *>(user); }, &seen));
    EXPECT_EQ(seen, 20000);

    const std::string big = "{\"a\":1,\"b\":[" + std::string(200000, ',') + "]}";
    arena.reset();
    ctx.p = big.c_str();
    ctx.depth = 0;
    seen = 0;
    try {
        j_parse_members(
            ctx, [](void *user, const char *, const j_val *) { ++*static_cast<int *>(user); },
            &seen);
        ADD_FAILURE() << "a member of 200,001 items parsed within 256 KiB";
    } catch (const j_over_budget &e) {
        EXPECT_EQ(e.budget, 256u * 1024);
        EXPECT_EQ(seen, 1); // the first member was handed over before
    }
}

} // namespace
