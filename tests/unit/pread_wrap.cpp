// The test binary's pread: every call goes through here (-Wl,--wrap=pread),
// so tests can split reads into short pieces, interrupt them or fail them.
#include "fixture.h"

#include <cerrno>
#include <functional>
#include <unistd.h>

pread_plan g_pread;

extern "C" ssize_t __real_pread(int fd, void *buf, size_t n, off_t off);

extern "C" ssize_t __wrap_pread(int fd, void *buf, size_t n, off_t off) {
    g_pread.log.push_back({n, off});
    if (g_pread.on_call) {
        const std::function<void()> hook = std::move(g_pread.on_call);
        g_pread.on_call = nullptr;
        hook();
    }
    if (fd == g_pread.refuse_fd && g_pread.refuse_fd_calls++ >= g_pread.refuse_after) {
        errno = EINVAL;
        return -1;
    }
    if (g_pread.eintr_first > 0) {
        g_pread.eintr_first--;
        errno = EINTR;
        return -1;
    }
    if (g_pread.fail_after == 0) {
        errno = EIO;
        return -1;
    }
    if (g_pread.fail_after > 0) g_pread.fail_after--;
    if (g_pread.max_piece != 0 && n > g_pread.max_piece) n = g_pread.max_piece;
    return __real_pread(fd, buf, n, off);
}
