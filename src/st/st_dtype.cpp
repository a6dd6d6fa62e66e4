// The dtypes of the format: one table, and every dtype fact the reader
// states (texts, bits, codes, sizes, names, spans) derived from it.
#include "st/st_dtype.h"

#include <array>
#include <cstring>
#include <string>

// Entry i is st_format_dtype i (asserted below), so that a code indexes it.
constexpr st_dtype_text st_dtype_texts[] = {
    {"BOOL", 8, ST_FMT_BOOL, ST_OTHER},
    {"U8", 8, ST_FMT_U8, ST_BYTE},
    {"I8", 8, ST_FMT_I8, ST_BYTE},
    {"F8_E5M2", 8, ST_FMT_F8_E5M2, ST_OTHER},
    {"F8_E4M3", 8, ST_FMT_F8_E4M3, ST_OTHER},
    {"F8_E8M0", 8, ST_FMT_F8_E8M0, ST_OTHER},
    {"I16", 16, ST_FMT_I16, ST_OTHER},
    {"U16", 16, ST_FMT_U16, ST_OTHER},
    {"F16", 16, ST_FMT_F16, ST_F16},
    {"BF16", 16, ST_FMT_BF16, ST_BF16},
    {"I32", 32, ST_FMT_I32, ST_OTHER},
    {"U32", 32, ST_FMT_U32, ST_OTHER},
    {"F32", 32, ST_FMT_F32, ST_F32},
    {"C64", 64, ST_FMT_C64, ST_OTHER},
    {"F64", 64, ST_FMT_F64, ST_OTHER},
    {"I64", 64, ST_FMT_I64, ST_OTHER},
    {"U64", 64, ST_FMT_U64, ST_OTHER},
    {"F4", 4, ST_FMT_F4, ST_OTHER},
    {"F6_E2M3", 6, ST_FMT_F6_E2M3, ST_OTHER},
    {"F6_E3M2", 6, ST_FMT_F6_E3M2, ST_OTHER},
    {"F8_E4M3FNUZ", 8, ST_FMT_F8_E4M3FNUZ, ST_OTHER},
    {"F8_E5M2FNUZ", 8, ST_FMT_F8_E5M2FNUZ, ST_OTHER},
};
const int st_n_dtype_texts = sizeof st_dtype_texts / sizeof st_dtype_texts[0];

namespace st_internal {

namespace {

static_assert(sizeof st_dtype_texts / sizeof st_dtype_texts[0] == ST_N_FORMAT_DTYPES,
              "one text per st_format_dtype");
constexpr bool st_dtype_rows_in_order() {
    for (int i = 0; i < ST_N_FORMAT_DTYPES; i++)
        if (st_dtype_texts[i].format != i) return false;
    return true;
}
static_assert(st_dtype_rows_in_order(), "entry i of the table is st_format_dtype i");

// Up to 8 bytes as one little-endian word, so that a text is compared with
// one integer comparison beside its length.
constexpr std::uint64_t st_dtype_word(const char *p, std::size_t n) {
    std::uint64_t w = 0;
    for (std::size_t k = 0; k < n && k < 8; k++)
        w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[k])) << (8 * k);
    return w;
}

// The table's texts as words with their lengths: a cache of the table,
// made at compile time, which the parse compares against (this runs once
// per tensor on every path). Texts longer than 8 bytes are compared whole.
struct st_dtype_key {
    std::uint64_t word;
    std::size_t len;
};
constexpr std::array<st_dtype_key, ST_N_FORMAT_DTYPES> st_dtype_keys = [] {
    std::array<st_dtype_key, ST_N_FORMAT_DTYPES> keys{};
    for (int i = 0; i < ST_N_FORMAT_DTYPES; i++) {
        const std::size_t len = std::char_traits<char>::length(st_dtype_texts[i].text);
        keys[i] = {len <= 8 ? st_dtype_word(st_dtype_texts[i].text, len) : 0, len};
    }
    return keys;
}();

