// How the wrapped pwrite, pwritev, openat, fsync, linkat and renameat of the writer tests behave.
#pragma once

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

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
    // When not 0, fsync of a regular file (not of a directory) fails with it.
    std::atomic<int> fsync_file_errno{0};
    // The writer's steps in the order it made them: "write" (one entry for
    // a run of pwrite/pwritev calls), "fsync file", "fsync dir", "link",
    // "rename". Kept only while `logging` is set.
    std::atomic<bool> logging{false};
    std::mutex log_lock;
    std::vector<std::string> log;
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
        g_write.fsync_file_errno = 0;
        g_write.logging = false;
        const std::lock_guard<std::mutex> lock(g_write.log_lock);
        g_write.log.clear();
    }
};
