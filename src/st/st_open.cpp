// Opening a model directory: shard discovery, header validation and
// registration of every tensor.
#include "st/check/st_check_internal.h"
#include "st/st_fatal.h"
#include "st/st_fd_limit.h"
#include "st/st_index_file.h"
#include "st/st_shards.h"
#include "st/st_source.h"
#include "st_reader/st.h"
#include "st_reader/st_header.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <unordered_set>
#include <unistd.h>
#include <vector>

using namespace st_internal;

namespace {

// Appends one entry that the header view found sound. The five dtypes of
// st_dtype are the reader's own restriction, which all_dtypes lifts for
// every other text of the format.
void st_register_tensor(st_model &model, int fd, const st_header_entry &e,
                        const st_open_opts &opts) {
    st_tensor t;
    if (e.reader_loads)
        t.dtype = e.reader_dtype;
    else if (opts.all_dtypes && e.format_known)
        t.dtype = ST_OTHER;
    else
        st_fatal("unsupported dtype: %s\n", e.dtype);
    t.format_dtype = e.format_dtype;
    // Up to its first NUL, as every text of the reader's interface; a strict
    // open refuses a name that holds one.
    t.name = {e.name, std::strlen(e.name)}; // st_append copies it into the model
    t.fd = fd;
    t.offset = e.offset;
    t.nbytes = e.nbytes;
    t.numel = e.numel;
    // The shape, stored once beside the name: an embedder needs it to cut
    // a tensor, and the header is not read again for it.
    std::int64_t small[16];
    std::vector<std::int64_t> large;
    std::int64_t *dims = small;
    if (e.n_dims > 16) {
        large.resize(static_cast<std::size_t>(e.n_dims));
        dims = large.data();
    }
    for (int i = 0; i < e.n_dims; i++) dims[i] = st_header_dim(e, i);
    st_append(model, t, {dims, static_cast<std::size_t>(e.n_dims)});
}

} // namespace

namespace {

// Opens and registers a shard path that is not registered yet.
int st_shard_register(st_model &model, const char *path) {
    if (model.n_shards == ST_MAX_SHARDS)
        st_fatal("too many shards (>%d): raise ST_MAX_SHARDS\n", ST_MAX_SHARDS);
    // O_NONBLOCK: the file type is not examined, and a FIFO named like a shard
    // would otherwise block the open forever; with it, the first read fails.
    // It changes nothing for regular files.
    const int i = model.n_shards;
    model.paths[i] = path; // first, so that nothing can fail between open and registration
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) st_fatal_errno(path);
    model.fds[i] = fd;
    // Opened by st_direct_fd when a direct load first needs it.
    model.direct_fds[i].store(ST_DIRECT_UNOPENED, std::memory_order_relaxed);
    model.n_shards++;
    return fd;
}

} // namespace

namespace st_internal {

void st_shard_register_source(st_model &model, const char *path, int fd) {
    if (model.n_shards == ST_MAX_SHARDS) {
        st_source_drop(fd);
        st_fatal("too many shards (>%d): raise ST_MAX_SHARDS\n", ST_MAX_SHARDS);
    }
    const int i = model.n_shards;
    model.paths[i] = path;
    model.fds[i] = fd;
    // A source has no O_DIRECT descriptor: loads read it as it reads.
    model.direct_fds[i].store(-1, std::memory_order_relaxed);
    model.n_shards++;
}

} // namespace st_internal

int st_shard_fd(st_model &model, const char *path) {
    for (int i = 0; i < model.n_shards; i++)
        if (model.paths[i] == path) return model.fds[i];
    return st_shard_register(model, path);
}

namespace {

// One shard being registered ("loading a shard" in the public name
// st_load_shard: its header read and its tensors put in the table; no
// tensor data is read, which is what st_load and its kin do).
struct st_shard_registration {
    st_model &model;
    const char *path;
    int fd;
    const st_open_opts &opts;
};

// Registers each entry as the view checks it: the first problem, in
// document order, ends the process with its message.
void st_register_entry(void *context, const st_header_entry &e) {
    const st_shard_registration &l = *static_cast<const st_shard_registration *>(context);
    if (e.problem) st_header_fail(e.problem, l.path, e.name);
    st_register_tensor(l.model, l.fd, e, l.opts);
}

// Registers one shard through `view`, which a caller registering many shards keeps
// so that their headers reuse its storage. `fresh`: the caller knows the
// path is not registered (st_open_dir's paths are distinct directory
// entries of a model it has just emptied), so the search of the registered
// paths, quadratic over a model's shards, is skipped.
void st_register_shard_into(st_model &model, const char *path, st_header_view &view,
                            const st_open_opts &opts, bool fresh = false) {
    if (opts.failed_shard != nullptr) *opts.failed_shard = path;
    st_shard_registration l{model, path,
                            fresh ? st_shard_register(model, path) : st_shard_fd(model, path), opts};
    st_header_read(view, l.fd, st_register_entry, &l);
    if (view.problem) st_header_fail(view.problem, path, nullptr);
}

// A strict open: the checker over the shards as they are loaded, stopping
// at its first problem, whose line ends the open.
struct st_strict_open {
    st_check_report report;
    st_checker checker{report, st_check_options{0, 0}};
    st_strict_open() { checker.first_only = true; }

