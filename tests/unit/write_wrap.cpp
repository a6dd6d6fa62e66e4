// The writer tests' pwrite, pwritev, openat, fsync, linkat and renameat:
// every call goes through here (-Wl,--wrap=...), so that a test can fail a
// write part way through a file or the sync of the file, act as a file
// system without O_TMPFILE, or see the order of the steps that make a save
// crash-safe, which no file shows. Writer threads call pwrite at once, so
// the plan is atomic and the log locked.
#include "write_wrap.h"

#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

write_plan g_write;

extern "C" ssize_t __real_pwrite(int fd, const void *buf, size_t n, off_t off);
extern "C" ssize_t __real_pwritev(int fd, const iovec *iov, int n, off_t off);
extern "C" int __real_openat(int dirfd, const char *path, int flags, ...);
extern "C" int __real_fsync(int fd);
extern "C" int __real_linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
                             int flags);
extern "C" int __real_renameat(int olddirfd, const char *oldpath, int newdirfd,
                               const char *newpath);

namespace {

// Adds a step to the log; a run of writes is one "write".
void note(const char *step) {
    if (!g_write.logging.load()) return;
    const std::lock_guard<std::mutex> lock(g_write.log_lock);
    if (std::string(step) == "write" && !g_write.log.empty() && g_write.log.back() == "write")
        return;
    g_write.log.emplace_back(step);
}

// Whether this call is the one the plan fails.
bool write_fails(int fd) {
    g_write.calls++;
    note("write");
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

extern "C" int __wrap_fsync(int fd) {
    struct stat sb {};
    const bool dir = fstat(fd, &sb) == 0 && S_ISDIR(sb.st_mode);
    note(dir ? "fsync dir" : "fsync file");
    if (!dir && g_write.fsync_file_errno.load() != 0) {
        errno = g_write.fsync_file_errno.load();
        return -1;
    }
    return __real_fsync(fd);
}

extern "C" int __wrap_linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
                             int flags) {
    note("link");
    return __real_linkat(olddirfd, oldpath, newdirfd, newpath, flags);
}

extern "C" int __wrap_renameat(int olddirfd, const char *oldpath, int newdirfd,
                               const char *newpath) {
    note("rename");
    return __real_renameat(olddirfd, oldpath, newdirfd, newpath);
}
