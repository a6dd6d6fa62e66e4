// Which dtypes have their values looked at, and how wide they are.
#include "st/stats/st_stats_internal.h"

using namespace st_internal;

namespace st_internal {

namespace {

struct st_stats_code_row {
    std::string_view text;
    st_stats_code code;
    int size;
    st_stats_kind kind;
};

constexpr st_stats_code_row st_stats_codes[] = {
    {"F64", st_stats_code::f64, 8, ST_STATS_FLOAT},
    {"F32", st_stats_code::f32, 4, ST_STATS_FLOAT},
    {"F16", st_stats_code::f16, 2, ST_STATS_FLOAT},
    {"BF16", st_stats_code::bf16, 2, ST_STATS_FLOAT},
    {"F8_E4M3", st_stats_code::e4m3, 1, ST_STATS_FLOAT},
    {"F8_E5M2", st_stats_code::e5m2, 1, ST_STATS_FLOAT},
    {"I8", st_stats_code::i8, 1, ST_STATS_SIGNED},
    {"I16", st_stats_code::i16, 2, ST_STATS_SIGNED},
    {"I32", st_stats_code::i32, 4, ST_STATS_SIGNED},
    {"I64", st_stats_code::i64, 8, ST_STATS_SIGNED},
    {"U8", st_stats_code::u8, 1, ST_STATS_UNSIGNED},
    {"U16", st_stats_code::u16, 2, ST_STATS_UNSIGNED},
    {"U32", st_stats_code::u32, 4, ST_STATS_UNSIGNED},
    {"U64", st_stats_code::u64, 8, ST_STATS_UNSIGNED},
};

const st_stats_code_row *st_stats_row(st_stats_code code) {
    for (const st_stats_code_row &r : st_stats_codes)
        if (r.code == code) return &r;
    return nullptr;
}

} // namespace

st_stats_code st_stats_code_of(std::string_view dtype) {
    for (const st_stats_code_row &r : st_stats_codes)
        if (r.text == dtype) return r.code;
    return st_stats_code::none;
}

int st_stats_code_size(st_stats_code code) {
    const st_stats_code_row *r = st_stats_row(code);
    return r != nullptr ? r->size : 0;
}

st_stats_kind st_stats_code_kind(st_stats_code code) {
    const st_stats_code_row *r = st_stats_row(code);
    return r != nullptr ? r->kind : ST_STATS_COUNT;
}

} // namespace st_internal

st_stats_kind st_stats_kind_of(std::string_view dtype) {
    return st_stats_code_kind(st_stats_code_of(dtype));
}
