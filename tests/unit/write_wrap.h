// How the wrapped pwrite, pwritev and openat of the writer tests behave.
#pragma once

#include <atomic>
#include <cerrno>

struct write_plan {
    // When >= 0, the write call (pwrite or pwritev) after this many fails
    // with fail_errno.
    std::atomic<int> fail_after{-1};
    std::atomic<int> fail_errno{ENOSPC};
    // When set, openat refuses O_TMPFILE as a file system without it does.
    std::atomic<bool> no_tmpfile{false};
    // When set, writes through an O_DIRECT descriptor fail with EINVAL, as
    // on a file system that takes the flag at open and not its writes;
    // refused counts them.
    std::atomic<bool> refuse_direct{false};
    std::atomic<int> refused{0};
    std::atomic<int> calls{0};
};
extern write_plan g_write;

// Resets g_write to plain pass-through on construction and destruction.
struct write_scope {
    write_scope() { reset(); }
    ~write_scope() { reset(); }
    static void reset() {
        g_write.fail_after = -1;
        g_write.fail_errno = ENOSPC;
        g_write.no_tmpfile = false;
        g_write.refuse_direct = false;
        g_write.refused = 0;
        g_write.calls = 0;
    }
};
