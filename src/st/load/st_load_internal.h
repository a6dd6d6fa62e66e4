// The bulk loader's parts: what one load reads (st_load_job, a list of
// ranges every kind of load builds), the pool that reads it (st_load_run)
// and the read of one contiguous range of a shard (st_load_range). Internal
// to the reader.
#pragma once

#include "st/st_fatal.h"
#include "st_reader/st_load.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#pragma GCC visibility push(default)
namespace st_internal {

// What a scan hands over from a reading thread: bytes [begin, begin + len)
// of range `range` of the job (its position in st_load_job::ranges).
using st_load_visit = void (*)(void *context, int range, std::int64_t begin,
                               const unsigned char *bytes, std::int64_t len);

// One contiguous range a load reads: nbytes bytes of descriptor fd (a file's,
// or a source shard's, st/st_source.h) from file offset `offset`, into dst,
// which a scan leaves unused. Whole tensors, table loads, slice rows and
// the caller's ranges all come down to these; 32 bytes each.
struct st_job_range {
    unsigned char *dst = nullptr;
    std::int64_t offset = 0; // offset + nbytes <= INT64_MAX
    std::int64_t nbytes = 0;
    int fd = -1;
    // Direct mode reads the unaligned head and tail of this range through
    // O_DIRECT too, as aligned blocks trimmed to the range (slice rows,
    // whose many short runs would otherwise each read through the page
    // cache).
    bool cover = false;
};
static_assert(sizeof(st_job_range) == 32);

// Everything one load reads, resolved and checked in the calling thread
// before any thread starts: its ranges in load order (the order in which a
// failure is the first), the options, and where each read descriptor's
// O_DIRECT descriptor comes from.
struct st_load_job {
    // The model whose shards the ranges read (their O_DIRECT descriptors
    // are the model's, opened on first use); null for the caller's files.
    const st_model *model = nullptr;
    std::vector<st_job_range> ranges;
    std::int64_t total = 0;  // sum of the ranges' nbytes
    std::int64_t pieces = 0; // most pieces the load can be cut into
    int threads = 1;         // threads of the pool, 1 to ST_LOAD_MAX_THREADS
    bool threads_given = false; // the options chose threads, not the loader
    std::int64_t piece = ST_LOAD_PIECE; // a multiple of ST_LOAD_ALIGN
    bool direct = false;
    // Every range is read into a thread's scratch buffer and kept nowhere
    // (st_load_scan, st_load_scan_ranges); dst is unused.
    bool scan = false;
    const std::function<void(std::int64_t, std::int64_t)> *progress = nullptr;
    // With scan: when set, called in the reading thread with every run of
    // a range's bytes as soon as it is in the scratch buffer (the bytes live
    // until the call returns). It must not throw: it runs on a pool thread.
    st_load_visit visit = nullptr;
    void *visit_context = nullptr;

    // Where the O_DIRECT descriptor beside each read descriptor comes from,
    // sorted by fd, one per fd, so that their room follows the number of
    // shards or files, not the descriptors' values: a model's shard (its
    // descriptor opened on first use, st_direct_fd), or the one a range of
    // the caller's gave.
    struct st_direct_source {
        int fd;
        int shard;     // >= 0: shard of `model`; -1: direct_fd as given
        int direct_fd; // with shard -1
    };
    std::vector<st_direct_source> direct_of;

