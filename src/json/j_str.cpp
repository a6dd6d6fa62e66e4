// String literal decoder: escapes to bytes, \u escapes to UTF-8, output
// capped at J_STR_MAX bytes.
#include "json/json.h"

#include <cstdint>
#include <cstring>

namespace {

bool j_is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int j_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

bool j_is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value strtoul(s, nullptr, 16) gives in the POSIX locale for the
// NUL-terminated s of at most four characters, taken as 32-bit unsigned:
// leading blanks, then a sign, then an optional 0x prefix (only when a hex
// digit follows it), then hex digits up to the first other character. Done
// here rather than by strtoul so that a caller's locale cannot change it.
std::uint32_t j_hex4_value(const char *s) {
    while (j_is_space(*s)) s++;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && j_is_hex(s[2])) s += 2;
    unsigned long v = 0;
    while (j_is_hex(*s)) v = v * 16 + static_cast<unsigned long>(j_hex_digit(*s++));
    if (neg) v = 0 - v; // strtoul negates in the unsigned type
    return static_cast<std::uint32_t>(v);
}

// Output buffer with the cap rule: a byte is kept only while fewer than
// J_STR_MAX are kept, each byte of a UTF-8 sequence on its own.
struct j_strbuf {
    char *buf;
    std::size_t len = 0;
    void put(unsigned v) {
        if (len < static_cast<std::size_t>(J_STR_MAX)) buf[len++] = static_cast<char>(v);
    }
    // The lead byte is not masked; for code points up to 0x10FFFF this makes
    // no difference, above it the byte keeps its low eight bits.
    void put_utf8(std::uint32_t v) {
        if (v < 0x80) {
            put(v);
        } else if (v < 0x800) {
            put(0xC0 | (v >> 6));
            put(0x80 | (v & 0x3F));
        } else if (v <= 0xFFFF) {
            put(0xE0 | (v >> 12));
            put(0x80 | ((v >> 6) & 0x3F));
            put(0x80 | (v & 0x3F));
        } else {
            put(0xF0 | (v >> 18));
            put(0x80 | ((v >> 12) & 0x3F));
            put(0x80 | ((v >> 6) & 0x3F));
            put(0x80 | (v & 0x3F));
        }
    }
};

// Takes the (up to) four characters after a "\u" at p, stopping at the NUL
// that ends the text, and returns their value; p moves past what was taken.
std::uint32_t j_take_hex4(const char *&p) {
    char scratch[5];
    int k = 0;
    while (k < 4 && p[k] != '\0') {
        scratch[k] = p[k];
        k++;
    }
    scratch[k] = '\0';
    p += k;
    return j_hex4_value(scratch);
}

// The \u rule; p is just after the 'u'.
void j_decode_u(const char *&p, j_strbuf &out) {
    std::uint32_t v = j_take_hex4(p);
    if (v >= 0xD800 && v <= 0xDBFF && p[0] == '\\' && p[1] == 'u') {
        const char *q = p + 2;
        std::uint32_t w = j_take_hex4(q);
        if (w >= 0xDC00 && w <= 0xDFFF) {
            p = q;
            out.put_utf8(0x10000 + ((v - 0xD800) << 10) + (w - 0xDC00));
            return;
        }
        // Not a pair: v stands alone and the second escape is decoded on its own.
    }
    out.put_utf8(v);
}

} // namespace

// Kept out of line: its 64 KiB buffer must live only in this leaf frame,
// never in the frames of the recursive value parser.
[[gnu::noinline]] char *j_parse_str_raw(j_ctx &ctx) {
    char buf[J_STR_MAX + 1];
    j_strbuf out{buf};
    const char *p = ctx.p;
    // Skip the opening quote unseen, but never the NUL that ends the text.
    if (*p != '\0') p++;
    while (*p != '"' && *p != '\0') {
        if (p[0] == '\\' && p[1] != '\0') {
            char e = p[1];
            p += 2;
            switch (e) {
            case 'b': out.put(0x08); break;
            case 'f': out.put(0x0C); break;
            case 'n': out.put(0x0A); break;
            case 'r': out.put(0x0D); break;
            case 't': out.put(0x09); break;
            case 'u': j_decode_u(p, out); break;
            default: out.put(static_cast<unsigned char>(e)); break;
            }
        } else {
            out.put(static_cast<unsigned char>(*p));
            p++;
        }
    }
    if (*p == '"') p++;
    ctx.p = p;
    char *s = static_cast<char *>(ctx.arena->alloc(out.len + 1));
    std::memcpy(s, buf, out.len);
    s[out.len] = '\0';
    return s;
}
