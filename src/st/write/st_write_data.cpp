// The writer's data: a file's bytes written by a pool of threads with
// positional writes, piece by piece.
#include "st/write/st_write_internal.h"
#include "st/st_cores.h"
#include "st/st_limits.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <system_error>
#include <thread>
#include <climits>
#include <sys/uio.h>
#include <unistd.h>

namespace st_internal {

namespace {

// Most bytes one pwrite moves on Linux.
constexpr std::uint64_t ST_WRITE_CALL_MAX = 0x7ffff000;

// Writes n bytes at off, retrying EINTR and short writes; 0 or the errno.
int st_pwrite_all(int fd, const char *p, std::uint64_t n, std::uint64_t off) {
    while (n > 0) {
        const ssize_t w = pwrite(fd, p, std::min(n, ST_WRITE_CALL_MAX), static_cast<off_t>(off));
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (w == 0) return EIO; // no progress and no error: never loop on it
        p += w;
        n -= static_cast<std::uint64_t>(w);
        off += static_cast<std::uint64_t>(w);
    }
    return 0;
}

// Writes the bytes iov lists at off, in calls of at most IOV_MAX entries,
// retrying EINTR and short writes; 0 or the errno. iov is used up.
int st_pwritev_all(int fd, std::vector<iovec> &iov, std::uint64_t off) {
    std::size_t i = 0;
    while (i < iov.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(iov.size() - i, IOV_MAX));
        const ssize_t w = pwritev(fd, &iov[i], count, static_cast<off_t>(off));
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (w == 0) return EIO; // no progress and no error: never loop on it
        off += static_cast<std::uint64_t>(w);
        for (auto left = static_cast<std::size_t>(w); left > 0;) {
            if (left >= iov[i].iov_len) {
                left -= iov[i].iov_len;
                i++;
            } else {
                iov[i].iov_base = static_cast<char *>(iov[i].iov_base) + left;
                iov[i].iov_len -= left;
                left = 0;
            }
        }
    }
    return 0;
}

int st_write_auto_threads(bool direct) {
    return std::clamp(st_cores(), 1, direct ? ST_WRITE_AUTO_THREADS : ST_WRITE_AUTO_BUFFERED_THREADS);
}

// One file being written: where each byte comes from, and the pool's state.
class st_write_job {
  public:
    st_write_job(int fd, const st_write_layout &layout, std::span<const st_write_tensor> tensors,
                 bool direct)
        : fd_(fd), layout_(layout), tensors_(tensors), direct_(direct),
          size_(layout.file_size()),
          pieces_((size_ + ST_WRITE_PIECE - 1) / static_cast<std::uint64_t>(ST_WRITE_PIECE)) {
        // starts_[k]: file offset of the k-th tensor in data order; one more
        // entry for the end of the file.
        starts_.reserve(layout.order.size() + 1);
        std::uint64_t at = layout.head.size();
        for (const std::size_t i : layout.order) {
            starts_.push_back(at);
            at += tensors[i].nbytes;
        }
        starts_.push_back(at);
    }

    std::uint64_t pieces() const { return pieces_; }
    // The direct pool leaves the last piece when its length is no multiple
    // of the alignment: it goes through the page cache afterwards.
    std::uint64_t pool_pieces() const {
        const bool ragged = size_ % static_cast<std::uint64_t>(ST_LOAD_ALIGN) != 0;
        return direct_ && ragged ? pieces_ - 1 : pieces_;
    }

    // Takes pieces until none is left or a write failed.
    void run(std::uint64_t limit) {
        std::unique_ptr<char, st_internal::st_free_deleter> buf;
        while (err_.load(std::memory_order_relaxed) == 0) {
            const std::uint64_t p = next_.fetch_add(1, std::memory_order_relaxed);
            if (p >= limit) return;
            const int e = piece(p, buf);
            if (e != 0) {
                int none = 0;
                err_.compare_exchange_strong(none, e);
                return;
            }
        }
    }