    void fail_on_problem() const { st_check_fail_first(report); }
    // Checks the shard at path (file: its name in its directory) and
    // registers its tensors from the same read, so that what is registered
    // is what was checked.
    void load(st_model &model, const char *path, const char *file, st_header_view &view,
              const st_open_opts &opts) {
        if (opts.failed_shard != nullptr) *opts.failed_shard = path;
        const int fd = st_shard_fd(model, path);
        st_check_fd(checker, path, file, fd, view);
        fail_on_problem();
        for (const st_header_entry &e : view.entries) st_register_tensor(model, fd, e, opts);
    }
};

const char *st_file_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// A failed open leaves the model released, so that a build whose fatal
// errors throw can open it again; in the default build nothing returns here.
template <class F> void st_release_on_failure(st_model &model, const char *what, F &&open) {
    try {
        open();
    } catch (const st_check_out_of_memory &e) {
        // A strict open ran out parsing this file's JSON.
        st_close(model);
        st_fatal("%s: out of memory while opening the model\n", e.path.c_str());
    } catch (const std::bad_alloc &) {
        // The large blocks are allocated without exceptions and checked
        // where they are made; this catches the small ones (names, paths).
        st_close(model);
        st_fatal("%s: out of memory while opening the model\n", what);
    } catch (...) {
        st_close(model);
        throw;
    }
}

} // namespace

void st_load_shard(st_model &model, const char *path, const st_open_opts &opts) {
    st_release_on_failure(model, path, [&] {
        st_header_view view;
        if (!opts.strict) {
            st_register_shard_into(model, path, view, opts);
            if (opts.each_shard_strict) {
                st_check_report alone;
                st_check_shard_alone(alone, path, st_shard_fd(model, path), view);
                st_check_fail_first(alone);
            }
            if (opts.failed_shard != nullptr) opts.failed_shard->clear();
            return;
        }
        st_strict_open strict;
        strict.load(model, path, st_file_name(path), view, opts);
        if (opts.failed_shard != nullptr) opts.failed_shard->clear();
        st_check_repeats(strict.checker);
        strict.fail_on_problem();
    });
}

