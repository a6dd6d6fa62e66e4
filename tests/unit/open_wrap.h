// How the wrapped open of the test binary behaves.
#pragma once

#include <cerrno>

struct open_plan {
    bool refuse_direct = false; // an O_DIRECT open fails with direct_errno, as on a
                                // file system without direct I/O
    int direct_errno = EINVAL;  // or EOPNOTSUPP, as some file systems say
    int direct_asked = 0;       // O_DIRECT opens asked for
};
extern open_plan g_open;
