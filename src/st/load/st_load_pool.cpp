// The loader's pool: threads that take pieces of the job in order, one
// failure record, and progress told in the calling thread.
#include "st/load/st_load_internal.h"
#include "st/st_fatal.h"
#include "st/st_limits.h"
#include "st/st_pread_fail.h"

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <new>
#include <sys/mman.h>
#include <system_error>
#include <thread>
#include <vector>

namespace st_internal {

namespace {

// A run of the job's ranges: from byte `begin` of range `first` to byte
// `end` of range `last`, the ranges between them whole; `seq` is the
// piece's number in load order.
struct st_load_piece {
    int first = 0, last = 0;
    std::int64_t begin = 0, end = 0, seq = 0;
};

// What went wrong first in load order, kept for the calling thread to
// report: the same failure whatever the number of threads.
struct st_load_failure {
    bool set = false;
    std::int64_t seq = 0;     // the failed piece; -1 for a buffer not had
    int range = 0;            // job position of the range whose read failed
    std::int64_t done = 0;    // bytes of that range in order before the fault
    st_load_end end = st_load_end::complete;
    int err = 0;
    bool no_memory = false;   // a bounce or scratch buffer could not be had
    std::string why;          // a source shard's line (st_load_outcome::why)
};

class st_load_pool {
  public:
    explicit st_load_pool(const st_load_job &job) : job_(job) {}

    void run() {
        if (job_.progress != nullptr && *job_.progress) (*job_.progress)(0, job_.total);
        start();
        if (job_.progress != nullptr && *job_.progress) tell_progress();
        join();
        if (failure_.set) report();
        if (job_.progress != nullptr && *job_.progress) (*job_.progress)(job_.total, job_.total);
    }

    ~st_load_pool() {
        // Reached early only when the progress callback throws: no thread
        // may outlive the job it reads.
        failed_.store(-2);
        join();
    }

  private:
    void start() {
        threads_.reserve(static_cast<std::size_t>(job_.threads));
        for (int t = 0; t < job_.threads; t++) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error &e) {
                if (threads_.empty()) st_fatal("st_load: cannot start a thread: %s\n", e.what());
                break; // the threads that did start share the work
            }
        }
    }

    void join() {
        for (std::thread &t : threads_)
            if (t.joinable()) t.join();
    }

    // Reports byte counts until every thread has ended; the threads wake
    // this thread after each piece.
    void tell_progress() {
        std::unique_lock<std::mutex> lock(mu_);
        std::int64_t told = 0;
        for (;;) {
            cv_.wait(lock, [&] { return exited_ == static_cast<int>(threads_.size()) ||
                                        done_ != told; });
            if (exited_ == static_cast<int>(threads_.size())) return;
            told = done_;
            if (told == job_.total) continue; // the last call comes after the join
            lock.unlock();
            (*job_.progress)(told, job_.total);
            lock.lock();
        }
    }

    // Takes the next piece in job order, or returns false when none is left.
    // A piece ends at the next multiple of the piece size in file offsets,
    // so that every piece but a range's first and last is aligned for
    // O_DIRECT; a range that ends inside its piece is joined by the whole
    // ranges after it that fit into the rest of the piece.
    bool take(st_load_piece &p) {
        std::lock_guard<std::mutex> lock(mu_);
        // Pieces are taken in order, so every piece after a failed one is
        // still to be taken: none of them is.
        if (next_ == n_ || failed_.load(std::memory_order_relaxed) < seq_) return false;
        const st_job_range &r = job_.ranges[static_cast<std::size_t>(next_)];
        const std::int64_t left = r.nbytes - next_off_;
        // offset + next_off_ <= the range's end, a file offset, so the
        // remainder is formed without overflow, and step is in [1, piece].
        const std::int64_t step = job_.piece - (r.offset + next_off_) % job_.piece;
        p = {next_, next_, next_off_, 0, seq_++};
        if (left > step) {
            p.end = next_off_ + step;
            next_off_ += step;
            return true;
        }
        p.end = r.nbytes;
        std::int64_t taken = left;
        next_++;
        next_off_ = 0;
        // taken <= piece throughout, so piece - taken cannot go negative.
        while (next_ < n_ && next_ - p.first < ST_LOAD_BATCH &&
               job_.ranges[static_cast<std::size_t>(next_)].nbytes <= job_.piece - taken) {
            taken += job_.ranges[static_cast<std::size_t>(next_)].nbytes;
            p.last = next_;
            p.end = job_.ranges[static_cast<std::size_t>(next_)].nbytes;
            next_++;
        }
        return true;
    }

    void fail(const st_load_failure &f) {
        std::lock_guard<std::mutex> lock(mu_);
        // One failure per piece: the first in load order is the lowest number.
        if (failure_.set && failure_.seq < f.seq) return;
        failure_ = f;
        failed_.store(f.seq);
    }

