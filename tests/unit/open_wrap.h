// How the wrapped open of the test binary behaves.
#pragma once

#include <cerrno>
#include <cstddef>

struct open_plan {
    bool refuse_direct = false; // an O_DIRECT open fails with direct_errno, as on a
                                // file system without direct I/O
    int direct_errno = EINVAL;  // or EOPNOTSUPP, as some file systems say
    int direct_asked = 0;       // O_DIRECT opens asked for
    // When nonzero, the reader's aligned_alloc calls of at least this many
    // bytes fail, as when memory runs out (the JSON reader's large blocks
    // come from there).
    std::size_t fail_aligned_from = 0;
};
extern open_plan g_open;
