// One contiguous range of a shard, read through the ordinary descriptor or,
// for its aligned middle, through the O_DIRECT one.
#include "st/load/st_load_internal.h"
#include "st/st_source.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace st_internal {

namespace {

// A source shard's range, from out.done on: the source makes its own
// requests (and retries), so the stop is looked at once, before them.
void st_load_from_source(int fd, unsigned char *dst, std::int64_t len, std::int64_t off,
                         const st_load_stop &stop, st_load_outcome &out) {
    if (out.done >= len) return;
    if (stop.now()) {
        out.end = st_load_end::stopped;
        return;
    }
    const st_source *s = st_source_of(fd);
    if (s == nullptr) {
        out.end = st_load_end::error;
        out.err = EBADF;
        return;
    }
    const std::int64_t got = s->read(dst + out.done, len - out.done, off + out.done, out.why);
    out.done += got;
    if (out.done == len) return;
    out.end = out.why.empty() ? st_load_end::eof : st_load_end::error;
}

// Reads [off, off + len) through the page cache, len <= ST_LOAD_MAX_PIECE
// (one pread moves it whole), into out.done onwards.
void st_load_buffered(int fd, unsigned char *dst, std::int64_t len, std::int64_t off,
                      const st_load_stop &stop, st_load_outcome &out) {
    if (st_is_source_fd(fd)) {
        st_load_from_source(fd, dst, len, off, stop, out);
        return;
    }
    while (out.done < len) {
        if (stop.now()) {
            out.end = st_load_end::stopped;
            return;
        }
        const ssize_t got = pread(fd, dst + out.done, static_cast<std::size_t>(len - out.done),
                                  off + out.done);
        if (got < 0) {
            if (errno == EINTR) continue;
            out.end = st_load_end::error;
            out.err = errno;
            return;
        }
        if (got == 0) {
            out.end = st_load_end::eof;
            return;
        }
        out.done += got;
    }
}

// Reads the aligned [off, off + len) through O_DIRECT (off, len multiples of
// ST_LOAD_ALIGN), straight into dst when dst is aligned too, otherwise
// through the bounce buffer. Returns false when the rest, from out.done on,
// is to be read through the page cache: the file ended inside a request (a
// direct read near the end of a file returns what there is, and a read at an
// unaligned offset after it would be refused), or the file system refused
// the request (EINVAL: it wants another alignment).
bool st_load_direct(const st_load_source &src, unsigned char *dst, std::int64_t len,
                    std::int64_t off, const st_load_stop &stop, st_load_outcome &out) {
    const bool straight = reinterpret_cast<std::uintptr_t>(dst) % ST_LOAD_ALIGN == 0;
    while (out.done < len) {
        if (stop.now()) {
            out.end = st_load_end::stopped;
            return true;
        }
        std::int64_t ask = len - out.done;
        if (!straight && ask > src.bounce_size) ask = src.bounce_size;
        unsigned char *into = straight ? dst + out.done : src.bounce;
        const ssize_t got =
            pread(src.direct_fd, into, static_cast<std::size_t>(ask), off + out.done);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EINVAL) return false;
            out.end = st_load_end::error;
            out.err = errno;
            return true;
        }
        if (!straight) std::memcpy(dst + out.done, src.bounce, static_cast<std::size_t>(got));
        out.done += got;
        if (got < ask) return false;
    }
    return true;
}

