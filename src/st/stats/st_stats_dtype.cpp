// Which dtypes have their values looked at, and how wide they are.
#include "st/st_dtype.h"
#include "st/stats/st_stats_internal.h"

using namespace st_internal;

namespace st_internal {

namespace {

// The dtypes whose values are read; their texts and widths are the dtype
// table's.
struct st_stats_code_row {
    st_format_dtype dtype;
    st_stats_code code;
    st_stats_kind kind;
};

constexpr st_stats_code_row st_stats_codes[] = {
    {ST_FMT_F64, st_stats_code::f64, ST_STATS_FLOAT},
    {ST_FMT_F32, st_stats_code::f32, ST_STATS_FLOAT},
    {ST_FMT_F16, st_stats_code::f16, ST_STATS_FLOAT},
    {ST_FMT_BF16, st_stats_code::bf16, ST_STATS_FLOAT},
    {ST_FMT_F8_E4M3, st_stats_code::e4m3, ST_STATS_FLOAT},
    {ST_FMT_F8_E5M2, st_stats_code::e5m2, ST_STATS_FLOAT},
    {ST_FMT_I8, st_stats_code::i8, ST_STATS_SIGNED},
    {ST_FMT_I16, st_stats_code::i16, ST_STATS_SIGNED},
    {ST_FMT_I32, st_stats_code::i32, ST_STATS_SIGNED},
    {ST_FMT_I64, st_stats_code::i64, ST_STATS_SIGNED},
    {ST_FMT_U8, st_stats_code::u8, ST_STATS_UNSIGNED},
    {ST_FMT_U16, st_stats_code::u16, ST_STATS_UNSIGNED},
    {ST_FMT_U32, st_stats_code::u32, ST_STATS_UNSIGNED},
    {ST_FMT_U64, st_stats_code::u64, ST_STATS_UNSIGNED},
};

const st_stats_code_row *st_stats_row(st_stats_code code) {
    for (const st_stats_code_row &r : st_stats_codes)
        if (r.code == code) return &r;
    return nullptr;
}

} // namespace

st_stats_code st_stats_code_of(std::string_view dtype) {
    const int index = st_dtype_index(dtype);
    for (const st_stats_code_row &r : st_stats_codes)
        if (r.dtype == index) return r.code;
    return st_stats_code::none;
}

int st_stats_code_size(st_stats_code code) {
    const st_stats_code_row *r = st_stats_row(code);
    return r != nullptr ? st_format_dtype_size(r->dtype) : 0;
}

st_stats_kind st_stats_code_kind(st_stats_code code) {
    const st_stats_code_row *r = st_stats_row(code);
    return r != nullptr ? r->kind : ST_STATS_COUNT;
}

} // namespace st_internal

st_stats_kind st_stats_kind_of(std::string_view dtype) {
    return st_stats_code_kind(st_stats_code_of(dtype));
}
