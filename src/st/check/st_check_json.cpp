// A strict reading of JSON text (RFC 8259), for reporting what the reader's
// lenient parser lets through: a missing comma, a second root value,
// numbers such as 0x2, 08 or +2.9, unquoted or single-quoted names, raw
// control bytes in strings, \u escapes of a lone surrogate (which decode to
// no character at all). Whether raw bytes are UTF-8 is checked apart.
#include "st/check/st_check_internal.h"

#include <cstdio>
#include <vector>

namespace st_internal {

namespace {

struct strict_reader {
    std::string_view s;
    std::size_t i = 0;
    int max_depth;
    std::vector<char> open; // '{' or '[' per container open, innermost last
    st_strict_json_error *err;

    bool fail(const char *what) {
        err->at = i;
        err->what = what;
        return false;
    }
    int peek() const { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; }
    void skip_ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
    }
    static bool is_digit(int c) { return c >= '0' && c <= '9'; }
    static bool is_hex(int c) {
        return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    static bool is_word(int c) {
        return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
               c == '.' || c == '+' || c == '-';
    }

    unsigned hex4(std::size_t at) const {
        unsigned v = 0;
        for (std::size_t k = at; k < at + 4; k++) {
            const int c = static_cast<unsigned char>(s[k]);
            v = v * 16 + static_cast<unsigned>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return v;
    }
    bool is_u_escape(std::size_t at) const {
        if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return false;
        for (std::size_t k = at + 2; k < at + 6; k++)
            if (!is_hex(static_cast<unsigned char>(s[k]))) return false;
        return true;
    }

    bool string() {
        i++; // the opening quote
        while (i < s.size()) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                i++;
                return true;
            }
            if (c < 0x20) {
                char what[48];
                std::snprintf(what, sizeof what, "raw control byte 0x%02X in a string", c);
                return fail(what);
            }
            if (c != '\\') {
                i++;
                continue;
            }
            const int e = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : -1;
            if (e == 'u') {
                if (!is_u_escape(i)) return fail("\\u not followed by four hex digits");
                const unsigned v = hex4(i + 2);
                if (v >= 0xDC00 && v <= 0xDFFF) return surrogate(v);
                if (v >= 0xD800 && v <= 0xDBFF) {
                    // A high surrogate stands for a character only with a low one after it.
                    if (!is_u_escape(i + 6) || hex4(i + 8) < 0xDC00 || hex4(i + 8) > 0xDFFF)
                        return surrogate(v);
                    i += 6;
                }
                i += 6;
            } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                       e == 'r' || e == 't') {
                i += 2;
            } else {
                return fail("unknown escape in a string");
            }
        }
        return fail("string not closed");
    }

    bool surrogate(unsigned v) {
        char what[64];
        std::snprintf(what, sizeof what, "\\u%04X escapes a lone surrogate, no character", v);
        return fail(what);
    }

    bool number() {
        const std::size_t start = i;
        if (peek() == '-') i++;
        if (peek() == '0') {
            i++;
        } else if (is_digit(peek())) {
            while (is_digit(peek())) i++;
        } else {
            i = start;
            return fail("number not in JSON form");
        }
        if (peek() == '.') {
            i++;
            if (!is_digit(peek())) return fail("number not in JSON form");
            while (is_digit(peek())) i++;
        }
        if (peek() == 'e' || peek() == 'E') {
            i++;
            if (peek() == '+' || peek() == '-') i++;
            if (!is_digit(peek())) return fail("number not in JSON form");
            while (is_digit(peek())) i++;
        }
        // 0x2, 01, 1.5.5: the lenient reader's strtod takes more than JSON allows.
        if (is_word(peek())) {
            i = start;
            return fail("number not in JSON form");
        }
        return true;
    }

    bool literal() {
        for (std::string_view w : {"true", "false", "null"}) {
            if (s.substr(i, w.size()) == w &&
                !is_word(i + w.size() < s.size() ? static_cast<unsigned char>(s[i + w.size()])
                                                 : -1)) {
                i += w.size();
                return true;
            }
        }
        return fail("expected a value");
    }

    // A member name and its colon, at the name's opening quote.
    bool member_name() {
        skip_ws();
        if (peek() != '"') return fail("expected a member name in double quotes");
        if (!string()) return false;
        skip_ws();
        if (peek() != ':') return fail("expected ':' after a member name");
        i++;
        return true;
    }

    // One value, whose containers are read without recursion: open tracks
    // them, so that nesting costs no stack.
    bool run() {
        bool want_value = true;
        for (;;) {
            skip_ws();
            if (want_value) {
                const int c = peek();
                if (c == '{' || c == '[') {
                    if (static_cast<int>(open.size()) == max_depth) {
                        char what[64];
                        std::snprintf(what, sizeof what, "nested deeper than %d levels", max_depth);
                        return fail(what);
                    }
                    open.push_back(static_cast<char>(c));
                    i++;
                    skip_ws();
                    if (peek() == (c == '{' ? '}' : ']')) {
                        i++;
                        open.pop_back();
                        want_value = false;
                        continue;
                    }
                    if (c == '{' && !member_name()) return false;
                    continue;
                }
                bool ok;
                if (c == '"')
                    ok = string();
                else if (c == '-' || is_digit(c))
                    ok = number();
                else if (c == '+' || c == '.')
                    ok = fail("number not in JSON form");
                else if (c == -1)
                    ok = fail("expected a value, found the end of the text");
                else
                    ok = literal();
                if (!ok) return false;
                want_value = false;
                continue;
            }
            if (open.empty()) {
                if (i < s.size()) return fail("text after the root value");
                return true;
            }
            const bool obj = open.back() == '{';
            const int c = peek();
            if (c == ',') {
                i++;
                if (obj && !member_name()) return false;
                want_value = true;
            } else if (c == (obj ? '}' : ']')) {
                i++;
                open.pop_back();
            } else {
                return fail(obj ? "expected ',' or '}' after a member"
                                : "expected ',' or ']' after an item");
            }
        }
    }
};

} // namespace

bool st_strict_json(std::string_view text, int max_depth, st_strict_json_error &err) {
    strict_reader r{text, 0, max_depth, {}, &err};
    return r.run();
}

} // namespace st_internal