// Reads [off, off + len) through O_DIRECT as the aligned blocks that cover
// it, into the bounce buffer, keeping only the range's bytes: at most
// bounce_size bytes of blocks per request. Returns false, as st_load_direct
// does, when the rest from out.done on is to be read through the page
// cache (the file ended inside a block the range needs, or the file
// system refused the request).
bool st_load_cover(const st_load_source &src, unsigned char *dst, std::int64_t len,
                   std::int64_t off, const st_load_stop &stop, st_load_outcome &out) {
    while (out.done < len) {
        if (stop.now()) {
            out.end = st_load_end::stopped;
            return true;
        }
        // at <= pos < at + ALIGN, and bounce_size >= ALIGN is a multiple of
        // it: the blocks [at, at + ask) hold at least one byte of the range.
        const std::int64_t pos = off + out.done;
        const std::int64_t at = pos - pos % ST_LOAD_ALIGN;
        const std::int64_t want = len - out.done < src.bounce_size - (pos - at)
                                      ? len - out.done
                                      : src.bounce_size - (pos - at);
        // pos - at + want <= bounce_size, so its rounding stays within it.
        const std::int64_t ask =
            (pos - at + want + ST_LOAD_ALIGN - 1) / ST_LOAD_ALIGN * ST_LOAD_ALIGN;
        const ssize_t got = pread(src.direct_fd, src.bounce, static_cast<std::size_t>(ask), at);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EINVAL) return false;
            out.end = st_load_end::error;
            out.err = errno;
            return true;
        }
        // What the blocks hold of the range; none when the file ends before pos.
        const std::int64_t have = got > pos - at ? got - (pos - at) : 0;
        const std::int64_t take = have < want ? have : want;
        std::memcpy(dst + out.done, src.bounce + (pos - at), static_cast<std::size_t>(take));
        out.done += take;
        if (take < want) return false;
    }
    return true;
}

// The range read whole through O_DIRECT: the aligned middle straight (or
// through the bounce buffer), the unaligned head and tail as trimmed
// blocks. Whatever a direct read cannot give is read through the page
// cache, which says where the file ends.
st_load_outcome st_load_covered(const st_load_source &src, unsigned char *dst, std::int64_t len,
                                std::int64_t off, const st_load_stop &stop) {
    st_load_outcome out;
    const std::int64_t head = (ST_LOAD_ALIGN - off % ST_LOAD_ALIGN) % ST_LOAD_ALIGN;
    // Each part reads [out.done, end) of the range: a head, a middle, a tail.
    std::int64_t ends[3] = {len, len, len};
    if (len - head >= ST_LOAD_ALIGN) {
        ends[0] = head;
        ends[1] = head + (len - head) / ST_LOAD_ALIGN * ST_LOAD_ALIGN;
    }
    for (int part = 0; part < 3 && out.done < len; part++) {
        if (out.done == ends[part]) continue;
        st_load_outcome step;
        const std::int64_t from = out.done;
        const bool whole =
            part == 1 ? st_load_direct(src, dst + from, ends[1] - from, off + from, stop, step)
                      : st_load_cover(src, dst + from, ends[part] - from, off + from, stop, step);
        if (!whole) st_load_buffered(src.fd, dst + from, ends[part] - from, off + from, stop, step);
        out.done += step.done;
        if (step.end != st_load_end::complete) {
            out.end = step.end;
            out.err = step.err;
            return out;
        }
    }
    return out;
}

} // namespace

st_load_outcome st_load_range(const st_load_source &src, unsigned char *dst, std::int64_t len,
                              std::int64_t off, const st_load_stop &stop) {
    st_load_outcome out;
    // The aligned middle [off + head, off + len - tail): head is the distance
    // to the next multiple of ST_LOAD_ALIGN (0 when off is one), and no
    // offset is formed beyond off + len, which lies inside the file.
    const std::int64_t head = (ST_LOAD_ALIGN - off % ST_LOAD_ALIGN) % ST_LOAD_ALIGN;
    if (src.cover && src.direct_fd >= 0 && src.bounce != nullptr)
        return st_load_covered(src, dst, len, off, stop);
    if (src.direct_fd < 0 || src.bounce == nullptr || len - head < ST_LOAD_ALIGN) {
        st_load_buffered(src.fd, dst, len, off, stop, out);
        return out;
    }
    const std::int64_t middle = (len - head) / ST_LOAD_ALIGN * ST_LOAD_ALIGN;
    st_load_buffered(src.fd, dst, head, off, stop, out);
    if (out.end != st_load_end::complete) return out;

    st_load_outcome mid;
    const bool whole = st_load_direct(src, dst + head, middle, off + head, stop, mid);
    if (!whole) {
        // The rest of the middle through the page cache, which reads what the
        // file still has and says honestly where it ends.
        st_load_buffered(src.fd, dst + head, middle, off + head, stop, mid);
    }
    out.done += mid.done;
    if (mid.end != st_load_end::complete) {
        out.end = mid.end;
        out.err = mid.err;
        return out;
    }
    // The tail: [off + head + middle, off + len), out.done == head + middle.
    st_load_buffered(src.fd, dst, len, off, stop, out);
    return out;
}

} // namespace st_internal
