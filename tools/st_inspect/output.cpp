// Standard output with every write checked, and how names are shown.
#include "inspect.h"
#include "st/st_text.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

[[noreturn]] void write_error(int err) {
    throw inspect_failure{std::string("write error: ") + std::strerror(err)};
}

} // namespace

void out_put(std::string_view s) {
    if (s.empty()) return;
    errno = 0;
    if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size()) write_error(errno ? errno : EIO);
}

void out_flush() {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) write_error(errno ? errno : EIO);
}

void out_finish() {
    out_flush();
    if (std::fclose(stdout) != 0) write_error(errno ? errno : EIO);
}

std::string out_printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len;
        unsigned cp;
        if (st_text_next(p + i, s.size() - i, len, cp) == ST_TEXT_PLAIN) {
            out.append(s.substr(i, len));
        } else {
            for (std::size_t j = i; j < i + len; j++) {
                char b[8];
                std::snprintf(b, sizeof b, "\\x%02X", p[j]);
                out += b;
            }
        }
        i += len;
    }
    return out;
}

std::size_t out_columns(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string out_json_string(std::string_view s, bool *lossy) {
    std::string out = "\"";
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len;
        unsigned cp;
        const st_text_class k = st_text_next(p + i, s.size() - i, len, cp);
        if (k == ST_TEXT_PLAIN && (cp == '"' || cp == '\\')) {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (k == ST_TEXT_PLAIN) {
            out.append(s.substr(i, len));
        } else if (k == ST_TEXT_CONTROL && len == st_utf8_len(p + i, s.size() - i)) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", cp);
            out += esc;
        } else {
            // A byte that is not UTF-8 (a lone C1 byte among them) cannot be
            // written in JSON text.
            out += "\\ufffd";
            if (lossy != nullptr) *lossy = true;
        }
        i += len;
    }
    return out + "\"";
}

std::string out_hex(std::string_view s) {
    std::string out;
    char b[3];
    for (unsigned char c : s) std::snprintf(b, sizeof b, "%02x", c), out += b;
    return out;
}

std::string out_human_size(std::int64_t n) {
    static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double v = static_cast<double>(n);
    int u = 0;
    while (v >= 1024 && u < 6) v /= 1024, u++;
    char buf[32];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%" PRId64 " B", n);
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

std::string out_fmt(const char *f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}