    // Writes piece p. Through the page cache, one pwritev straight from the
    // sources of its bytes; direct, one pwrite from the source when the
    // piece lies in one aligned source, else through buf (allocated on first
    // need), where the piece's bytes are gathered.
    int piece(std::uint64_t p, std::unique_ptr<char, st_internal::st_free_deleter> &buf) const {
        const std::uint64_t off = p * static_cast<std::uint64_t>(ST_WRITE_PIECE);
        const std::uint64_t len = std::min(static_cast<std::uint64_t>(ST_WRITE_PIECE), size_ - off);
        if (!direct_) {
            std::vector<iovec> iov;
            each_source(off, len, [&](const char *src, std::uint64_t n) {
                iov.push_back({const_cast<char *>(src), static_cast<std::size_t>(n)});
            });
            return st_pwritev_all(fd_, iov, off);
        }
        const char *src = source(off, len);
        if (src == nullptr || reinterpret_cast<std::uintptr_t>(src) % ST_LOAD_ALIGN != 0) {
            if (!buf) {
                buf.reset(static_cast<char *>(std::aligned_alloc(ST_LOAD_ALIGN, ST_WRITE_PIECE)));
                if (!buf) return ENOMEM;
            }
            char *out = buf.get();
            each_source(off, len, [&out](const char *from, std::uint64_t n) {
                std::memcpy(out, from, n);
                out += n;
            });
            src = buf.get();
        }
        return st_pwrite_all(fd_, src, len, off);
    }

    int error() const { return err_.load(); }

  private:
    // The one source that holds bytes [off, off + len) of the file, or null
    // when they come from several.
    const char *source(std::uint64_t off, std::uint64_t len) const {
        const std::uint64_t head = layout_.head.size();
        if (off + len <= head) return layout_.head.data() + off;
        if (off < head) return nullptr;
        const std::size_t k = tensor_at(off);
        if (off + len > starts_[k + 1]) return nullptr;
        return static_cast<const char *>(tensors_[layout_.order[k]].data) + (off - starts_[k]);
    }

    // Data-order position of the tensor holding file offset off (>= the
    // head's end, < the file's): the last start <= off whose tensor is not
    // empty.
    std::size_t tensor_at(std::uint64_t off) const {
        const auto it = std::upper_bound(starts_.begin(), starts_.end(), off);
        return static_cast<std::size_t>(it - starts_.begin()) - 1;
    }

    // Calls f(pointer, length) for each source of bytes [off, off + len) of
    // the file in turn, skipping empty tensors.
    template <class F> void each_source(std::uint64_t off, std::uint64_t len, F &&f) const {
        const std::uint64_t end = off + len;
        const std::uint64_t head = layout_.head.size();
        if (off < head) {
            const std::uint64_t n = std::min(end, head) - off;
            f(layout_.head.data() + off, n);
            off += n;
        }
        for (std::size_t k = off < end ? tensor_at(off) : 0; off < end; k++) {
            const std::uint64_t n = std::min(end, starts_[k + 1]) - off;
            if (n == 0) continue; // an empty tensor
            f(static_cast<const char *>(tensors_[layout_.order[k]].data) + (off - starts_[k]), n);
            off += n;
        }
    }

    int fd_;
    const st_write_layout &layout_;
    std::span<const st_write_tensor> tensors_;
    bool direct_;
    std::uint64_t size_, pieces_;
    std::vector<std::uint64_t> starts_;
    std::atomic<std::uint64_t> next_{0};
    std::atomic<int> err_{0};
};

} // namespace

int st_write_data(int fd, const st_write_layout &layout, std::span<const st_write_tensor> tensors,
                  const st_write_opts &opts) {
    bool direct = false;
    int flags = fcntl(fd, F_GETFL);
    if (opts.direct && flags >= 0 && fcntl(fd, F_SETFL, flags | O_DIRECT) == 0) direct = true;
    st_write_job job(fd, layout, tensors, direct);
    const std::uint64_t limit = job.pool_pieces();
    int threads = opts.threads > 0 ? opts.threads : st_write_auto_threads(direct);
    threads = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(threads), limit));
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; i++) {
        try {
            pool.emplace_back([&job, limit] { job.run(limit); });
        } catch (const std::system_error &) {
            break; // the threads made so far, and this one, do the work
        }
    }
    job.run(limit);
    for (std::thread &t : pool) t.join();
    if (direct && job.error() == EINVAL) {
        // The writes come from aligned buffers at aligned offsets: EINVAL is
        // a file system that takes O_DIRECT at open and refuses its writes.
        // Every piece is written again through the page cache.
        if (fcntl(fd, F_SETFL, flags) != 0) return errno;
        st_write_opts buffered = opts;
        buffered.direct = false;
        return st_write_data(fd, layout, tensors, buffered);
    }
    if (job.error() != 0) return job.error();
    if (limit < job.pieces()) {
        if (fcntl(fd, F_SETFL, flags) != 0) return errno;
        std::unique_ptr<char, st_internal::st_free_deleter> buf;
        st_write_job tail(fd, layout, tensors, false);
        return tail.piece(limit, buf);
    }
    return 0;
}

} // namespace st_internal
