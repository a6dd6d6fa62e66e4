#include "st/st_text.h"

namespace st_internal {

std::size_t st_utf8_len(const unsigned char *s, std::size_t n) {
    const unsigned c = s[0];
    std::size_t len;
    unsigned min, cp;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF)
        len = 2, min = 0x80, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
        len = 3, min = 0x800, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        len = 4, min = 0x10000, cp = c & 0x07;
    else
        return 0;
    if (len > n) return 0;
    for (std::size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (s[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

namespace {

unsigned st_utf8_decode(const unsigned char *s, std::size_t len) {
    if (len == 1) return s[0];
    unsigned cp = s[0] & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t i = 1; i < len; i++) cp = cp << 6 | (s[i] & 0x3F);
    return cp;
}

bool st_is_control(unsigned cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

} // namespace

st_text_class st_text_next(const unsigned char *s, std::size_t n, std::size_t &len, unsigned &cp) {
    len = st_utf8_len(s, n);
    if (len == 0) {
        len = 1;
        cp = s[0];
        // A lone 0x80-0x9F is the 8-bit form of a C1 control on terminals
        // that take it (0x9B is CSI).
        return cp <= 0x9F ? ST_TEXT_CONTROL : ST_TEXT_INVALID;
    }
    cp = st_utf8_decode(s, len);
    return st_is_control(cp) ? ST_TEXT_CONTROL : ST_TEXT_PLAIN;
}

bool st_utf8_valid(std::string_view s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = st_utf8_len(p + i, s.size() - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

} // namespace st_internal
