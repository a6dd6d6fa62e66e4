// The reader's only way to take bytes from a shard file.
#include "st_reader/st.h"
#include "st/st_fatal.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace {

[[noreturn]] void fail_errno(const char *what, std::int64_t off, std::int64_t done,
                             std::int64_t size) {
    st_fatal("%s: %s (off %lld, %lld/%lld bytes)\n", what, std::strerror(errno),
             static_cast<long long>(off), static_cast<long long>(done),
             static_cast<long long>(size));
}

} // namespace

void st_pread_full(int fd, void *buf, std::int64_t size, std::int64_t off, const char *what) {
    if (size <= 0) return;
    auto *dst = static_cast<unsigned char *>(buf);
    std::int64_t done = 0;
    // Every offset asked for is off + done < off + size; with off >= 0 the
    // subtraction cannot overflow, so this proves off + size fits in int64.
    // The kernel refuses such a range with EINVAL; say so without computing it.
    if (off < 0 || size > INT64_MAX - off) {
        errno = EINVAL;
        fail_errno(what, off, done, size);
    }
    while (done < size) {
        // size - done > 0 here, so ask is in [1, ST_PREAD_CHUNK].
        std::int64_t ask = size - done;
        if (ask > ST_PREAD_CHUNK) ask = ST_PREAD_CHUNK;
        ssize_t got = pread(fd, dst + done, static_cast<std::size_t>(ask), off + done);
        if (got < 0) {
            if (errno == EINTR) continue; // same range asked for again
            fail_errno(what, off, done, size);
        }
        if (got == 0) {
            // No call failed, so errno says nothing here: say what happened.
            st_fatal("%s: short read at EOF (off %lld, %lld/%lld bytes) \u2014 truncated file?\n",
                     what, static_cast<long long>(off), static_cast<long long>(done),
                     static_cast<long long>(size));
        }
        done += got; // a short return is no error: the loop asks for the rest
    }
}
