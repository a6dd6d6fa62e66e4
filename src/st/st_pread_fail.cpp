#include "st/st_pread_fail.h"
#include "st/st_fatal.h"

#include <cstring>

namespace st_internal {

void st_pread_fail(const char *what, int err, std::int64_t off, std::int64_t done,
                   std::int64_t size) {
    if (err == 0)
        st_fatal("%s: short read at EOF (off %lld, %lld/%lld bytes) \u2014 truncated file?\n", what,
                 static_cast<long long>(off), static_cast<long long>(done),
                 static_cast<long long>(size));
    st_fatal("%s: %s (off %lld, %lld/%lld bytes)\n", what, std::strerror(err),
             static_cast<long long>(off), static_cast<long long>(done),
             static_cast<long long>(size));
}

} // namespace st_internal
