// The loader's entry points: options and tensors checked and resolved in
// the calling thread, then one run of the pool.
#include "st/load/st_load_internal.h"
#include "st/st_direct_fd.h"
#include "st/st_fatal.h"
#include "st/st_source.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <sched.h>
#include <vector>

using namespace st_internal;

namespace {

// Cores this process may run on; 1 when the set cannot be read.
int st_load_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

} // namespace

namespace st_internal {

// Adds one tensor's size to the job's total and its most pieces (its bytes
// over the piece size, plus one for a piece cut at each end).
void st_load_count(st_load_job &job, const st_tensor &t) {
    // total <= INT64_MAX - nbytes keeps the sum within int64.
    if (t.nbytes > INT64_MAX - job.total)
        st_fatal("st_load: the tensors' sizes add up to more than 2^63-1 bytes\n");
    job.total += t.nbytes;
    // With the total below 2^63 and fewer than 2^31 tensors, pieces stays
    // below 2^63 / 4096 + 2^32.
    job.pieces += t.nbytes / job.piece + 2;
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
    job.progress = &opts.progress;
    // piece <= 2^30, so rounding up cannot overflow.
    const std::int64_t piece =
        opts.piece != 0 ? opts.piece : opts.direct ? ST_LOAD_DIRECT_PIECE : ST_LOAD_PIECE;
    job.piece = (piece + ST_LOAD_ALIGN - 1) / ST_LOAD_ALIGN * ST_LOAD_ALIGN;
    // cores <= CPU_SETSIZE (1024), so the product stays far inside int.
    job.threads = opts.threads != 0 ? opts.threads
                  : opts.direct     ? st_load_cores() * ST_LOAD_DIRECT_THREADS_PER_CORE
                                    : st_load_cores();
    if (job.threads > ST_LOAD_MAX_THREADS) job.threads = ST_LOAD_MAX_THREADS;
    return job;
}

st_load_job st_load_begin(const st_model &model, const st_load_opts &opts) {
    st_load_job job = st_load_options(opts);
    job.model = &model;
    // Tensor descriptors are the shards' fds entries; each maps to its
    // shard, whose O_DIRECT descriptor the first direct read of it opens.
    for (int k = 0; k < model.n_shards; k++) job.add_shard(model.fds[k], k);
    // A model with remote shards: as many threads as their requests at
    // once, unless the options say; a thread waits on the network, not on a
    // core.
    if (opts.threads == 0) {
        int remote = 0;
        for (int k = 0; k < model.n_shards; k++)
            if (const st_source *s = st_source_of(model.fds[k]); s != nullptr)
                remote = std::max(remote, s->concurrency());
        if (remote > 0) job.threads = std::min(remote, ST_LOAD_MAX_THREADS);
    }
    return job;
}

} // namespace st_internal

namespace {

// A job of every tensor of the table, in table order.
st_load_job st_load_table(const st_model &model, const st_load_opts &opts) {
    st_load_job job = st_load_begin(model, opts);
    for (int i = 0; i < model.n_tensors; i++) st_load_count(job, model.tensors[i]);
    job.n = model.n_tensors;
    return job;
}

// Before a direct load of a model's tensors: room for the O_DIRECT
// descriptors of the shards it reads that are not opened yet (every shard
// for a load of the whole table, the listed tensors' shards for a list).
void st_load_direct_room(const st_load_job &job) {
    const st_model &model = *job.model;
    bool reads[ST_MAX_SHARDS] = {};
    if (job.listed == nullptr) {
        for (int k = 0; k < model.n_shards; k++) reads[k] = true;
    } else {
        for (int i = 0; i < job.n; i++)
            if (const int k = job.shard_of(job.tensor(i).fd); k >= 0) reads[k] = true;
    }
    st_direct_fds_make_room(model, reads);
}

} // namespace

