// The writer tests' pwrite, pwritev and openat: every call goes through
// here (-Wl,--wrap=...), so that a test can fail a write part
// way through a file, or act as a file system without O_TMPFILE. Writer
// threads call pwrite at once, so the plan is atomic.
#include "write_wrap.h"

#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

write_plan g_write;

extern "C" ssize_t __real_pwrite(int fd, const void *buf, size_t n, off_t off);
extern "C" ssize_t __real_pwritev(int fd, const iovec *iov, int n, off_t off);
extern "C" int __real_openat(int dirfd, const char *path, int flags, ...);

namespace {

// Whether this call is the one the plan fails.
bool write_fails(int fd) {
    g_write.calls++;
    if (g_write.refuse_direct.load() && (fcntl(fd, F_GETFL) & O_DIRECT) != 0) {
        g_write.refused++;
        errno = EINVAL;
        return true;
    }
    if (g_write.fail_after.load() >= 0 && g_write.fail_after.fetch_sub(1) == 0) {
        errno = g_write.fail_errno.load();
        return true;
    }
    return false;
}

} // namespace

extern "C" ssize_t __wrap_pwrite(int fd, const void *buf, size_t n, off_t off) {
    if (write_fails(fd)) return -1;
    return __real_pwrite(fd, buf, n, off);
}

extern "C" ssize_t __wrap_pwritev(int fd, const iovec *iov, int n, off_t off) {
    if (write_fails(fd)) return -1;
    return __real_pwritev(fd, iov, n, off);
}

extern "C" int __wrap_openat(int dirfd, const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (g_write.no_tmpfile.load() && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return __real_openat(dirfd, path, flags, mode);
}
