// The loader's entry points: options and tensors checked and resolved in
// the calling thread, then one run of the pool.
#include "st/load/st_load_internal.h"
#include "st/st_direct_fd.h"
#include "st/st_cores.h"
#include "st/st_fatal.h"
#include "st/st_source.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

using namespace st_internal;

namespace {

// total += nbytes, or the end of the process when the sum passes 2^63-1
// (tensors of a hostile header may overlap, so their sizes can add up to
// more than any file holds).
void st_load_add_size(std::int64_t &total, std::int64_t nbytes) {
    // total <= INT64_MAX - nbytes keeps the sum within int64.
    if (nbytes > INT64_MAX - total)
        st_fatal("st_load: the tensors' sizes add up to more than 2^63-1 bytes\n");
    total += nbytes;
}

} // namespace

namespace st_internal {

void st_load_job::reserve(std::size_t n, const char *what) {
    // The pool numbers ranges with ints, as the table numbers tensors; a
    // list may still be longer than the table (a name listed twice).
    if (n > static_cast<std::size_t>(INT32_MAX))
        st_fatal("st_load: %zu %s listed: at most %d\n", n, what, INT32_MAX);
    try {
        ranges.reserve(n);
    } catch (const std::bad_alloc &) {
        st_fatal("st_load: out of memory for a list of %zu %s\n", n, what);
    }
}

// Adds one range's size to the job's total and its most pieces (its bytes
// over the piece size, plus one for a piece cut at each end).
void st_load_job::add(int fd, std::int64_t offset, std::int64_t nbytes, void *dst, bool cover) {
    st_load_add_size(total, nbytes);
    // With the total below 2^63 and fewer than 2^31 ranges, pieces stays
    // below 2^63 / 4096 + 2^32.
    pieces += nbytes / piece + 2;
    ranges.push_back({static_cast<unsigned char *>(dst), offset, nbytes, fd, cover});
}

// The job's options: checked, and the piece rounded up to ST_LOAD_ALIGN.
st_load_job st_load_options(const st_load_opts &opts) {
    if (opts.threads < 0)
        st_fatal("st_load: threads must be 0 (one per core) or more, not %d\n", opts.threads);
    if (opts.piece < 0 || opts.piece > ST_LOAD_MAX_PIECE)
        st_fatal("st_load: piece must be 0 (%lld) to %lld bytes, not %lld\n",
                 static_cast<long long>(ST_LOAD_PIECE), static_cast<long long>(ST_LOAD_MAX_PIECE),
                 static_cast<long long>(opts.piece));
    st_load_job job;
    job.direct = opts.direct;
    job.threads_given = opts.threads != 0;
    job.progress = &opts.progress;
    // piece <= 2^30, so rounding up cannot overflow.
    const std::int64_t piece =
        opts.piece != 0 ? opts.piece : opts.direct ? ST_LOAD_DIRECT_PIECE : ST_LOAD_PIECE;
    job.piece = (piece + ST_LOAD_ALIGN - 1) / ST_LOAD_ALIGN * ST_LOAD_ALIGN;
    // cores <= CPU_SETSIZE (1024), so the product stays far inside int.
    job.threads = opts.threads != 0 ? opts.threads
                  : opts.direct     ? st_cores() * ST_LOAD_DIRECT_THREADS_PER_CORE
                                    : st_cores();
    if (job.threads > ST_LOAD_MAX_THREADS) job.threads = ST_LOAD_MAX_THREADS;
    return job;
}

st_load_job st_load_begin(const st_model &model, const st_load_opts &opts) {
    st_load_job job = st_load_options(opts);
    job.model = &model;
    // Tensor descriptors are the shards' fds entries; each maps to its
    // shard, whose O_DIRECT descriptor the first direct read of it opens.
    for (int k = 0; k < model.n_shards; k++) job.add_shard(model.fds[k], k);
    return job;
}

} // namespace st_internal

namespace {

// A job of every tensor of the table, in table order, each into base at
// the sum of the nbytes before it (none: a scan).
st_load_job st_load_table(const st_model &model, const st_load_opts &opts, unsigned char *base) {
    st_load_job job = st_load_begin(model, opts);
    job.reserve(static_cast<std::size_t>(model.n_tensors), "tensors");
    for (int i = 0; i < model.n_tensors; i++) {
        // total is the sum of the nbytes before tensor i, which fit in base.
        job.add(model.tensors[i], base != nullptr ? base + job.total : nullptr);
    }
    return job;
}

// Before a direct load of a model's tensors: room for the O_DIRECT
// descriptors of the shards its ranges read that are not opened yet.
void st_load_direct_room(const st_load_job &job) {
    bool reads[ST_MAX_SHARDS] = {};
    for (const st_job_range &r : job.ranges)
        if (const int k = job.shard_of(r.fd); k >= 0) reads[k] = true;
    st_direct_fds_make_room(*job.model, reads);
}

} // namespace

