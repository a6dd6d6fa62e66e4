// Lenient recursive value parser: every text yields a tree.
#include "json/j_internal.h"
#include "json/json.h"

#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <new>

namespace st_internal {

namespace {

void j_skip_ws(j_ctx &ctx) {
    while (j_is_space(*ctx.p)) ctx.p++;
}

// Moves the cursor up to n characters on, stopping at the terminating NUL.
void j_advance(j_ctx &ctx, int n) {
    while (n-- > 0 && *ctx.p != '\0') ctx.p++;
}

j_val *j_new(j_ctx &ctx, j_kind kind) {
    auto *v = new (ctx.arena->alloc(sizeof(j_val))) j_val{};
    v->kind = kind;
    return v;
}

// Moves the items pushed since `mark` into the container, at exact size.
// An int counts them: more than INT_MAX items would need far more memory
// for their nodes than any machine has, and are refused as such.
void j_close(j_ctx &ctx, j_val *c, std::size_t mark) {
    // An object pushes a key and a value per member: half its pushes.
    const std::size_t stride = c->kind == J_OBJ ? 2 : 1;
    const std::size_t n = (ctx.arena->scratch_top() - mark) >> (stride - 1);
    if (n > INT_MAX) j_out_of_memory(n * sizeof(j_val));
    c->n = static_cast<int>(n);
    if (n == 0) return;
    if (c->kind == J_OBJ) c->keys = reinterpret_cast<char **>(ctx.arena->scratch_take(mark, 0, 2));
    c->vals = reinterpret_cast<j_val **>(ctx.arena->scratch_take(mark, stride - 1, stride));
    ctx.arena->scratch_drop(mark);
}

// strtod in the POSIX locale whatever locale the embedding program set, so
// that '.' is always the decimal point.
locale_t j_c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// The number path. Plain integers of up to 15 digits (an optional '-', then
// digits, then a character that cannot continue a number for strtod) are
// exact in a double, so converting them here gives what strtod gives; all
// else goes through strtod.
double j_number(j_ctx &ctx) {
    const char *s = ctx.p;
    const char *d = s + (*s == '-');
    const char *e = d;
    std::int64_t v = 0;
    while (*e >= '0' && *e <= '9' && e - d < 16) v = v * 10 + (*e++ - '0');
    const std::ptrdiff_t digits = e - d;
    if (digits >= 1 && digits <= 15 && *e != '.' && *e != 'e' && *e != 'E' && *e != 'x' &&
        *e != 'X' && !(*e >= '0' && *e <= '9')) {
        ctx.p = e;
        double x = static_cast<double>(v);
        return *s == '-' ? -x : x;
    }
    char *end = nullptr;
    locale_t loc = j_c_locale();
    double x =
        loc != static_cast<locale_t>(nullptr) ? strtod_l(s, &end, loc) : std::strtod(s, &end);
    ctx.p = end; // unchanged when nothing was converted, and x is then 0
    return x;
}

// The integer that the digits [s, e) spell, exactly, or -1 when it is
// beyond INT64_MAX: x * 10 + digit <= INT64_MAX holds exactly when
// x <= (INT64_MAX - digit) / 10, so nothing is formed that overflows.
std::int64_t j_digits_exact(const char *s, const char *e) {
    std::int64_t x = 0;
    for (; s < e; s++) {
        const int digit = *s - '0';
        if (x > (INT64_MAX - digit) / 10) return -1;
        x = x * 10 + digit;
    }
    return x;
}

// An array or an object, the cursor on its opening bracket. Items (for an
// object: key, optional colon, value) are taken while a ',' follows them; the
// closer of this kind is then consumed, and any other character, or the end
// of the text, is left for the enclosing containers.
j_val *j_parse_container(j_ctx &ctx, j_kind kind) {
    const char closer = kind == J_ARR ? ']' : '}';
    j_val *c = j_new(ctx, kind);
    ctx.p++;
    j_skip_ws(ctx);
    if (*ctx.p == closer) {
        ctx.p++;
        return c;
    }
    const std::size_t mark = ctx.arena->scratch_top();
    for (;;) {
        if (kind == J_OBJ) {
            j_skip_ws(ctx);
            ctx.arena->scratch_push(j_parse_str_raw(ctx));
            j_skip_ws(ctx);
            if (*ctx.p == ':') ctx.p++; // without one, the value follows all the same
        }
        ctx.arena->scratch_push(j_parse_val(ctx));
        j_skip_ws(ctx);
        if (*ctx.p != ',') break;
        ctx.p++;
    }
    if (*ctx.p == closer) ctx.p++;
    j_close(ctx, c, mark);
    return c;
}

} // namespace

j_val *j_parse_val(j_ctx &ctx) {
    j_skip_ws(ctx);
    switch (*ctx.p) {
    case '"': {
        j_val *v = j_new(ctx, J_STR);
        v->str = j_parse_str_raw(ctx);
        return v;
    }
    case '[':
    case '{': {
        // The container past the limit becomes null and its bracket stays
        // unread, which ends every open container in turn.
        if (ctx.depth + 1 > J_MAX_DEPTH) return j_new(ctx, J_NULL);
        ctx.depth++;
        j_val *v = j_parse_container(ctx, *ctx.p == '[' ? J_ARR : J_OBJ);
        ctx.depth--;
        return v;
    }
    case 't':
    case 'f': {
        j_val *v = j_new(ctx, J_BOOL);
        v->b = *ctx.p == 't';
        j_advance(ctx, v->b ? 4 : 5);
        return v;
    }
    case 'n': j_advance(ctx, 4); return j_new(ctx, J_NULL);
    default: {
        // Also the end of the text: nothing converts, J_NUM 0, cursor stays.
        j_val *v = j_new(ctx, J_NUM);
        const char *start = ctx.p;
        v->num = j_number(ctx);
        // Written as digits only: the one form other readers take for a
        // non-negative integer (4.0, 4e0 and -0 are numbers of other forms).
        const char *d = start;
        while (d < ctx.p && *d >= '0' && *d <= '9') d++;
        v->b = d == ctx.p && d != start;
        if (v->b) v->exact = j_digits_exact(start, d);
        return v;
    }
    }
}

bool j_parse_members(j_ctx &ctx, j_member_fn fn, void *user, j_member_take take) {
    const char *start = ctx.p;
    j_skip_ws(ctx);
    // Anything else would parse as another kind (J_NULL past the depth limit).
    if (*ctx.p != '{' || ctx.depth + 1 > J_MAX_DEPTH) {
        ctx.p = start;
        return false;
    }
    ctx.depth++;
    ctx.p++;
    j_skip_ws(ctx);
    if (*ctx.p == '}') {
        ctx.p++;
    } else {
        // The member loop of j_parse_container, each member released once
        // handed over.
        for (;;) {
            const j_arena::position m = ctx.arena->mark();
            if (take == nullptr || !take(user, ctx)) {
                j_skip_ws(ctx);
                const char *key = j_parse_str_raw(ctx);
                j_skip_ws(ctx);
                if (*ctx.p == ':') ctx.p++;
                const j_val *value = j_parse_val(ctx);
                fn(user, key, value);
            }
            ctx.arena->rewind(m);
            j_skip_ws(ctx);
            if (*ctx.p != ',') break;
            ctx.p++;
        }
        if (*ctx.p == '}') ctx.p++;
    }
    ctx.depth--;
    return true;
}

// The requests j_parse_members, j_parse_container, j_parse_val and j_close
// above make for the member, in their order: the member's key; the object's
// node; per member, its key (pushed), its value's node, then the string's
// text or, for an array, each item's node as it is pushed and the items'
// array as the array closes; the value (pushed); then, as the object
// closes, its key and value arrays. A change to that order or those sizes
// must be made here too (json_charge_test compares the two).
void j_charge_member(j_arena &a, std::size_t key_len, const j_flat_member *members, int n) {
    const auto up8 = [](std::size_t bytes) { return (bytes + 7) & ~std::size_t{7}; };
    constexpr std::size_t node = sizeof(j_val), ptr = sizeof(void *);
    const std::size_t count = static_cast<std::size_t>(n);
    // The sum of the requests, and the deepest push above the stack's top:
    // member k's key is push 2k + 1 and an array's items go above it; all
    // the keys and values are 2n.
    std::size_t total = up8(j_str_bytes(key_len)) + node + 2 * up8(count * ptr);
    std::size_t depth = 2 * count;
    for (std::size_t k = 0; k < count; k++) {
        const j_flat_member &m = members[k];
        total += up8(j_str_bytes(m.key_len)) + node;
        if (!m.array) {
            total += up8(j_str_bytes(m.len));
        } else if (m.len > 0) {
            total += m.len * node + up8(m.len * ptr);
            if (2 * k + 1 + m.len > depth) depth = 2 * k + 1 + m.len;
        }
    }
    // Usually the pushes fit the stack's room (pushes within it, dropped
    // again, change nothing) and the requests can be made as one.
    if (depth <= a.room_ - a.top_ && a.take_as_one(total, j_str_bytes(key_len))) return;
    a.alloc(j_str_bytes(key_len));
    a.alloc(node);
    const std::size_t base = a.scratch_top();
    for (std::size_t k = 0; k < count; k++) {
        const j_flat_member &m = members[k];
        a.alloc(j_str_bytes(m.key_len));
        a.scratch_push(nullptr);
        a.alloc(node);
        if (!m.array) {
            a.alloc(j_str_bytes(m.len));
        } else if (m.len > 0) { // an empty array closes before any item is pushed
            const std::size_t mark = a.scratch_top();
            for (std::size_t i = 0; i < m.len; i++) {
                a.alloc(node);
                a.scratch_push(nullptr);
            }
            a.alloc(m.len * ptr);
            a.scratch_drop(mark);
        }
        a.scratch_push(nullptr);
    }
    a.alloc(count * ptr);
    a.alloc(count * ptr);
    a.scratch_drop(base);
}

} // namespace st_internal
