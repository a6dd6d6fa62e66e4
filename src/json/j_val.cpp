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

} // namespace st_internal
