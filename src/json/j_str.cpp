// String literal decoder: escapes to bytes, \u escapes to UTF-8, output
// capped at J_STR_MAX bytes unless the caller asks for strings whole.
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

// Where decoded bytes go, each byte of a UTF-8 sequence on its own through
// put(), a run of plain bytes through run(). Three kinds: the designed cut
// (j_capbuf), and for a string decoded whole a first pass that only counts
// (j_countbuf) and a second that fills room of exactly that size (j_fillbuf).
inline void j_copy_run(char *dst, const char *src, std::size_t n);

// The cap rule: a byte is kept only while fewer than J_STR_MAX are kept;
// `cut` tells whether any was dropped.
struct j_capbuf {
    char *buf;
    std::size_t len = 0;
    bool cut = false;
    void put(unsigned v) {
        if (len < static_cast<std::size_t>(J_STR_MAX))
            buf[len++] = static_cast<char>(v);
        else
            cut = true;
    }
    void run(const char *p, std::size_t n) {
        const std::size_t room = static_cast<std::size_t>(J_STR_MAX) - len;
        const std::size_t keep = n < room ? n : room;
        j_copy_run(buf + len, p, keep);
        len += keep;
        if (keep < n) cut = true;
    }
};

struct j_countbuf {
    std::size_t len = 0;
    void put(unsigned) { len++; }
    void run(const char *, std::size_t n) { len += n; }
};

// Room for every byte the count pass found: no check is needed.
struct j_fillbuf {
    char *buf;
    std::size_t len = 0;
    void put(unsigned v) { buf[len++] = static_cast<char>(v); }
    void run(const char *p, std::size_t n) {
        j_copy_run(buf + len, p, n);
        len += n;
    }
};

// The lead byte is not masked; for code points up to 0x10FFFF this makes
// no difference, above it the byte keeps its low eight bits.
template <class Out> void j_put_utf8(Out &out, std::uint32_t v) {
    if (v < 0x80) {
        out.put(v);
    } else if (v < 0x800) {
        out.put(0xC0 | (v >> 6));
        out.put(0x80 | (v & 0x3F));
    } else if (v <= 0xFFFF) {
        out.put(0xE0 | (v >> 12));
        out.put(0x80 | ((v >> 6) & 0x3F));
        out.put(0x80 | (v & 0x3F));
    } else {
        out.put(0xF0 | (v >> 18));
        out.put(0x80 | ((v >> 12) & 0x3F));
        out.put(0x80 | ((v >> 6) & 0x3F));
        out.put(0x80 | (v & 0x3F));
    }
}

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
template <class Out> void j_decode_u(const char *&p, Out &out) {
    std::uint32_t v = j_take_hex4(p);
    if (v >= 0xD800 && v <= 0xDBFF && p[0] == '\\' && p[1] == 'u') {
        const char *q = p + 2;
        std::uint32_t w = j_take_hex4(q);
        if (w >= 0xDC00 && w <= 0xDFFF) {
            p = q;
            j_put_utf8(out, 0x10000 + ((v - 0xD800) << 10) + (w - 0xDC00));
            return;
        }
        // Not a pair: v stands alone and the second escape is decoded on its own.
    }
    j_put_utf8(out, v);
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

// Room in the arena for a decoded string of len bytes: its length in the
// j_str_prefix(len) bytes before it (read by j_str_len), then the bytes,
// then a NUL, which is written here.
[[gnu::always_inline]] inline char *j_str_new(j_ctx &ctx, std::size_t len) {
    char *block = static_cast<char *>(ctx.arena->alloc(j_str_bytes(len)));
    j_str_put_len(block, len);
    char *s = block + j_str_prefix(len);
    s[len] = '\0';
    return s;
}

// Decodes the literal's bytes from p (just past the character skipped
// unseen) into out; returns the cursor on the closing quote or on the NUL
// that ends the text.
template <class Out> const char *j_decode(const char *p, Out &out) {
    while (*p != '"' && *p != '\0') {
        if (p[0] != '\\') {
            // A run of plain bytes: copied as they are, as far as out takes them.
            const std::size_t run = j_plain_run(p);
            out.run(p, run);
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
    return p;
}

} // namespace

// Kept out of line: its 64 KiB buffer must live only in this leaf frame,
// never in the frames of the recursive value parser.
[[gnu::noinline]] char *j_parse_str_raw(j_ctx &ctx) {
    char buf[J_STR_MAX + 1];
    const char *p = ctx.p;
    // Skip the opening quote unseen, but never the NUL that ends the text.
    if (*p != '\0') p++;
    // Most literals are plain bytes up to the closing quote: they go straight
    // from the text to their exact-size copy.
    if (const std::size_t run = j_plain_run(p);
        p[run] == '"' && (run <= static_cast<std::size_t>(J_STR_MAX) || ctx.whole)) {
        char *s = j_str_new(ctx, run);
        j_copy_run(s, p, run);
        ctx.p = p + run + 1;
        return s;
    }
    j_capbuf out{buf};
    const char *end = j_decode(p, out);
    char *s;
    if (out.cut && ctx.whole) {
        // Longer than the stack buffer: counted, then decoded again into
        // room of exactly its size. Only strings past J_STR_MAX pay this.
        j_countbuf count;
        j_decode(p, count);
        s = j_str_new(ctx, count.len);
        j_fillbuf fill{s};
        j_decode(p, fill);
    } else {
        s = j_str_new(ctx, out.len);
        std::memcpy(s, buf, out.len);
    }
    ctx.p = *end == '"' ? end + 1 : end;
    return s;
}

} // namespace st_internal
