// A broken chunked read for the self-test to catch: at end of file it
// returns what it has instead of failing.
#include "st_reader/st.h"
#include "st/st_fatal.h"

#include <cerrno>
#include <unistd.h>

using namespace st_internal;

void st_pread_full(int fd, void *buf, std::int64_t size, std::int64_t off, const char *what) {
    std::int64_t done = 0;
    while (done < size) {
        std::int64_t ask = size - done < ST_PREAD_CHUNK ? size - done : ST_PREAD_CHUNK;
        ssize_t got =
            pread(fd, static_cast<char *>(buf) + done, static_cast<std::size_t>(ask), off + done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) st_fatal_errno(what);
        if (got == 0) return;
        done += got;
    }
}