namespace st_internal {

void st_load_go(st_load_job &job) {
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

// Refuses a list whose destinations overlap: threads would write the same
// bytes at once, and an O_DIRECT read may land in another tensor's place.
// Sorted by address, the non-empty destinations overlap somewhere if and
// only if two neighbours do (a later start below an earlier end lies below
// the end of the one just before it too).
void st_load_check_disjoint(std::span<const st_load_item> items, const st_tensor *const *listed) {
    std::unique_ptr<std::size_t[]> order(new (std::nothrow) std::size_t[items.size() + 1]);
    if (!order) st_fatal("st_load: out of memory for a list of %zu tensors\n", items.size());
    std::size_t n = 0;
    for (std::size_t i = 0; i < items.size(); i++)
        if (listed[i]->nbytes > 0) order[n++] = i;
    const auto at = [&](std::size_t i) { return reinterpret_cast<std::uintptr_t>(items[i].dst); };
    std::sort(order.get(), order.get() + n, [&](std::size_t a, std::size_t b) {
        return at(a) != at(b) ? at(a) < at(b) : a < b;
    });
    for (std::size_t k = 1; k < n; k++) {
        const std::size_t a = order[k - 1], b = order[k];
        // at(b) >= at(a): the difference cannot wrap, and comparing it with
        // a's size never forms an end address.
        if (at(b) - at(a) < static_cast<std::uint64_t>(listed[a]->nbytes))
            st_fatal("st_load: destinations of '%s' and '%s' overlap\n",
                     items[a < b ? a : b].name, items[a < b ? b : a].name);
    }
}

} // namespace st_internal

void st_load(const st_model &model, std::span<const st_load_item> items, const st_load_opts &opts) {
    st_load_job job = st_load_begin(model, opts);
    // A list longer than the table is allowed (a name may be listed twice),
    // but positions are ints like table positions.
    if (items.size() > static_cast<std::size_t>(INT32_MAX))
        st_fatal("st_load: %zu tensors listed: at most %d\n", items.size(), INT32_MAX);
    std::unique_ptr<const st_tensor *[]> listed(new (std::nothrow)
                                                    const st_tensor *[items.size() + 1]);
    if (!listed) st_fatal("st_load: out of memory for a list of %zu tensors\n", items.size());
    for (std::size_t i = 0; i < items.size(); i++) {
        if (items[i].name == nullptr) st_fatal("st_load: item %zu has no name\n", i);
        const st_tensor *t = st_find(model, items[i].name);
        if (t == nullptr) st_fatal("missing tensor: %s\n", items[i].name);
        listed[i] = t;
        st_load_count(job, *t);
    }
    st_load_check_disjoint(items, listed.get());
    job.n = static_cast<int>(items.size());
    job.listed = listed.get();
    job.items = items.data();
    st_load_go(job);
}

std::int64_t st_load_total(const st_model &model) {
    return st_load_table(model, st_load_opts{}).total;
}

void st_load_all(const st_model &model, void *dst, const st_load_opts &opts) {
    st_load_job job = st_load_table(model, opts);
    if (dst == nullptr && job.total > 0)
        st_fatal("st_load_all: no destination for %lld bytes\n", static_cast<long long>(job.total));
    job.base = static_cast<unsigned char *>(dst);
    st_load_go(job);
}

void st_load_scan(const st_model &model, const st_load_opts &opts) {
    st_load_scan_visit(model, opts, nullptr, nullptr);
}

void st_internal::st_load_scan_visit(const st_model &model, const st_load_opts &opts, st_load_visit visit,
                        void *context) {
    st_load_job job = st_load_table(model, opts);
    job.discard = true;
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
    if (ranges.size() > static_cast<std::size_t>(INT32_MAX))
        st_fatal("st_load: %zu ranges listed: at most %d\n", ranges.size(), INT32_MAX);
    // The ranges become tensors without a name or a model, which the pool
    // reads as it reads a model's.
    std::vector<st_tensor> records(ranges.size());
    std::vector<const st_tensor *> listed(ranges.size() + 1);
    int remote = 0;
    for (std::size_t i = 0; i < ranges.size(); i++) {
        const st_file_range &r = ranges[i];
        // offset <= INT64_MAX - nbytes: the range's end is a file offset.
        // A source shard's descriptor number (st/st_source.h) is negative too.
        if ((r.fd < 0 && st_source_of(r.fd) == nullptr) || r.offset < 0 || r.nbytes < 0 ||
            r.offset > INT64_MAX - r.nbytes)
            st_fatal("st_load: range %zu (fd %d, %lld bytes at %lld) is no range of a file\n", i,
                     r.fd, static_cast<long long>(r.nbytes), static_cast<long long>(r.offset));
        records[i].fd = r.fd;
        records[i].offset = r.offset;
        records[i].nbytes = r.nbytes;
        records[i].dtype = ST_BYTE;
        records[i].numel = r.nbytes;
        listed[i] = &records[i];
        job.add_direct(r.fd, r.direct_fd);
        st_load_count(job, records[i]);
        if (const st_source *src = st_source_of(r.fd); src != nullptr && opts.threads == 0)
            remote = std::max(remote, src->concurrency());
    }
    // Ranges of remote shards: as many threads as their requests at once, as
    // for a model's (st_load_begin).
    if (remote > 0) job.threads = std::min(remote, ST_LOAD_MAX_THREADS);
    job.n = static_cast<int>(ranges.size());
    job.listed = listed.data();
    job.discard = true;
    job.visit = visit;
    job.visit_context = context;
    st_load_go(job);
}
