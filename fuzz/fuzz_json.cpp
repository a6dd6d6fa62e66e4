// Fuzz target: the JSON reader on arbitrary bytes. Every input must parse
// into a tree within the reader's limits, without reading past the text.
#include "fuzz_check.h"
#include "json/json.h"

#include <cstdint>
#include <cstring>
#include <memory>

using namespace st_internal;

namespace {

void walk(const j_val *v, int depth) {
    FUZZ_CHECK(v != nullptr);
    switch (v->kind) {
    case J_NULL: FUZZ_CHECK(v->b == 0 && v->num == 0 && v->exact == 0 && v->n == 0); break;
    case J_BOOL: FUZZ_CHECK(v->b == 0 || v->b == 1); break;
    case J_NUM:
        FUZZ_CHECK(v->str == nullptr && v->n == 0);
        // Digits only: the exact integer, which the double is rounded from
        // (conversions round to nearest, as strtod does); -1 past INT64_MAX.
        if (v->b == 1)
            FUZZ_CHECK(v->exact >= 0 ? static_cast<double>(v->exact) == v->num
                                     : v->exact == -1 && v->num >= 9223372036854775808.0);
        else
            FUZZ_CHECK(v->exact == 0);
        break;
    case J_STR:
        FUZZ_CHECK(v->str != nullptr && std::strlen(v->str) <= J_STR_MAX);
        FUZZ_CHECK(v->num == 0 && v->n == 0);
        break;
    case J_ARR:
    case J_OBJ:
        // Containers count toward the depth; the parser never opens more.
        FUZZ_CHECK(depth + 1 <= J_MAX_DEPTH);
        FUZZ_CHECK(v->n >= 0 && (v->n == 0 || v->vals != nullptr));
        FUZZ_CHECK(v->kind == J_OBJ ? v->n == 0 || v->keys != nullptr : v->keys == nullptr);
        for (int i = 0; i < v->n; i++) {
            if (v->kind == J_OBJ) FUZZ_CHECK(std::strlen(v->keys[i]) <= J_STR_MAX);
            walk(v->vals[i], depth + 1);
        }
        break;
    default: FUZZ_CHECK(!"unknown kind");
    }
}

// Two trees with the same kinds, values, keys and shape (NaN equals NaN).
bool same(const j_val *a, const j_val *b) {
    if (a->kind != b->kind || a->b != b->b || a->n != b->n || a->exact != b->exact) return false;
    if (a->kind == J_NUM && !(a->num == b->num || (a->num != a->num && b->num != b->num)))
        return false;
    if (a->kind == J_STR && std::strcmp(a->str, b->str) != 0) return false;
    for (int i = 0; i < a->n; i++) {
        if (a->kind == J_OBJ && std::strcmp(a->keys[i], b->keys[i]) != 0) return false;
        if (!same(a->vals[i], b->vals[i])) return false;
    }
    return true;
}

// What j_parse_members hands over, checked against the whole object.
struct member_check {
    const j_val *whole;
    int next = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // An exact-size heap copy, so that a read past the NUL is a heap overflow.
    std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';
    const char *end = text.get() + std::strlen(text.get());

    j_arena arena;
    j_ctx ctx{text.get(), 0, &arena};
    const j_val *root = j_parse_val(ctx);
    FUZZ_CHECK(ctx.depth == 0);
    FUZZ_CHECK(ctx.p >= text.get() && ctx.p <= end);
    walk(root, 0);

    // The same text member by member: exactly the members of the object
    // j_parse_val built, in order, and the cursor in the same place; and
    // nothing at all when the root is not an object.
    j_arena arena2;
    j_ctx ctx2{text.get(), 0, &arena2};
    member_check check{root};
    const bool object = j_parse_members(
        ctx2,
        [](void *user, const char *key, const j_val *v) {
            auto &c = *static_cast<member_check *>(user);
            FUZZ_CHECK(c.next < c.whole->n);
            FUZZ_CHECK(std::strcmp(key, c.whole->keys[c.next]) == 0);
            FUZZ_CHECK(same(v, c.whole->vals[c.next]));
            c.next++;
        },
        &check);
    FUZZ_CHECK(object == (root->kind == J_OBJ));
    FUZZ_CHECK(ctx2.depth == 0);
    if (object) {
        FUZZ_CHECK(check.next == root->n);
        FUZZ_CHECK(ctx2.p == ctx.p);
    } else {
        FUZZ_CHECK(ctx2.p == text.get());
    }
    return 0;
}
