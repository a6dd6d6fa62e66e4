// The test binary's open: every call goes through here (-Wl,--wrap=open), so
// that tests can act as a file system that refuses O_DIRECT; and the
// reader's aligned_alloc (-Wl,--wrap=aligned_alloc), so that they can make
// large blocks fail.
#include "open_wrap.h"

#include <cerrno>
#include <cstdarg>
#include <fcntl.h>

open_plan g_open;

extern "C" int __real_open(const char *path, int flags, ...);
extern "C" void *__real_aligned_alloc(std::size_t alignment, std::size_t size);

extern "C" void *__wrap_aligned_alloc(std::size_t alignment, std::size_t size) {
    if (g_open.fail_aligned_from != 0 && size >= g_open.fail_aligned_from) return nullptr;
    return __real_aligned_alloc(alignment, size);
}

extern "C" int __wrap_open(const char *path, int flags, ...) {
    int mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, int);
        va_end(ap);
    }
    if ((flags & O_DIRECT) != 0) {
        g_open.direct_asked++;
        if (g_open.refuse_direct) {
            errno = g_open.direct_errno;
            return -1;
        }
    }
    return __real_open(path, flags, mode);
}
