// How text taken from files is shown: one classifier for the reader's
// messages and the inspector's table and JSON, so that both escape the same
// characters. Internal to the reader and its tools.
#pragma once

#include <cstddef>
#include <string_view>

#pragma GCC visibility push(default)
namespace st_internal {

// What the character at some position of a byte string is.
enum st_text_class : int {
    ST_TEXT_PLAIN = 0,   // a printable character: valid UTF-8, shown as it is
    ST_TEXT_CONTROL = 1, // a character that can break a line, drive a terminal or
                         // reorder what is read: C0 and C1 controls (encoded, or a
                         // lone byte 0x80-0x9F), DEL, U+2028, U+2029 and the bidi
                         // controls U+202A-U+202E and U+2066-U+2069
    ST_TEXT_INVALID = 2, // one byte that starts no valid UTF-8 sequence (and is no C1 byte)
};

// Length of the valid UTF-8 sequence at s (at most n > 0 bytes), or 0: no
// overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t st_utf8_len(const unsigned char *s, std::size_t n);

// Classifies the character at s (n > 0 bytes left) and sets len to its bytes
// (1 for a byte that is not valid UTF-8); cp gets its code point, or the byte.
st_text_class st_text_next(const unsigned char *s, std::size_t n, std::size_t &len, unsigned &cp);

// Whether all of s is valid UTF-8.
bool st_utf8_valid(std::string_view s);

} // namespace st_internal
#pragma GCC visibility pop
