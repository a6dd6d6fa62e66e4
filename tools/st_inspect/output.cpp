// Standard output with every write checked, and how names are shown.
#include "inspect.h"
#include "st/st_text.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

using namespace st_internal;

namespace {

// Where this run writes; st_inspect_run sets both before anything is written.
std::FILE *out_file = stdout;
int err_fd = STDERR_FILENO;

[[noreturn]] void write_error(int err) {
    throw inspect_failure{std::string("write error: ") + std::strerror(err)};
}

} // namespace

void out_use(std::FILE *out, int err) {
    out_file = out;
    err_fd = err;
}

void out_put(std::string_view s) {
    if (s.empty()) return;
    errno = 0;
    if (std::fwrite(s.data(), 1, s.size(), out_file) != s.size()) write_error(errno ? errno : EIO);
}

void out_flush() {
    errno = 0;
    if (std::fflush(out_file) != 0 || std::ferror(out_file)) write_error(errno ? errno : EIO);
}

void out_finish() {
    out_flush();
    // Only the process's own standard output is closed: a stream a caller
    // gave stays the caller's.
    if (out_file == stdout && std::fclose(stdout) != 0) write_error(errno ? errno : EIO);
}

void err_line(std::string_view line) {
    // One write for the line and its newline where the system takes it
    // whole, and no allocation: this also says that memory ran out.
    iovec v[2] = {{const_cast<char *>(line.data()), line.size()}, {const_cast<char *>("\n"), 1}};
    ssize_t w;
    do w = writev(err_fd, v, 2);
    while (w < 0 && errno == EINTR);
    if (w < 0) return;
    const std::size_t done = static_cast<std::size_t>(w);
    if (done > line.size()) return;
    err_put(line.substr(done));
    err_put("\n");
}

bool err_is_terminal() {
    return isatty(err_fd) == 1;
}

void err_put(std::string_view s) {
    while (!s.empty()) {
        const ssize_t w = write(err_fd, s.data(), s.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(w));
    }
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
        } else if (k == ST_TEXT_PLAIN && cp == 0xFFFD) {
            // Written as the replacement below is, so that texts a JSON reader
            // decodes alike are written alike (the output's member names are
            // unique by what they are written as).
            out += "\\ufffd";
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

std::string out_count(std::int64_t n, std::string_view unit) {
    return std::to_string(n) + " " + std::string(unit) + (n == 1 ? "" : "s");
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
