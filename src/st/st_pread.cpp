// The reader's only way to take bytes from a shard file.
#include "st_reader/st.h"
#include "st/st_pread_fail.h"
#include "st/st_source.h"

#include <cerrno>
#include <cstdint>
#include <unistd.h>

using namespace st_internal;

void st_pread_full(int fd, void *buf, std::int64_t size, std::int64_t off, const char *what) {
    if (size <= 0) return;
    auto *dst = static_cast<unsigned char *>(buf);
    std::int64_t done = 0;
    // Every offset asked for is off + done < off + size; with off >= 0 the
    // subtraction cannot overflow, so this proves off + size fits in int64.
    // The kernel refuses such a range with EINVAL; say so without computing it.
    if (off < 0 || size > INT64_MAX - off) {
        st_pread_fail(what, EINVAL, off, done, size);
    }
    if (st_is_source_fd(fd)) {
        st_source_read_full(fd, dst, size, off, what);
        return;
    }
    while (done < size) {
        // size - done > 0 here, so ask is in [1, ST_PREAD_CHUNK].
        std::int64_t ask = size - done;
        if (ask > ST_PREAD_CHUNK) ask = ST_PREAD_CHUNK;
        ssize_t got = pread(fd, dst + done, static_cast<std::size_t>(ask), off + done);
        if (got < 0) {
            if (errno == EINTR) continue; // same range asked for again
            st_pread_fail(what, errno, off, done, size);
        }
        if (got == 0) {
            // No call failed, so errno says nothing here: say what happened.
            st_pread_fail(what, 0, off, done, size);
        }
        done += got; // a short return is no error: the loop asks for the rest
    }
}
