#include "st/st_fatal.h"
#include "st/st_text.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace st_internal {

namespace {

// A message carries names and paths taken from the files being read, which
// may hold any byte. Controls other than the final newline (C0, DEL, C1 as a
// lone byte or encoded, the line and paragraph separators and the bidi
// controls) are shown as \xHH, one per byte, so that the message stays one
// line and cannot drive a terminal or reorder what is read; every other byte
// is unchanged. Returns the bytes written to out, which must hold 4 * n.
std::size_t st_escape_controls(const char *msg, std::size_t n, char *out) {
    static const char hex[] = "0123456789ABCDEF";
    const auto *p = reinterpret_cast<const unsigned char *>(msg);
    std::size_t k = 0;
    for (std::size_t i = 0; i < n;) {
        std::size_t len;
        unsigned cp;
        const bool control =
            st_text_next(p + i, n - i, len, cp) == ST_TEXT_CONTROL && !(cp == '\n' && i + 1 == n);
        for (std::size_t j = i; j < i + len; j++) {
            if (control) {
                out[k++] = '\\';
                out[k++] = 'x';
                out[k++] = hex[p[j] >> 4];
                out[k++] = hex[p[j] & 15];
            } else {
                out[k++] = static_cast<char>(p[j]);
            }
        }
        i += len;
    }
    return k;
}

} // namespace

std::string st_nul_visible(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        if (c == '\0')
            out += "\\x00";
        else
            out += c;
    }
    return out;
}

namespace {

// 0 or 1 once st_fatal_set_throws has chosen; -1 (constant-initialised, so
// set before any dynamic initialiser runs) for the build default.
std::atomic<int> fatal_throws{-1};

// The message line as st_error carries it: escaped, without its newline.
std::string throw_line(const char *fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    const int need = std::vsnprintf(nullptr, 0, fmt, ap);
    std::string raw(need > 0 ? static_cast<std::size_t>(need) : 0, '\0');
    if (need > 0) std::vsnprintf(raw.data(), raw.size() + 1, fmt, again);
    va_end(again);
    std::string line(4 * raw.size(), '\0');
    line.resize(st_escape_controls(raw.data(), raw.size(), line.data()));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// One write(2) for the whole line, so that a reader of a pipe (the self-test
// parent reads its child's standard error once) sees the message whole.
void write_all(const char *p, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Escapes and writes msg: through a stack buffer for every ordinary message,
// through the heap for a long one (tensor names run to 65535 bytes), and raw
// if even that cannot be had.
void write_escaped(const char *msg, std::size_t n) {
    char small[4096];
    if (4 * n <= sizeof small) {
        write_all(small, st_escape_controls(msg, n, small));
        return;
    }
    char *big = static_cast<char *>(std::malloc(4 * n));
    if (big == nullptr) {
        write_all(msg, n);
        return;
    }
    write_all(big, st_escape_controls(msg, n, big));
    std::free(big);
}

// Writes the message line to standard error, without the heap for an
// ordinary one.
void write_line(const char *fmt, va_list ap) {
    char small[1024];
    va_list again;
    va_copy(again, ap);
    const int need = std::vsnprintf(small, sizeof small, fmt, ap);
    std::fflush(stderr);
    if (need < 0) {
        write_all("st: cannot format error message\n", 32);
    } else if (static_cast<std::size_t>(need) < sizeof small) {
        write_escaped(small, static_cast<std::size_t>(need));
    } else {
        char *big = static_cast<char *>(std::malloc(static_cast<std::size_t>(need) + 1));
        if (big != nullptr) {
            std::vsnprintf(big, static_cast<std::size_t>(need) + 1, fmt, again);
            write_escaped(big, static_cast<std::size_t>(need));
        } else {
            small[sizeof small - 2] = '\n'; // the cut message, still one line
            write_escaped(small, sizeof small - 1);
        }
        std::free(big);
    }
    va_end(again);
}

} // namespace

bool st_fatal_throws() {
    const int chosen = fatal_throws.load(std::memory_order_relaxed);
    return chosen < 0 ? st_fatal_throws_by_default : chosen != 0;
}

void st_fatal_set_throws(bool throws) {
    fatal_throws.store(throws ? 1 : 0, std::memory_order_relaxed);
}

void st_fatal(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (st_fatal_throws()) {
        std::string line = throw_line(fmt, ap);
        va_end(ap);
        throw st_error(line);
    }
    write_line(fmt, ap);
    va_end(ap);
    std::exit(1);
}

void st_fatal_errno(const char *prefix) {
    const char *text = std::strerror(errno);
    st_fatal("%s: %s\n", prefix, text);
}

} // namespace st_internal