bool st_format_known(st_format_dtype dtype) {
    return dtype >= 0 && dtype < ST_N_FORMAT_DTYPES;
}

} // namespace

int st_dtype_index(const char *p, std::size_t n) {
    if (n <= 8) {
        const std::uint64_t w = st_dtype_word(p, n);
        for (int i = 0; i < ST_N_FORMAT_DTYPES; i++)
            if (st_dtype_keys[i].len == n && st_dtype_keys[i].word == w) return i;
        return -1;
    }
    for (int i = 0; i < ST_N_FORMAT_DTYPES; i++)
        if (st_dtype_keys[i].len == n && std::memcmp(p, st_dtype_texts[i].text, n) == 0) return i;
    return -1;
}

int st_format_dtype_size(st_format_dtype dtype) {
    const int bits = st_format_dtype_bits(dtype);
    return bits % 8 == 0 ? bits / 8 : 0;
}

std::int64_t st_dtype_span(int bits, std::int64_t numel) {
    if (bits <= 0 || numel < 0) return -1;
    // numel * bits / 8 rounded up, without forming numel * bits: with
    // numel = 8q + r (0 <= r < 8), the span is q * bits + ceil(r * bits / 8),
    // and q * bits <= INT64_MAX - 8 holds exactly when q <= (INT64_MAX - 8) / bits.
    const std::int64_t q = numel / 8, r = numel % 8;
    if (q > (INT64_MAX - 8) / bits) return -1;
    return q * bits + (r * bits + 7) / 8;
}

} // namespace st_internal

using st_internal::st_dtype_index;

int st_dtype_text_bits(std::string_view text) {
    const int i = st_dtype_index(text);
    return i < 0 ? 0 : st_dtype_texts[i].bits;
}

std::int64_t st_dtype_text_span(std::string_view text, std::int64_t numel) {
    return st_internal::st_dtype_span(st_dtype_text_bits(text), numel);
}

bool st_format_dtype_parse(std::string_view text, st_format_dtype &out) {
    const int i = st_dtype_index(text);
    if (i < 0) return false;
    out = st_dtype_texts[i].format;
    return true;
}

bool st_dtype_parse(std::string_view text, st_dtype &out) {
    const int i = st_dtype_index(text);
    if (i < 0 || st_dtype_texts[i].reader == ST_OTHER) return false;
    out = st_dtype_texts[i].reader;
    return true;
}

const char *st_format_dtype_text(st_format_dtype dtype) {
    return st_internal::st_format_known(dtype) ? st_dtype_texts[dtype].text : "?";
}

int st_format_dtype_bits(st_format_dtype dtype) {
    return st_internal::st_format_known(dtype) ? st_dtype_texts[dtype].bits : 0;
}

const char *st_dtype_name(st_dtype dtype) {
    // The texts registered under each code, in table order and joined by
    // '/' ("U8/I8"); ST_OTHER stands for all the rest.
    static const std::array<std::string, ST_OTHER> names = [] {
        std::array<std::string, ST_OTHER> n;
        for (const st_dtype_text &d : st_dtype_texts) {
            if (d.reader == ST_OTHER) continue;
            std::string &s = n[d.reader];
            if (!s.empty()) s += '/';
            s += d.text;
        }
        return n;
    }();
    if (dtype == ST_OTHER) return "other";
    return dtype >= 0 && dtype < ST_OTHER ? names[dtype].c_str() : "?";
}

int st_dtype_size(st_dtype dtype) {
    // Every text registered under one code has the same size (the loaders
    // copy elements of that width), so the first one's is the code's.
    if (dtype < 0 || dtype >= ST_OTHER) return 0;
    for (const st_dtype_text &d : st_dtype_texts)
        if (d.reader == dtype) return st_internal::st_format_dtype_size(d.format);
    return 0;
}
