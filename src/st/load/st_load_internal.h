// The bulk loader's parts: what one load reads (st_load_job), the pool that
// reads it (st_load_run) and the read of one contiguous range of a shard
// (st_load_range). Internal to the reader.
#pragma once

#include "st_reader/st_load.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#pragma GCC visibility push(default)
namespace st_internal {

// What a scan hands over from a reading thread: bytes [begin, begin + len)
// of tensor `tensor` of the load (its job position).
using st_load_visit = void (*)(void *context, int tensor, std::int64_t begin,
                               const unsigned char *bytes, std::int64_t len);

// Everything one load reads, resolved and checked in the calling thread
// before any thread starts. Tensor i of the load is listed[i] when the
// caller gave a list, else table entry i. Its bytes go to items[i].dst (a
// list), to base + the sum of the nbytes before it (st_load_all), or, with
// discard, to a thread's scratch buffer (st_load_scan, st_load_scan_ranges,
// whose ranges are listed as tensors without a model).
struct st_load_job {
    const st_model *model = nullptr;
    int n = 0;
    const st_tensor *const *listed = nullptr;
    const st_load_item *items = nullptr;
    unsigned char *base = nullptr;
    std::int64_t total = 0;  // sum of the n tensors' nbytes
    std::int64_t pieces = 0; // most pieces the load can be cut into
    int threads = 1;         // threads of the pool, 1 to ST_LOAD_MAX_THREADS
    std::int64_t piece = ST_LOAD_PIECE; // a multiple of ST_LOAD_ALIGN
    bool direct = false;
    // Direct mode reads the unaligned head and tail of each range through
    // O_DIRECT too, as aligned blocks trimmed to the range (slice loads,
    // whose many short runs would otherwise each read through the page
    // cache).
    bool cover = false;
    bool discard = false;
    const std::function<void(std::int64_t, std::int64_t)> *progress = nullptr;
    // With discard: when set, called in the reading thread with every run of
    // a tensor's bytes as soon as it is in the scratch buffer (the bytes live
    // until the call returns). It must not throw: it runs on a pool thread.
    st_load_visit visit = nullptr;
    void *visit_context = nullptr;

    // Where the O_DIRECT descriptor beside each read descriptor comes from,
    // sorted by fd, one per fd, so that their room follows the number of
    // shards or ranges, not the descriptors' values: a model's shard (its
    // descriptor opened on first use, st_direct_fd), or the one a range
    // gave.
    struct st_direct_source {
        int fd;
        int shard;     // >= 0: shard of `model`; -1: direct_fd as given
        int direct_fd; // with shard -1
    };
    std::vector<st_direct_source> direct_of;

    const st_tensor &tensor(int i) const { return listed ? *listed[i] : model->tensors[i]; }
    // The direct descriptor beside fd, or -1; a shard's is opened by the
    // first read that asks for it, from whichever thread.
    int direct_for(int fd) const;
    // The model's shard whose read descriptor fd is, or -1.
    int shard_of(int fd) const;
    const st_direct_source *source_of(int fd) const;
    // Maps fd to direct_fd (both from one range of the caller's), or to
    // shard `shard` of the model; the first source given for an fd is the
    // one kept. sort_direct() orders them before the run.
    void add_direct(int fd, int direct_fd);
    void add_shard(int fd, int shard);
    void sort_direct();
    bool scan() const { return discard; }
};

// st_load_scan and st_load_scan_ranges, each read run of bytes handed to
// visit: the hook of the value statistics (st_reader/st_stats.h).
void st_load_scan_visit(const st_model &model, const st_load_opts &opts, st_load_visit visit,
                        void *context);
void st_load_scan_ranges_visit(std::span<const st_file_range> ranges, const st_load_opts &opts,
                               st_load_visit visit, void *context);

// The steps of st_load and its kin, for the loads built in other files:
// a job of the model's shards with the options checked, one range's size
// added to it, its run (the pool started with no more threads than
// pieces), and the check that no two destinations share a byte (listed[i]
// giving the bytes written at items[i].dst).
// The job's options: checked, the defaults filled in (threads and piece,
// ST_LOAD_DIRECT_* for a direct load), the piece rounded up to ST_LOAD_ALIGN.
st_load_job st_load_options(const st_load_opts &opts);
st_load_job st_load_begin(const st_model &model, const st_load_opts &opts);
void st_load_count(st_load_job &job, const st_tensor &t);
void st_load_go(st_load_job &job);
void st_load_check_disjoint(std::span<const st_load_item> items, const st_tensor *const *listed);

// Runs the pool over the job and returns when every byte is in place; a
// failure ends the process (or throws) from the calling thread, after every
// thread of the pool has been joined.
void st_load_run(const st_load_job &job);

// Where one range read stopped.
enum class st_load_end {
    complete, // every byte is in place
    eof,      // the file ended before the range did
    error,    // a read failed with err
    stopped,  // a piece before this one failed; the rest was left unread
};
struct st_load_outcome {
    st_load_end end = st_load_end::complete;
    std::int64_t done = 0; // bytes of the range in place, in order, from its start
    int err = 0;
    // With error from a source shard (st/st_source.h): its line, which the
    // report gives in place of a system error text.
    std::string why;
};

// The descriptors of the shard a range lies in, and the reading thread's
// bounce buffer (ST_LOAD_ALIGN-aligned, bounce_size bytes, a multiple of
// ST_LOAD_ALIGN; null when the thread reads without O_DIRECT).
struct st_load_source {
    int fd = -1;
    int direct_fd = -1; // -1: read everything through fd
    unsigned char *bounce = nullptr;
    std::int64_t bounce_size = 0;
    bool cover = false; // st_load_job::cover
};

// When a range may stop: pieces are numbered in load order, and once a piece
// has failed, the pieces after it are of no use (only the first failure in
// load order is reported); the ones before it still have to be read, since
// one of them may fail as well and is then the one to report.
struct st_load_stop {
    const std::atomic<std::int64_t> *failed; // number of the first failed piece so far
    std::int64_t piece;                      // number of the piece being read
    bool now() const { return failed->load(std::memory_order_relaxed) < piece; }
};

// Reads len bytes at file offset off into dst. With a direct descriptor and
// a bounce buffer, the ST_LOAD_ALIGN-aligned middle of the range is read
// through O_DIRECT and the unaligned head and tail through fd. stop is
// looked at between requests.
st_load_outcome st_load_range(const st_load_source &src, unsigned char *dst, std::int64_t len,
                              std::int64_t off, const st_load_stop &stop);

} // namespace st_internal
#pragma GCC visibility pop
