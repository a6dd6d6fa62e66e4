// The dtype API of the reader in one place: the reader's own codes
// (st_dtype, what a default open registers), the exact dtype of the format
// (st_format_dtype), and the one table every other dtype fact is read from
// (st_dtype_texts), with the lookups on it. <st_reader/st.h> includes it.
#pragma once

#include <cstdint>
#include <string_view>

#pragma GCC visibility push(default)

// Element type code of a tensor.
enum st_dtype : int {
    ST_BF16 = 0,  // "BF16"
    ST_F16 = 1,   // "F16"
    ST_F32 = 2,   // "F32"
    ST_BYTE = 3,  // "U8" and "I8"
    ST_OTHER = 4, // every other dtype of the format, registered only by an all_dtypes open;
                  // st_tensor::format_dtype says which
};

// "BF16", "F16", "F32", "U8/I8" for ST_BYTE (both texts map to it) and
// "other" for ST_OTHER; "?" for a value that is no st_dtype.
const char *st_dtype_name(st_dtype dtype);
// Bytes per element: 2, 2, 4, 1; 0 for ST_OTHER (see st_format_dtype_bits)
// and for a value that is no st_dtype.
int st_dtype_size(st_dtype dtype);

// The exact dtype of a tensor: one value per dtype text of the format, in
// the order of the header view's table (st_reader/st_header.h), the two
// FNUZ texts last.
enum st_format_dtype : int {
    ST_FMT_BOOL,
    ST_FMT_U8,
    ST_FMT_I8,
    ST_FMT_F8_E5M2,
    ST_FMT_F8_E4M3,
    ST_FMT_F8_E8M0,
    ST_FMT_I16,
    ST_FMT_U16,
    ST_FMT_F16,
    ST_FMT_BF16,
    ST_FMT_I32,
    ST_FMT_U32,
    ST_FMT_F32,
    ST_FMT_C64,
    ST_FMT_F64,
    ST_FMT_I64,
    ST_FMT_U64,
    ST_FMT_F4,
    ST_FMT_F6_E2M3,
    ST_FMT_F6_E3M2,
    ST_FMT_F8_E4M3FNUZ,
    ST_FMT_F8_E5M2FNUZ,
};
// Most values of st_format_dtype: one per dtype text of the format.
inline constexpr int ST_N_FORMAT_DTYPES = ST_FMT_F8_E5M2FNUZ + 1;

// The dtype text as files write it ("BOOL", "F8_E4M3", ...); "?" for a
// value that is no st_format_dtype.
const char *st_format_dtype_text(st_format_dtype dtype);
// Bits per element: 8 to 64 for the whole-byte types, 4 for F4, 6 for
// F6_E2M3 and F6_E3M2; 0 for a value that is no st_format_dtype.
int st_format_dtype_bits(st_format_dtype dtype);

// Every dtype text of the format with what the reader knows of it: the
// bits one element takes (8 to 64 for the whole-byte types, 4 for F4, 6 for
// F6_E2M3 and F6_E3M2), its exact code, and the code st_open_dir registers
// it under by default (ST_OTHER for one only an all_dtypes open takes).
struct st_dtype_text {
    const char *text; // "BF16", "I64", "F8_E4M3", ...
    int bits;
    st_format_dtype format; // its entry's index in st_dtype_texts
    st_dtype reader;
};
// All of them, in the order BOOL, U8, I8, F8_E5M2, F8_E4M3, F8_E8M0, I16,
// U16, F16, BF16, I32, U32, F32, C64, F64, I64, U64, F4, F6_E2M3, F6_E3M2,
// F8_E4M3FNUZ, F8_E5M2FNUZ: entry i is st_format_dtype i. Every other dtype
// fact of the reader (names, sizes, spans, the parse of a text) is read
// from this one table.
extern const st_dtype_text st_dtype_texts[];
extern const int st_n_dtype_texts;

// Bits per element of a dtype text of the format; 0 for a text that is none
// of them (an unknown dtype). Compared exactly, case included.
int st_dtype_text_bits(std::string_view text);
// Bytes that numel elements of that dtype take in a file: numel * bits / 8
// rounded up to whole bytes. -1 for an unknown dtype, a negative numel, or a
// span beyond INT64_MAX.
std::int64_t st_dtype_text_span(std::string_view text, std::int64_t numel);
// The reader's code for a dtype text: true for "BF16", "F16", "F32", "U8"
// and "I8", the dtypes st_open_dir loads; false for every other text.
bool st_dtype_parse(std::string_view text, st_dtype &out);
// The exact dtype of a text of the format; false for an unknown text.
bool st_format_dtype_parse(std::string_view text, st_format_dtype &out);

#pragma GCC visibility pop
