// String literal decoder: escapes to bytes, \u escapes to UTF-8, output
// capped at J_STR_MAX bytes.
#include "json/j_internal.h"
#include "json/json.h"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace st_internal {

namespace {

// Value of each byte as a hex digit, or -1.
constexpr struct j_hex_table {
    signed char v[256];
    constexpr j_hex_table() : v() {
        for (int c = 0; c < 256; c++)
            v[c] = c >= '0' && c <= '9'   ? static_cast<signed char>(c - '0')
                   : c >= 'a' && c <= 'f' ? static_cast<signed char>(c - 'a' + 10)
                   : c >= 'A' && c <= 'F' ? static_cast<signed char>(c - 'A' + 10)
                                          : -1;
    }
} j_hex;

int j_hex_digit(char c) {
    return j_hex.v[static_cast<unsigned char>(c)];
}
bool j_is_hex(char c) {
    return j_hex_digit(c) >= 0;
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
    // Four hex digits, the usual case, need no scratch copy. Each digit is
    // looked at only when those before it were digits, so a NUL stops it.
    int d0, d1, d2, d3;
    if ((d0 = j_hex_digit(p[0])) >= 0 && (d1 = j_hex_digit(p[1])) >= 0 &&
        (d2 = j_hex_digit(p[2])) >= 0 && (d3 = j_hex_digit(p[3])) >= 0) {
        p += 4;
        return static_cast<std::uint32_t>(d0 << 12 | d1 << 8 | d2 << 4 | d3);
    }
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

// Bytes from p up to the first '"', '\\' or NUL. Sixteen bytes at a time
// with aligned loads: an aligned load never crosses into another page, so the
// bytes it sees past the NUL are never at risk of faulting, and they are
// masked off unused. The sanitizer is told not to count them as reads of the
// text.
#if defined(__SSE2__)
// Only where the sanitizer runs: the attribute keeps the scan from being
// inlined into its callers, which the many short runs between escapes of a
// string would pay for.
// ThreadSanitizer is told too: the bytes past the NUL may be another
// thread's freed block, which it would report as a use after free.
#if defined(__SANITIZE_ADDRESS__)
#define J_NO_ASAN __attribute__((no_sanitize("address")))
#elif defined(__SANITIZE_THREAD__)
#define J_NO_ASAN __attribute__((no_sanitize("thread")))
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define J_NO_ASAN __attribute__((no_sanitize("address")))
#elif __has_feature(thread_sanitizer)
#define J_NO_ASAN __attribute__((no_sanitize("thread")))
#endif
#endif
#ifndef J_NO_ASAN
#define J_NO_ASAN
#endif
J_NO_ASAN unsigned j_stops16(const char *aligned) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i *>(aligned));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
        _mm_cmpeq_epi8(v, _mm_setzero_si128()));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

J_NO_ASAN std::size_t j_plain_run(const char *p) {
    const std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(p);
    const char *a = reinterpret_cast<const char *>(addr & ~std::uintptr_t{15});
    unsigned m = j_stops16(a) & (0xFFFFu << (addr & 15));
    while (m == 0) {
        a += 16;
        m = j_stops16(a);
    }
    return static_cast<std::size_t>(a + __builtin_ctz(m) - p);
}
#else
std::size_t j_plain_run(const char *p) {
    const char *q = p;
    while (*q != '"' && *q != '\\' && *q != '\0') q++;
    return static_cast<std::size_t>(q - p);
}
#endif

// Copies n bytes. Runs between escapes are short, and a call to memcpy
// would cost more than the copy: up to 16 bytes move as two overlapping
// fixed-size pieces, which read and write only the n bytes given.
inline void j_copy_run(char *dst, const char *src, std::size_t n) {
    if (n >= 8 && n <= 16) {
        std::uint64_t a, b;
        std::memcpy(&a, src, 8);
        std::memcpy(&b, src + n - 8, 8);
        std::memcpy(dst, &a, 8);
        std::memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
        std::uint32_t a, b;
        std::memcpy(&a, src, 4);
        std::memcpy(&b, src + n - 4, 4);
        std::memcpy(dst, &a, 4);
        std::memcpy(dst + n - 4, &b, 4);
    } else if (n < 4) {
        for (std::size_t k = 0; k < n; k++) dst[k] = src[k];
    } else {
        std::memcpy(dst, src, n);
    }
}

// Room in the arena for a decoded string of len <= J_STR_MAX bytes: its
// length in the J_STR_LEN_BYTES before it (read by j_str_len), then the
// bytes, then a NUL, which is written here.
[[gnu::always_inline]] inline char *j_str_new(j_ctx &ctx, std::size_t len) {
    char *block = static_cast<char *>(ctx.arena->alloc(j_str_bytes(len)));
    const std::uint16_t n = static_cast<std::uint16_t>(len);
    std::memcpy(block, &n, J_STR_LEN_BYTES);
    char *s = block + J_STR_LEN_BYTES;
    s[len] = '\0';
    return s;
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
    // Most literals are plain bytes up to the closing quote: they go straight
    // from the text to their exact-size copy.
    if (const std::size_t run = j_plain_run(p);
        p[run] == '"' && run <= static_cast<std::size_t>(J_STR_MAX)) {
        char *s = j_str_new(ctx, run);
        j_copy_run(s, p, run);
        ctx.p = p + run + 1;
        return s;
    }
    while (*p != '"' && *p != '\0') {
        if (p[0] != '\\') {
            // A run of plain bytes: copied as they are, as far as the cap allows.
            const std::size_t run = j_plain_run(p);
            const std::size_t room = static_cast<std::size_t>(J_STR_MAX) - out.len;
            const std::size_t keep = run < room ? run : room;
            j_copy_run(buf + out.len, p, keep);
            out.len += keep;
            p += run;
        } else if (p[1] != '\0') {
            const char e = p[1];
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
            out.put('\\'); // a backslash that ends the text is a plain byte
            p++;
        }
    }
    if (*p == '"') p++;
    ctx.p = p;
    char *s = j_str_new(ctx, out.len);
    std::memcpy(s, buf, out.len);
    return s;
}

} // namespace st_internal
