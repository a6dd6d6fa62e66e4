// A strict reading of JSON text (RFC 8259), for reporting what the reader's
// lenient parser lets through: a missing comma, a second root value,
// numbers such as 0x2 or +2.9, unquoted or single-quoted names, raw control
// bytes in strings. It checks the grammar only; whether strings are UTF-8 is
// checked where they are used.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct strict_json_error {
    std::size_t at = 0; // byte offset into the text
    std::string what;   // what the strict reading refuses there
};

// True when text is one JSON value with optional whitespace around it; else
// false with the first place the strict reading refuses. Containers may nest
// at most max_depth deep (the reader reads deeper ones as null).
bool strict_json_check(std::string_view text, int max_depth, strict_json_error &err);
