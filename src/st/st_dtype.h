// The dtype table's lookups that only the reader's own modules use: the
// parse of a text every path shares, and the sizes derived from the bits.
#pragma once

#include "st_reader/st_header.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#pragma GCC visibility push(default)
namespace st_internal {

// The one parse of a dtype text: its index in st_dtype_texts (its
// st_format_dtype), or -1 for a text that is none of them. Compared
// exactly, case included, over all n bytes (a NUL among them included).
int st_dtype_index(const char *p, std::size_t n);
inline int st_dtype_index(std::string_view text) {
    return st_dtype_index(text.data(), text.size());
}

// An entry's codes for the dtype of table index `index` (-1: unknown): its
// exact code, and whether and as what a default open registers it.
inline void st_dtype_take(st_header_entry &e, int index) {
    e.format_known = index >= 0;
    e.reader_loads = false;
    if (!e.format_known) return;
    const st_dtype_text &d = st_dtype_texts[index];
    e.format_dtype = d.format;
    e.reader_loads = d.reader != ST_OTHER;
    if (e.reader_loads) e.reader_dtype = d.reader;
}

// Bytes per element of a whole-byte dtype; 0 for the packed ones (F4,
// F6_*), whose elements take less than a byte, and for a value that is no
// st_format_dtype.
int st_format_dtype_size(st_format_dtype dtype);

// Bytes that numel elements of `bits` bits each take, rounded up to whole
// bytes; -1 for bits <= 0, a negative numel or a span beyond INT64_MAX.
std::int64_t st_dtype_span(int bits, std::int64_t numel);

} // namespace st_internal
#pragma GCC visibility pop