namespace st_internal {

void st_load_go(st_load_job &job) {
    // Ranges of remote shards: as many threads as their requests at once,
    // unless the options say; a thread waits on the network, not on a core.
    if (!job.threads_given) {
        int remote = 0, seen = 0;
        for (const st_job_range &r : job.ranges) {
            if (!st_is_source_fd(r.fd) || r.fd == seen) continue; // a shard's ranges lie together
            seen = r.fd;
            if (const st_source *s = st_source_of(r.fd); s != nullptr)
                remote = std::max(remote, s->concurrency());
        }
        if (remote > 0) job.threads = std::min(remote, ST_LOAD_MAX_THREADS);
    }
    job.sort_direct();
    if (job.direct && job.model != nullptr) st_load_direct_room(job);
    if (job.pieces < job.threads) job.threads = job.pieces < 1 ? 1 : static_cast<int>(job.pieces);
    st_load_run(job);
}

void st_load_job::add_direct(int fd, int direct_fd) {
    if (fd >= 0) direct_of.push_back({fd, -1, direct_fd});
}

void st_load_job::add_shard(int fd, int shard) {
    if (fd >= 0) direct_of.push_back({fd, shard, -1});
}

void st_load_job::sort_direct() {
    // Stable, so that of pairs with one fd the first given stays first.
    std::stable_sort(direct_of.begin(), direct_of.end(),
                     [](const auto &a, const auto &b) { return a.fd < b.fd; });
    direct_of.erase(std::unique(direct_of.begin(), direct_of.end(),
                                [](const auto &a, const auto &b) { return a.fd == b.fd; }),
                    direct_of.end());
}

const st_load_job::st_direct_source *st_load_job::source_of(int fd) const {
    const auto it = std::lower_bound(direct_of.begin(), direct_of.end(), fd,
                                     [](const auto &a, int v) { return a.fd < v; });
    return it != direct_of.end() && it->fd == fd ? &*it : nullptr;
}

int st_load_job::shard_of(int fd) const {
    const st_direct_source *src = source_of(fd);
    return src != nullptr ? src->shard : -1;
}

int st_load_job::direct_for(int fd) const {
    const st_direct_source *src = source_of(fd);
    if (src == nullptr) return -1;
    return src->shard >= 0 ? st_direct_fd(*model, src->shard) : src->direct_fd;
}

// A job of listed tensors, one range each in list order: refused when two
// of their destinations share a byte (item i named name(i)), then run.
template <class Name> void st_load_listed(st_load_job &job, const Name &name) {
    st_load_check_disjoint(
        job.ranges.size(), [&](std::size_t i) { return job.ranges[i].dst; },
        [&](std::size_t i) { return job.ranges[i].nbytes; }, name);
    st_load_go(job);
}

void st_load_positions(const st_model &model, std::span<const int> listed,
                       std::span<void *const> dst, const st_load_opts &opts) {
    st_load_job job = st_load_begin(model, opts);
    job.reserve(listed.size(), "tensors");
    for (std::size_t i = 0; i < listed.size(); i++) job.add(model.tensors[listed[i]], dst[i]);
    st_load_listed(job, [&](std::size_t i) { return model.tensors[listed[i]].name.c_str(); });
}

} // namespace st_internal

void st_load(const st_model &model, std::span<const st_load_item> items, const st_load_opts &opts) {
    st_load_job job = st_load_begin(model, opts);
    job.reserve(items.size(), "tensors");
    for (std::size_t i = 0; i < items.size(); i++) {
        if (items[i].name == nullptr) st_fatal("st_load: item %zu has no name\n", i);
        const st_tensor *t = st_find(model, items[i].name);
        if (t == nullptr) st_fatal("missing tensor: %s\n", items[i].name);
        job.add(*t, items[i].dst);
    }
    st_load_listed(job, [&](std::size_t i) { return items[i].name; });
}

std::int64_t st_load_total(const st_model &model) {
    // The total st_load_table forms, without its list of ranges.
    std::int64_t total = 0;
    for (int i = 0; i < model.n_tensors; i++) st_load_add_size(total, model.tensors[i].nbytes);
    return total;
}

void st_load_all(const st_model &model, void *dst, const st_load_opts &opts) {
    st_load_job job = st_load_table(model, opts, static_cast<unsigned char *>(dst));
    if (dst == nullptr && job.total > 0)
        st_fatal("st_load_all: no destination for %lld bytes\n", static_cast<long long>(job.total));
    st_load_go(job);
}

void st_load_scan(const st_model &model, const st_load_opts &opts) {
    st_load_scan_visit(model, opts, nullptr, nullptr);
}

void st_internal::st_load_scan_visit(const st_model &model, const st_load_opts &opts, st_load_visit visit,
                        void *context) {
    st_load_job job = st_load_table(model, opts, nullptr);
    job.scan = true;
    job.visit = visit;
    job.visit_context = context;
    st_load_go(job);
}

void st_load_scan_ranges(std::span<const st_file_range> ranges, const st_load_opts &opts) {
    st_load_scan_ranges_visit(ranges, opts, nullptr, nullptr);
}

void st_internal::st_load_scan_ranges_visit(std::span<const st_file_range> ranges, const st_load_opts &opts,
                               st_load_visit visit, void *context) {
    st_load_job job = st_load_options(opts);
    job.reserve(ranges.size(), "ranges");
    for (std::size_t i = 0; i < ranges.size(); i++) {
        const st_file_range &r = ranges[i];
        // offset <= INT64_MAX - nbytes: the range's end is a file offset.
        // A source shard's descriptor number (st/st_source.h) is negative too.
        if ((r.fd < 0 && st_source_of(r.fd) == nullptr) || r.offset < 0 || r.nbytes < 0 ||
            r.offset > INT64_MAX - r.nbytes)
            st_fatal("st_load: range %zu (fd %d, %lld bytes at %lld) is no range of a file\n", i,
                     r.fd, static_cast<long long>(r.nbytes), static_cast<long long>(r.offset));
        job.add_direct(r.fd, r.direct_fd);
        job.add(r.fd, r.offset, r.nbytes, nullptr);
    }
    job.scan = true;
    job.visit = visit;
    job.visit_context = context;
    st_load_go(job);
}