    // Room for n ranges, or the end of the process with "st_load: N WHAT
    // listed: at most 2147483647" or "st_load: out of memory for a list of
    // N WHAT" (what: "tensors", "ranges").
    void reserve(std::size_t n, const char *what);
    // Appends a range, adding its size to the total and its most pieces;
    // a total past 2^63-1 ends the process. The caller has checked that the
    // range lies inside a file (offset >= 0, nbytes >= 0, no end past
    // 2^63-1), as the model's table and a slice's plan guarantee.
    void add(int fd, std::int64_t offset, std::int64_t nbytes, void *dst, bool cover = false);
    // A whole tensor of the model, into dst.
    void add(const st_tensor &t, void *dst) { add(t.fd, t.offset, t.nbytes, dst); }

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
};

// st_load_scan and st_load_scan_ranges, each read run of bytes handed to
// visit: the hook of the value statistics (st_reader/st_stats.h).
void st_load_scan_visit(const st_model &model, const st_load_opts &opts, st_load_visit visit,
                        void *context);
void st_load_scan_ranges_visit(std::span<const st_file_range> ranges, const st_load_opts &opts,
                               st_load_visit visit, void *context);

// The steps of every load: the job's options checked, the defaults filled
// in (threads and piece, ST_LOAD_DIRECT_* for a direct load) and the piece
// rounded up to ST_LOAD_ALIGN; a job of the model's shards with those
// options; and its run (the pool started with no more threads than
// pieces), which returns when every byte is in place.
st_load_job st_load_options(const st_load_opts &opts);
st_load_job st_load_begin(const st_model &model, const st_load_opts &opts);
void st_load_go(st_load_job &job);

// A load of tensors the caller has found already, at their table
// positions: listed[i] into dst[i], named in messages by the table's names.
// Refuses overlapping destinations as st_load does; a failed read names the
// list position (st_read_error::item). For the binding, which has looked
// every name up by the time it knows the destinations.
void st_load_positions(const st_model &model, std::span<const int> listed,
                       std::span<void *const> dst, const st_load_opts &opts);

// Refuses destinations that overlap: threads would write the same bytes at
// once, and an O_DIRECT read may land in another item's place. Item i of n
// writes size(i) bytes at at(i) and is named name(i); the pair reported is
// named in list order. Sorted by address, the non-empty destinations overlap
// somewhere if and only if two neighbours do (a later start below an
// earlier end lies below the end of the one just before it too).
template <class At, class Size, class Name>
void st_load_check_disjoint(std::size_t n, const At &at, const Size &size, const Name &name) {
    std::vector<std::size_t> order;
    try {
        order.reserve(n);
    } catch (const std::bad_alloc &) {
        st_fatal("st_load: out of memory for a list of %zu tensors\n", n);
    }
    for (std::size_t i = 0; i < n; i++)
        if (size(i) > 0) order.push_back(i);
    const auto addr = [&](std::size_t i) { return reinterpret_cast<std::uintptr_t>(at(i)); };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return addr(a) != addr(b) ? addr(a) < addr(b) : a < b;
    });
    for (std::size_t k = 1; k < order.size(); k++) {
        const std::size_t a = order[k - 1], b = order[k];
        // addr(b) >= addr(a): the difference cannot wrap, and comparing it
        // with a's size never forms an end address.
        if (addr(b) - addr(a) < static_cast<std::uint64_t>(size(a)))
            st_fatal("st_load: destinations of '%s' and '%s' overlap\n", name(a < b ? a : b),
                     name(a < b ? b : a));
    }
}

// Where one slice lies in its tensor's bytes: `runs` ranges of `run_bytes`
// each, the first `first` bytes into the tensor, one every `stride` bytes.
struct st_slice_plan {
    const st_tensor *tensor = nullptr;
    std::int64_t runs = 0, run_bytes = 0, first = 0, stride = 0;
    std::int64_t bytes() const { return runs * run_bytes; }
};

// Checks slice s of tensor t (s.name names it in messages; s.dst is not
// looked at) and says where its bytes are, ending the process with the
// line st_load_slices documents.
st_slice_plan st_slice_plan_of(const st_tensor &t, const st_slice_item &s);
// Adds to runs the slice's ranges (slice i of the list, named name),
// ending the process once the load would pass ST_LOAD_MAX_RUNS.
void st_slice_count_runs(std::int64_t &runs, const st_slice_plan &p, std::size_t i,
                         const char *name);
// Appends the slice's ranges to the job, its bytes contiguous from dst.
void st_slice_add(st_load_job &job, const st_slice_plan &p, void *dst);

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
    bool cover = false; // st_job_range::cover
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
