// Control over the wrapped readdir of the test binary.
#pragma once

#include <dirent.h>

// When >= 0, readdir returns that many entries, then fails with EIO (and
// goes on failing); -1 leaves every call to the real readdir.
extern int g_readdir_fail_after;
