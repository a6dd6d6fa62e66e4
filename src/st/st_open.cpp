// Opening a model directory: shard discovery, header validation and
// registration of every tensor.
#include "st_reader/st.h"
#include "st/st_fatal.h"
#include "json/json.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::int64_t ST_BAD_INT = INT64_MIN;

// A header number as an integer: truncated toward zero; NaN and anything
// outside int64 become INT64_MIN, which every bounds check rejects. The range
// test comes first so that the conversion is always defined.
std::int64_t st_num_to_i64(const j_val *v) {
    const double d = v->num; // 0 for a node that is not a number
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return ST_BAD_INT;
    return static_cast<std::int64_t>(d);
}

// The first members named "dtype", "data_offsets" and "shape" of a tensor
// entry, each null when absent, found in one pass over its keys.
struct st_entry_members {
    const j_val *dtype = nullptr, *offsets = nullptr, *shape = nullptr;
};

st_entry_members st_entry_find(const j_val *obj) {
    st_entry_members m;
    for (int i = 0; i < obj->n; i++) {
        const char *k = obj->keys[i];
        const j_val **slot = nullptr;
        if (k[0] == 'd')
            slot = std::strcmp(k, "dtype") == 0          ? &m.dtype
                   : std::strcmp(k, "data_offsets") == 0 ? &m.offsets
                                                         : nullptr;
        else if (k[0] == 's' && std::strcmp(k, "shape") == 0)
            slot = &m.shape;
        if (slot != nullptr && *slot == nullptr) *slot = obj->vals[i];
    }
    return m;
}

bool st_parse_dtype(const char *s, st_dtype &out) {
    static const struct {
        const char *text;
        st_dtype code;
    } table[] = {
        {"BF16", ST_BF16}, {"F16", ST_F16}, {"F32", ST_F32}, {"U8", ST_BYTE}, {"I8", ST_BYTE}};
    for (const auto &row : table) {
        if (std::strcmp(s, row.text) == 0) {
            out = row.code;
            return true;
        }
    }
    return false;
}

// Validates one tensor entry of a shard (file size `size`, data region
// starting at `data_start`) and appends it to the table.
void st_register_tensor(st_model &model, const char *path, int fd, std::int64_t size,
                        std::int64_t data_start, const char *name, const j_val *v) {
    st_entry_members m;
    if (v != nullptr && v->kind == J_OBJ && v->n > 0) m = st_entry_find(v);
    const j_val *dtype = m.dtype, *offsets = m.offsets, *shape = m.shape;
    if (dtype == nullptr || dtype->kind != J_STR || offsets == nullptr || offsets->kind != J_ARR ||
        offsets->n < 2 || shape == nullptr || shape->kind != J_ARR)
        st_fatal("%s: tensor '%s' has malformed dtype/data_offsets/shape\n", path, name);

    // size - data_start >= 0 was proved by the header-length check, so the
    // comparison end > size - data_start cannot overflow, and with begin >= 0
    // and end <= size - data_start, data_start + begin and end - begin are
    // both within [0, size].
    const std::int64_t begin = st_num_to_i64(offsets->vals[0]);
    const std::int64_t end = st_num_to_i64(offsets->vals[1]);
    if (begin < 0 || end < begin || end > size - data_start)
        st_fatal("%s: tensor '%s' data_offsets [%lld,%lld] out of file bounds (%lld)\n", path, name,
                 static_cast<long long>(begin), static_cast<long long>(end),
                 static_cast<long long>(size));

    // numel * d <= INT64_MAX  <=>  numel <= INT64_MAX / d for d > 0, so the
    // product is formed only when it fits.
    std::int64_t numel = 1;
    for (int i = 0; i < shape->n; i++) {
        const std::int64_t d = st_num_to_i64(shape->vals[i]);
        if (d < 0 || (d != 0 && INT64_MAX / d < numel))
            st_fatal("%s: tensor '%s' shape overflows int64 \u2014 refusing (hostile or corrupt "
                     "file)\n",
                     path, name);
        numel *= d;
    }

    st_tensor t;
    if (!st_parse_dtype(dtype->str, t.dtype)) st_fatal("unsupported dtype: %s\n", dtype->str);
    t.name = name;
    t.fd = fd;
    t.offset = data_start + begin;
    t.nbytes = end - begin;
    t.numel = numel;
    st_append(model, std::move(t));
}

