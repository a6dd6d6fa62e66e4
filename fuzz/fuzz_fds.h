// The descriptors a fuzzing process holds, so that a target can tell that a
// run of the reader left none of its own open.
#pragma once

#include "fuzz_check.h"

#include <dirent.h>

// Entries of /proc/self/fd, the directory's own descriptor and "." and ".."
// included: a constant offset, so only differences mean anything.
inline int open_fds() {
    DIR *d = opendir("/proc/self/fd");
    FUZZ_CHECK(d != nullptr);
    int n = 0;
    while (readdir(d) != nullptr) n++;
    closedir(d);
    return n;
}