    void work() {
        std::unique_ptr<unsigned char, st_internal::st_free_deleter> buffer;
        const bool scan = job_.scan;
        // A bounce buffer for direct reads, a scratch one for a scan (one
        // piece, plus room to place a range at its file offset's alignment).
        // In huge pages where the system gives them on request: direct reads
        // into a bounce buffer of 4 KiB pages were measured at half the rate
        // of reads into one of 2 MiB pages (each page is a segment of the
        // request the device is given).
        if (job_.direct || scan) {
            constexpr std::int64_t huge = 2 << 20;
            // piece <= 2^30, so the sum and its rounding stay far inside int64.
            const std::int64_t size = (job_.piece + (scan ? ST_LOAD_ALIGN : 0) + huge - 1) / huge * huge;
            buffer.reset(static_cast<unsigned char *>(
                std::aligned_alloc(huge, static_cast<std::size_t>(size))));
            if (!buffer) fail({true, -1, 0, 0, st_load_end::error, 0, true, {}});
            else madvise(buffer.get(), static_cast<std::size_t>(size), MADV_HUGEPAGE);
        }
        st_load_piece p;
        while (buffer_ok(buffer.get()) && take(p)) {
            std::int64_t bytes = 0;
            for (int i = p.first; i <= p.last; i++) {
                const st_job_range &r = job_.ranges[static_cast<std::size_t>(i)];
                const std::int64_t b = i == p.first ? p.begin : 0;
                const std::int64_t e = i == p.last ? p.end : r.nbytes;
                st_load_source src;
                src.fd = r.fd;
                if (job_.direct) {
                    src.direct_fd = job_.direct_for(r.fd);
                    src.bounce = buffer.get();
                    src.bounce_size = job_.piece;
                    src.cover = r.cover;
                }
                // A scan reads into the scratch buffer at the file offset's
                // alignment, so that its direct reads go straight in.
                unsigned char *dst =
                    scan ? buffer.get() + (r.offset + b) % ST_LOAD_ALIGN : r.dst + b;
                const st_load_outcome out =
                    st_load_range(src, dst, e - b, r.offset + b, {&failed_, p.seq});
                if (out.end == st_load_end::stopped) break;
                if (out.end != st_load_end::complete) {
                    fail({true, p.seq, i, b + out.done, out.end, out.err, false, out.why});
                    break;
                }
                if (scan && job_.visit != nullptr) job_.visit(job_.visit_context, i, b, dst, e - b);
                bytes += e - b;
            }
            std::lock_guard<std::mutex> lock(mu_);
            done_ += bytes;
            cv_.notify_one();
        }
        std::lock_guard<std::mutex> lock(mu_);
        exited_++;
        cv_.notify_one();
    }

    bool buffer_ok(const unsigned char *buffer) const {
        return buffer != nullptr || !(job_.direct || job_.scan);
    }

    // The failure's line: a remote shard's own (its URL and what went
    // wrong) where a local read gives the system's error text.
    [[noreturn]] void report_line(const st_job_range &r) const {
        if (!failure_.why.empty())
            st_fatal("pread raw: %s (off %lld, %lld/%lld bytes)\n", failure_.why.c_str(),
                     static_cast<long long>(r.offset), static_cast<long long>(failure_.done),
                     static_cast<long long>(r.nbytes));
        st_pread_fail("pread raw", failure_.end == st_load_end::eof ? 0 : failure_.err, r.offset,
                      failure_.done, r.nbytes);
    }

    [[noreturn]] void report() const {
        if (failure_.no_memory)
            st_fatal("st_load: out of memory for a %lld-byte read buffer per thread\n",
                     static_cast<long long>(job_.piece));
        const st_job_range &r = job_.ranges[static_cast<std::size_t>(failure_.range)];
        if (!st_fatal_throws()) report_line(r);
        // The same line, and which range (for a list of tensors, which
        // item) it is about.
        try {
            report_line(r);
        } catch (const st_error &e) {
            throw st_read_error(e.what(), failure_.range);
        }
    }

    const st_load_job &job_;
    std::vector<std::thread> threads_;
    // Number of the first failed piece so far (INT64_MAX: none); pieces
    // after it stop. Written under mu_, read anywhere.
    std::atomic<std::int64_t> failed_{INT64_MAX};
    std::mutex mu_;
    std::condition_variable cv_;
    // Under mu_: the cursor, the counts and the failure.
    // The job's ranges number fewer than 2^31 (every builder checks).
    const int n_ = static_cast<int>(job_.ranges.size());
    int next_ = 0;
    std::int64_t next_off_ = 0, seq_ = 0, done_ = 0;
    int exited_ = 0;
    st_load_failure failure_;
};

} // namespace

void st_load_run(const st_load_job &job) {
    st_load_pool pool(job);
    pool.run();
}

} // namespace st_internal