struct st_free_deleter {
    void operator()(char *p) const { std::free(p); }
};

struct st_dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};

} // namespace

int st_shard_fd(st_model &model, const char *path) {
    for (int i = 0; i < model.n_shards; i++)
        if (model.paths[i] == path) return model.fds[i];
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
    // Kept for readers that want to bypass the page cache; a file system
    // that refuses O_DIRECT leaves -1 here and loading goes on.
    model.direct_fds[i] = open(path, O_RDONLY | O_DIRECT | O_NONBLOCK | O_CLOEXEC);
    model.n_shards++;
    return fd;
}

namespace {

// Loads one shard, parsing its header into `arena` (reset first), which a
// caller loading many shards keeps so that their trees reuse its blocks.
void st_load_shard_into(st_model &model, const char *path, j_arena &arena) {
    const int fd = st_shard_fd(model, path);
    struct stat sb;
    if (fstat(fd, &sb) != 0) st_fatal_errno("fstat shard");
    const std::int64_t size = sb.st_size;

    // Read before any size test: a file shorter than 8 bytes ends here with
    // the honest short-read message.
    unsigned char raw[8];
    st_pread_full(fd, raw, 8, 0, "pread hlen");
    std::uint64_t hlen = 0;
    for (int i = 7; i >= 0; i--) hlen = hlen << 8 | raw[i];

    // hlen <= size - 8 makes data_start = 8 + hlen <= size; hlen <=
    // ST_MAX_HEADER bounds the allocation below. Unsigned, so a length near
    // 2^64 cannot pass as negative.
    std::uint64_t room = size < 8 ? 0 : static_cast<std::uint64_t>(size - 8);
    if (room > ST_MAX_HEADER) room = ST_MAX_HEADER;
    if (size < 8 || hlen > room)
        st_fatal("%s: bad safetensors header length %llu (file %lld bytes)\n", path,
                 static_cast<unsigned long long>(hlen), static_cast<long long>(size));

    std::unique_ptr<char, st_free_deleter> text(static_cast<char *>(std::malloc(hlen + 1)));
    if (!text) st_fatal_errno("malloc safetensors header");
    st_pread_full(fd, text.get(), static_cast<std::int64_t>(hlen), 8, "pread hdr");
    text.get()[hlen] = '\0';
    const std::int64_t data_start = static_cast<std::int64_t>(hlen) + 8;

    // Parsing stops at the first NUL; text after the root value is ignored.
    // The tree may take memory in proportion to the header's length only: a
    // header of one-byte items could otherwise cost many times what the
    // machine has. hlen <= ST_MAX_HEADER keeps the budget within 64 bits
    // (asserted with the constants) and within size_t on a 64-bit system.
    static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t), "a 64-bit size_t holds any budget");
    const std::uint64_t budget = hlen * ST_HEADER_BUDGET_PER_BYTE + ST_HEADER_BUDGET_BASE;
    arena.set_budget(static_cast<std::size_t>(budget));
    arena.reset();
    j_ctx ctx;
    ctx.p = text.get();
    ctx.arena = &arena;
    const j_val *root = nullptr;
    try {
        root = j_parse_val(ctx);
    } catch (const j_over_budget &e) {
        st_fatal("%s: safetensors header needs more than %llu bytes of memory to parse \u2014 "
                 "refusing (hostile or corrupt file)\n",
                 path, static_cast<unsigned long long>(e.budget));
    }
    if (root->kind != J_OBJ) st_fatal("%s: safetensors header is not a JSON object\n", path);

    for (int i = 0; i < root->n; i++) {
        const char *key = root->keys[i];
        if (key[0] == '_' && std::strcmp(key, "__metadata__") == 0) continue;
        st_register_tensor(model, path, fd, size, data_start, key, root->vals[i]);
    }
    arena.reset(); // the tree is not used again
}

