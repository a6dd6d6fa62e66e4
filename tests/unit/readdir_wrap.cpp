// readdir wrapped at link time (-Wl,--wrap=readdir), so that tests can make a
// listing fail part way, as a failing disk or file system can.
#include "readdir_wrap.h"

#include <cerrno>

int g_readdir_fail_after = -1;

extern "C" dirent *__real_readdir(DIR *d);

extern "C" dirent *__wrap_readdir(DIR *d) {
    if (g_readdir_fail_after == 0) {
        errno = EIO;
        return nullptr;
    }
    if (g_readdir_fail_after > 0) g_readdir_fail_after--;
    return __real_readdir(d);
}
