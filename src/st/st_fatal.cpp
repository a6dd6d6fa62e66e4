#include "st/st_fatal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION

void st_fatal(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    const int need = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    st_fatal_error e;
    if (need > 0) {
        e.line.resize(static_cast<std::size_t>(need));
        std::vsnprintf(e.line.data(), e.line.size() + 1, fmt, again);
    }
    va_end(again);
    throw e;
}

#else

namespace {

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

} // namespace

void st_fatal(const char *fmt, ...) {
    char small[1024];
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    const int need = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    std::fflush(stderr);
    if (need < 0) {
        write_all("st: cannot format error message\n", 32);
    } else if (static_cast<std::size_t>(need) < sizeof small) {
        write_all(small, static_cast<std::size_t>(need));
    } else {
        // Tensor names may be up to 65535 bytes: format the long message on
        // the heap, or fall back to the cut one if even that fails.
        char *big = static_cast<char *>(std::malloc(static_cast<std::size_t>(need) + 1));
        if (big != nullptr) {
            std::vsnprintf(big, static_cast<std::size_t>(need) + 1, fmt, again);
            write_all(big, static_cast<std::size_t>(need));
        } else {
            small[sizeof small - 2] = '\n';
            write_all(small, sizeof small - 1);
        }
        std::free(big);
    }
    va_end(again);
    std::exit(1);
}

#endif

void st_fatal_errno(const char *prefix) {
    const char *text = std::strerror(errno);
    st_fatal("%s: %s\n", prefix, text);
}
