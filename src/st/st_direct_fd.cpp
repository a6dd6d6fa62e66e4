// The O_DIRECT descriptor of a shard, opened when a direct load first needs
// it: a model that is never loaded that way holds one descriptor per shard,
// not two.
#include "st/st_direct_fd.h"
#include "st/st_fd_limit.h"
#include "st_reader/st.h"

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The shard's path opened once more with O_DIRECT, or -1. The path is
// opened again long after the shard was, and may by then name another file
// (a checkpoint replaced by a rename): its bytes must never stand for the
// shard's, so the descriptor is kept only when it reaches the very file the
// read descriptor has open.
int st_direct_open(const char *path, int fd) {
    // O_NONBLOCK, as the read descriptor was opened: a FIFO put in the
    // file's place must not block here.
    const int direct = open(path, O_RDONLY | O_DIRECT | O_NONBLOCK | O_CLOEXEC);
    if (direct < 0) return -1;
    struct stat a, b;
    if (fstat(direct, &a) != 0 || fstat(fd, &b) != 0 || a.st_dev != b.st_dev ||
        a.st_ino != b.st_ino) {
        close(direct);
        return -1;
    }
    return direct;
}

} // namespace

int st_direct_fd(const st_model &model, int shard) {
    if (shard < 0 || shard >= model.n_shards) return -1;
    std::atomic<int> &slot = model.direct_fds[shard];
    int seen = slot.load(std::memory_order_acquire);
    if (seen != ST_DIRECT_UNOPENED) return seen;
    const int opened = st_direct_open(model.paths[shard].c_str(), model.fds[shard]);
    if (slot.compare_exchange_strong(seen, opened, std::memory_order_acq_rel,
                                     std::memory_order_acquire))
        return opened;
    // Another thread was first: its descriptor (or its -1) is the shard's.
    if (opened >= 0) close(opened);
    return seen;
}

namespace st_internal {

void st_direct_fds_make_room(const st_model &model, const bool *reads) {
    std::size_t unopened = 0;
    for (int k = 0; k < model.n_shards; k++)
        unopened += reads[k] &&
                    model.direct_fds[k].load(std::memory_order_relaxed) == ST_DIRECT_UNOPENED;
    model.fd_limit_raised += st_make_room_for_fds(unopened);
}

} // namespace st_internal