namespace {

// Puts the n collected paths into strcmp order, in place. The slot numbers
// are sorted (n log n comparisons; an exchange sort of the texts made n^2/2
// of them and moved a text at nearly every one, most of the time of opening
// 512 small shards), then the texts are moved into that order cycle by cycle
// through one scratch slot, each text once and only its used bytes. The
// paths are distinct entries of one directory, so the order is the one
// strcmp gives, whatever the sort.
void st_sort_paths(char (*files)[ST_PATH_MAX], int n) {
    int order[ST_MAX_SHARDS];
    for (int i = 0; i < n; i++) order[i] = i;
    std::sort(order, order + n,
              [&](int a, int b) { return std::strcmp(files[a], files[b]) < 0; });
    // Slot j takes the text of slot order[j].
    bool placed[ST_MAX_SHARDS] = {};
    char scratch[ST_PATH_MAX];
    for (int i = 0; i < n; i++) {
        if (placed[i]) continue;
        placed[i] = true;
        if (order[i] == i) continue;
        std::memcpy(scratch, files[i], std::strlen(files[i]) + 1);
        int j = i;
        while (order[j] != i) {
            const int k = order[j];
            std::memcpy(files[j], files[k], std::strlen(files[k]) + 1);
            placed[k] = true;
            j = k;
        }
        std::memcpy(files[j], scratch, std::strlen(scratch) + 1);
    }
}

// by_index: the n collected paths of dir (in order) narrowed, in place and
// in order, to the shards its index file maps tensors to; the new count.
// Refuses a directory without shards, and an index that maps a tensor to a
// shard the directory lacks: a model missing weights would otherwise open
// as if whole (a strict open leaves both to the checker, whose lines say
// them). An index that cannot be used, or maps no tensor to a file name,
// leaves the paths as they are.
int st_by_index(char (*files)[ST_PATH_MAX], int n, const char *dir, bool strict) {
    if (n == 0 && !strict)
        st_fatal("st_reader: %s: no .safetensors files\n", st_nul_visible(dir).c_str());
    st_index_file f;
    std::string problem;
    if (st_index_read(f, dir, problem) != st_index_state::ok ||
        st_index_parse(f, problem) != st_index_state::ok)
        return n;
    std::unordered_set<std::string_view> present;
    for (int i = 0; i < n; i++) present.insert(st_file_name(files[i]));
    // A name mapped twice counts by its first mapping, as the checker has it.
    std::unordered_set<std::string_view> seen, named;
    const j_val *map = f.map;
    for (int i = 0; i < map->n; i++) {
        const j_val *v = map->vals[i];
        const std::string_view name = st_index_text(map->keys[i]);
        if (v->kind != J_STR || !seen.insert(name).second) continue;
        const std::string_view file = st_index_text(v->str);
        if (present.count(file) == 0 && !strict)
            st_fatal("st_reader: %s: shard '%s' is missing, yet tensor '%s' is mapped to it\n",
                     st_nul_visible(f.path).c_str(), st_nul_visible(file).c_str(),
                     st_nul_visible(name).c_str());
        named.insert(file);
    }
    // An index that names no shard at all describes no model: as if absent.
    if (named.empty()) return n;
    int kept = 0;
    for (int i = 0; i < n; i++) {
        if (named.count(st_file_name(files[i])) == 0) continue;
        if (kept != i) std::memcpy(files[kept], files[i], std::strlen(files[i]) + 1);
        kept++;
    }
    return kept;
}

void st_open_dir_impl(st_model &model, const char *dir, const st_open_opts &opts) {
    // Static, not on the heap: collected paths cost no allocation. This makes
    // st_open_dir non-reentrant.
    static char files[ST_MAX_SHARDS][ST_PATH_MAX];
    int n_files = 0;

    st_init(model);
    if (opts.failed_shard != nullptr) opts.failed_shard->clear();
    {
        // The listing is closed at the end of this block, before the shards
        // are opened, so that the descriptors they need are all the open
        // needs beside what the caller holds.
        st_shard_dir d(dir);
        if (d.error() != 0) {
            errno = d.error();
            st_fatal_errno(dir);
        }
        while (const char *name = d.next()) {
            if (n_files == ST_MAX_SHARDS)
                st_fatal("too many shards (>%d): raise ST_MAX_SHARDS\n", ST_MAX_SHARDS);
            // A cut path could name another file: refuse it instead.
            const int len = std::snprintf(files[n_files], ST_PATH_MAX, "%s/%s", dir, name);
            if (len < 0 || len >= ST_PATH_MAX)
                st_fatal("%s/%s: path too long (>%d bytes): raise ST_PATH_MAX\n", dir, name,
                         ST_PATH_MAX - 1);
            n_files++;
        }
        // A failed readdir would leave shards out of the model unsaid.
        if (d.error() != 0) {
            errno = d.error();
            st_fatal_errno(dir);
        }
    }

    st_sort_paths(files, n_files);
    if (opts.by_index) n_files = st_by_index(files, n_files, dir, opts.strict);

    // A strict open reads the index file after every shard is open.
    model.fd_limit_raised =
        st_reserve_fds(dir, static_cast<std::size_t>(n_files), 1, opts.strict);
    // each_shard_strict: the first problem a strict open of one shard alone
    // finds, told once the model is whole, so that the open's own refusals
    // of later shards come first.
    st_check_report alone;
    {
        // One view for every header: one tree at a time, in the same blocks.
        // Released before the index is built, so that the last header's
        // text and the index are never held at once.
        st_header_view view;
        if (opts.strict) {
            st_strict_open strict;
            for (int i = 0; i < n_files; i++)
                strict.load(model, files[i], st_file_name(files[i]), view, opts);
            st_check_dir(strict.checker, dir, static_cast<std::size_t>(n_files));
            strict.fail_on_problem();
        } else {
            for (int i = 0; i < n_files; i++) {
                st_register_shard_into(model, files[i], view, opts, true);
                // The shard just registered is the model's last.
                if (opts.each_shard_strict && alone.problems.empty())
                    st_check_shard_alone(alone, files[i], model.fds[model.n_shards - 1], view);
            }
        }
    }
    if (opts.failed_shard != nullptr) opts.failed_shard->clear();
    st_build_index(model);
    st_check_fail_first(alone);
}

} // namespace

namespace {

// Set while an st_open_dir runs, which owns the static path table then.
std::atomic<bool> st_open_dir_running{false};

struct st_open_dir_claim {
    st_open_dir_claim() {
        // Refused before the model is touched: it may be the one being opened.
        if (st_open_dir_running.exchange(true, std::memory_order_acquire))
            st_fatal("st_open_dir is not reentrant: another st_open_dir is running\n");
    }
    ~st_open_dir_claim() { st_open_dir_running.store(false, std::memory_order_release); }
    st_open_dir_claim(const st_open_dir_claim &) = delete;
    st_open_dir_claim &operator=(const st_open_dir_claim &) = delete;
};

} // namespace

void st_open_dir(st_model &model, const char *dir, const st_open_opts &opts) {
    // Cleared however the call ends, also when a failure unwinds it.
    const st_open_dir_claim claim;
    st_release_on_failure(model, dir, [&] { st_open_dir_impl(model, dir, opts); });
}
