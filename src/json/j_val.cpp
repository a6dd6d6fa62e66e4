// Lenient recursive value parser: every text yields a tree.
#include "json/json.h"

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <new>

namespace {

bool j_is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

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

// Room for item n (0-based) of a container: 8 entries at first, doubled each
// time a power of two >= 8 is full. The old array stays in the arena.
template <class T> void j_grow(j_ctx &ctx, T *&arr, int n) {
    if (n != 0 && (n < 8 || (n & (n - 1)) != 0)) return;
    std::size_t cap = n == 0 ? 8 : static_cast<std::size_t>(n) * 2;
    T *grown = static_cast<T *>(ctx.arena->alloc(cap * sizeof(T)));
    if (n != 0) std::memcpy(grown, arr, static_cast<std::size_t>(n) * sizeof(T));
    arr = grown;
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

j_val *j_parse_arr(j_ctx &ctx) {
    j_val *a = j_new(ctx, J_ARR);
    ctx.p++; // '['
    j_skip_ws(ctx);
    if (*ctx.p == ']') {
        ctx.p++;
        return a;
    }
    for (;;) {
        j_val *item = j_parse_val(ctx);
        j_grow(ctx, a->vals, a->n);
        a->vals[a->n++] = item;
        j_skip_ws(ctx);
        if (*ctx.p == ',') {
            ctx.p++;
            continue;
        }
        if (*ctx.p == ']') ctx.p++;
        return a; // end of text, ']' or a character this array does not take
    }
}

j_val *j_parse_obj(j_ctx &ctx) {
    j_val *o = j_new(ctx, J_OBJ);
    ctx.p++; // '{'
    j_skip_ws(ctx);
    if (*ctx.p == '}') {
        ctx.p++;
        return o;
    }
    for (;;) {
        j_skip_ws(ctx);
        char *key = j_parse_str_raw(ctx);
        j_skip_ws(ctx);
        if (*ctx.p == ':') ctx.p++;
        j_val *val = j_parse_val(ctx);
        j_grow(ctx, o->keys, o->n);
        j_grow(ctx, o->vals, o->n);
        o->keys[o->n] = key;
        o->vals[o->n++] = val;
        j_skip_ws(ctx);
        if (*ctx.p == ',') {
            ctx.p++;
            continue;
        }
        if (*ctx.p == '}') ctx.p++;
        return o;
    }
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
        j_val *v = *ctx.p == '[' ? j_parse_arr(ctx) : j_parse_obj(ctx);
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
        v->num = j_number(ctx);
        return v;
    }
    }
}
