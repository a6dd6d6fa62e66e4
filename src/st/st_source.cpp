// The table of registered sources.
#include "st/st_source.h"
#include "st/st_fatal.h"
#include "st/st_pread_fail.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <sys/stat.h>

namespace st_internal {

namespace {

// Slots are read without a lock by every read of a source shard; they are
// written under st_sources_mu only, by registration and release, which the
// model's contract keeps away from reads of the same shard.
std::atomic<st_source *> st_sources[ST_SOURCE_SLOTS];
std::mutex st_sources_mu;
int st_sources_next = 0; // slots below it have been used at least once

int st_slot_of(int fd) {
    // fd <= ST_SOURCE_FD_TOP, so the difference is >= 0 and cannot overflow.
    if (!st_is_source_fd(fd)) return -1;
    const long slot = static_cast<long>(ST_SOURCE_FD_TOP) - fd;
    return slot < ST_SOURCE_SLOTS ? static_cast<int>(slot) : -1;
}

} // namespace

int st_source_add(std::unique_ptr<st_source> source) {
    std::lock_guard<std::mutex> lock(st_sources_mu);
    int slot = -1;
    if (st_sources_next < ST_SOURCE_SLOTS) {
        slot = st_sources_next++;
    } else {
        for (int i = 0; i < ST_SOURCE_SLOTS && slot < 0; i++)
            if (st_sources[i].load(std::memory_order_relaxed) == nullptr) slot = i;
    }
    if (slot < 0) st_fatal("too many remote shards open at once (>%d)\n", ST_SOURCE_SLOTS);
    st_sources[slot].store(source.release(), std::memory_order_release);
    return ST_SOURCE_FD_TOP - slot;
}

const st_source *st_source_of(int fd) {
    const int slot = st_slot_of(fd);
    return slot < 0 ? nullptr : st_sources[slot].load(std::memory_order_acquire);
}

void st_source_drop(int fd) {
    const int slot = st_slot_of(fd);
    if (slot < 0) return;
    std::lock_guard<std::mutex> lock(st_sources_mu);
    delete st_sources[slot].exchange(nullptr, std::memory_order_acq_rel);
}

void st_source_read_full(int fd, unsigned char *dst, std::int64_t size, std::int64_t off,
                         const char *what) {
    const st_source *s = st_source_of(fd);
    if (s == nullptr) st_pread_fail(what, EBADF, off, 0, size);
    std::string why;
    const std::int64_t done = s->read(dst, size, off, why);
    if (done == size) return;
    if (why.empty()) st_pread_fail(what, 0, off, done, size);
    st_fatal("%s: %s (off %lld, %lld/%lld bytes)\n", what, why.c_str(), static_cast<long long>(off),
             static_cast<long long>(done), static_cast<long long>(size));
}

int st_fd_size(int fd, std::int64_t &size) {
    if (st_is_source_fd(fd)) {
        const st_source *s = st_source_of(fd);
        if (s == nullptr) return EBADF;
        size = s->size();
        return 0;
    }
    struct stat sb;
    if (fstat(fd, &sb) != 0) return errno;
    size = sb.st_size;
    return 0;
}

} // namespace st_internal