// A failed open leaves the model released, so that a build whose fatal
// errors throw can open it again; in the default build nothing returns here.
template <class F> void st_release_on_failure(st_model &model, const char *what, F &&open) {
    try {
        open();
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

void st_load_shard(st_model &model, const char *path) {
    st_release_on_failure(model, path, [&] {
        j_arena arena;
        st_load_shard_into(model, path, arena);
    });
}

namespace {

// Descriptors open in this process: the entries of /proc/self/fd but the
// one listing it, or, where that cannot be listed, the descriptors below
// `soft` that answer fcntl.
unsigned long long st_open_fd_count(rlim_t soft) {
    if (DIR *d = opendir("/proc/self/fd")) {
        unsigned long long n = 0;
        while (const dirent *ent = readdir(d))
            if (ent->d_name[0] != '.') n++;
        closedir(d);
        return n - 1; // n >= 1: the listing's own descriptor is among them
    }
    unsigned long long n = 0;
    for (rlim_t fd = 0; fd < soft && fd < (rlim_t{1} << 20); fd++)
        if (fcntl(static_cast<int>(fd), F_GETFD) != -1) n++;
    return n;
}

// Makes room for the two descriptors of each of n_shards shards before any
// is opened: the soft RLIMIT_NOFILE is raised as far as needed, within the
// hard limit; past that, the open ends here, saying what to raise.
void st_reserve_fds(const char *dir, int n_shards) {
    if (n_shards == 0) return;
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) st_fatal_errno("getrlimit RLIMIT_NOFILE");
    if (r.rlim_cur == RLIM_INFINITY) return;
    const unsigned long long open_now = st_open_fd_count(r.rlim_cur);
    // n_shards <= ST_MAX_SHARDS and open_now counts int-numbered descriptors,
    // so the sum cannot wrap.
    const unsigned long long need = open_now + 2ULL * static_cast<unsigned long long>(n_shards);
    if (r.rlim_cur >= need) return;
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < need)
        st_fatal("%s: %d shards need %llu file descriptors (2 per shard + %llu already open), "
                 "more than the hard limit RLIMIT_NOFILE of %llu \u2014 raise it (e.g. ulimit -n "
                 "%llu)\n",
                 dir, n_shards, need, open_now, static_cast<unsigned long long>(r.rlim_max), need);
    r.rlim_cur = static_cast<rlim_t>(need);
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) st_fatal_errno("setrlimit RLIMIT_NOFILE");
}

void st_open_dir_impl(st_model &model, const char *dir) {
    // Static, not on the heap: collected paths cost no allocation. This makes
    // st_open_dir non-reentrant.
    static char files[ST_MAX_SHARDS][ST_PATH_MAX];
    int n_files = 0;

    st_init(model);
    const std::unique_ptr<DIR, st_dir_closer> d(opendir(dir));
    if (d == nullptr) st_fatal_errno(dir);
    while (const dirent *ent = readdir(d.get())) {
        const char *dot = std::strrchr(ent->d_name, '.');
        if (dot == nullptr || std::strcmp(dot, ".safetensors") != 0) continue;
        if (n_files == ST_MAX_SHARDS)
            st_fatal("too many shards (>%d): raise ST_MAX_SHARDS\n", ST_MAX_SHARDS);
        // A cut path could name another file: refuse it instead.
        const int len = std::snprintf(files[n_files], ST_PATH_MAX, "%s/%s", dir, ent->d_name);
        if (len < 0 || len >= ST_PATH_MAX)
            st_fatal("%s/%s: path too long (>%d bytes): raise ST_PATH_MAX\n", dir, ent->d_name,
                     ST_PATH_MAX - 1);
        n_files++;
    }

    // Exchange sort into strcmp order through one scratch slot; at most
    // ST_MAX_SHARDS paths, and only the used bytes of a slot are moved.
    char scratch[ST_PATH_MAX];
    for (int i = 0; i + 1 < n_files; i++) {
        for (int j = i + 1; j < n_files; j++) {
            if (std::strcmp(files[i], files[j]) <= 0) continue;
            std::memcpy(scratch, files[i], std::strlen(files[i]) + 1);
            std::memcpy(files[i], files[j], std::strlen(files[j]) + 1);
            std::memcpy(files[j], scratch, std::strlen(scratch) + 1);
        }
    }

    st_reserve_fds(dir, n_files);
    // One arena for every header: one tree at a time, in the same blocks.
    j_arena arena;
    for (int i = 0; i < n_files; i++) st_load_shard_into(model, files[i], arena);
    st_build_index(model);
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

void st_open_dir(st_model &model, const char *dir) {
    // Cleared however the call ends, also when a failure unwinds it.
    const st_open_dir_claim claim;
    st_release_on_failure(model, dir, [&] { st_open_dir_impl(model, dir); });
}
