// The model record: tensor table, name index and lookups.
#include "st_reader/st.h"
#include "st/st_fatal.h"
#include "st/st_limits.h"
#include "st/st_fd_limit.h"
#include "st/st_seeded_index.h"
#include "st/st_read_tensor.h"
#include "st/st_source.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>
#include <utility>

using namespace st_internal;

st_model::~st_model() {
    st_close(*this);
}

void st_close(st_model &model) {
    for (int i = 0; i < model.n_shards; i++) {
        if (st_is_source_fd(model.fds[i]))
            st_source_drop(model.fds[i]);
        else
            close(model.fds[i]);
        // The O_DIRECT descriptor, where a direct load opened one.
        if (const int direct = model.direct_fds[i].load(); direct >= 0) close(direct);
        model.fds[i] = 0;
        model.direct_fds[i] = 0;
        model.paths[i] = std::string();
    }
    model.n_shards = 0;
    // The room made for those descriptors, given back now that they are
    // closed, so that open and close cycles never ratchet the limit up.
    st_internal::st_give_back_fds(model.fd_limit_raised.exchange(0));
    model.tensors.reset();
    model.n_tensors = 0;
    model.cap_tensors = 0;
    model.index.reset();
    model.index_cap = 0;
    model.seeded_index.reset();
    model.seed = 0;
    model.names.clear();
}

void st_init(st_model &model) {
    st_close(model);
    // Zero-filled: every entry is the empty name at offset 0 until written.
    model.tensors.reset(static_cast<st_tensor *>(std::calloc(ST_INIT_TENSORS, sizeof(st_tensor))));
    if (!model.tensors)
        st_fatal("out of memory for a tensor table of %d entries\n", ST_INIT_TENSORS);
    model.cap_tensors = ST_INIT_TENSORS;
}

st_name st_internal::st_name_pool::add(std::string_view s) {
    return add(s, {});
}

st_name st_internal::st_name_pool::add(std::string_view s, std::span<const std::int64_t> dims) {
    // Names are short and many: they go one after another into blocks that
    // double up to 4 MiB (one for a name longer than that), instead of one
    // heap block each.
    constexpr std::size_t first = 64 * 1024, most = 4 * 1024 * 1024;
    // The dimensions go first, on an 8-byte boundary, so that they end where
    // the name begins. Both sizes are those of objects in memory, so their
    // sum with at most 7 bytes of padding stays far below SIZE_MAX.
    constexpr std::size_t align = alignof(std::int64_t);
    const std::size_t dim_bytes = dims.size() * sizeof(std::int64_t);
    const auto pad_at = [&](const char *at) {
        return dims.empty() ? 0 : (align - reinterpret_cast<std::uintptr_t>(at) % align) % align;
    };
    if (pad_at(cur_) + dim_bytes + s.size() + 1 > left_) {
        // new[] aligns a block for every fundamental type: it needs no padding.
        const std::size_t need = dim_bytes + s.size() + 1;
        std::size_t size = next_size_ < first ? first : next_size_;
        next_size_ = size < most ? size * 2 : most;
        if (need > size) size = need;
        std::unique_ptr<char[]> b(new (std::nothrow) char[size]);
        if (!b) st_fatal("out of memory for tensor names (%zu more bytes)\n", size);
        cur_ = b.get();
        blocks_.push_back(std::move(b));
        left_ = size;
    }
    const std::size_t pad = pad_at(cur_);
    cur_ += pad;
    for (std::size_t i = 0; i < dims.size(); i++)
        new (cur_ + i * sizeof(std::int64_t)) std::int64_t(dims[i]);
    char *p = cur_ + dim_bytes;
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    const std::size_t used = pad + dim_bytes + s.size() + 1;
    cur_ += used - pad;
    left_ -= used;
    return {p, s.size()};
}

void st_internal::st_name_pool::clear() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    cur_ = nullptr;
    left_ = next_size_ = 0;
}

void st_append(st_model &model, const st_tensor &t) {
    st_append(model, t, {});
}

void st_append(st_model &model, const st_tensor &t, std::span<const std::int64_t> dims) {
    // n_dims is an int like table positions; a header's shape is far shorter.
    if (dims.size() > static_cast<std::size_t>(INT_MAX))
        st_fatal("too many dimensions (%zu) for one tensor\n", dims.size());
    if (model.n_tensors == model.cap_tensors) {
        // cap_tensors <= INT_MAX / 2 keeps the doubled capacity an int, and
        // its size in bytes (at most INT_MAX * sizeof(st_tensor)) within size_t.
        if (model.cap_tensors > INT_MAX / 2)
            st_fatal("too many tensors (>%d): the tensor table cannot grow\n", model.cap_tensors);
        const int cap = model.cap_tensors == 0 ? ST_INIT_TENSORS : model.cap_tensors * 2;
        // Entries are trivially copyable: a large table grows by remapping
        // its pages rather than by copying them.
        void *grown =
            std::realloc(model.tensors.get(), static_cast<std::size_t>(cap) * sizeof(st_tensor));
        if (grown == nullptr)
            st_fatal("out of memory growing the tensor table to %d entries\n", cap);
        (void)model.tensors.release();
        model.tensors.reset(static_cast<st_tensor *>(grown));
        model.cap_tensors = cap;
    }
    st_tensor &slot = model.tensors[model.n_tensors];
    slot = t;
    slot.name = model.names.add(t.name, dims);
    slot.n_dims = static_cast<int>(dims.size());
    model.n_tensors++;
}

std::span<const std::int64_t> st_shape(const st_tensor &t) {
    if (t.n_dims <= 0) return {};
    // The name pool put them right before the name (st_name_pool::add).
    const auto *end = std::launder(reinterpret_cast<const std::int64_t *>(t.name.ptr));
    return {end - t.n_dims, static_cast<std::size_t>(t.n_dims)};
}

std::span<const std::int64_t> st_shape(const st_model &model, const char *name) {
    const st_tensor *t = st_find(model, name);
    if (t == nullptr) st_fatal("missing tensor: %s\n", name);
    return st_shape(*t);
}

namespace {

// st_hash, and the length of the text, in one pass.
std::uint64_t st_hash_len(const char *text, std::size_t &len) {
    std::uint64_t h = 0x14650fb0739d0383ULL;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    for (; *p; p++) {
        h ^= *p;
        h *= 0x100000001b3ULL;
    }
    len = static_cast<std::size_t>(p - reinterpret_cast<const unsigned char *>(text));
    return h;
}

// st_hash of every table entry's name into out. One FNV-1a chain is a
// multiply after every byte, each waiting for the one before; four names
// hashed side by side keep four chains in flight. Their lengths are known,
// so the common steps run without looking for the NUL, and each name's
// remaining bytes are hashed on their own.
void st_hash_names(const st_tensor *t, int n, std::uint64_t *out) {
    constexpr std::uint64_t seed = 0x14650fb0739d0383ULL, prime = 0x100000001b3ULL;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const unsigned char *p[4];
        std::size_t len[4];
        std::uint64_t h[4];
        std::size_t common = SIZE_MAX;
        for (int k = 0; k < 4; k++) {
            p[k] = reinterpret_cast<const unsigned char *>(t[i + k].name.c_str());
            len[k] = t[i + k].name.size();
            h[k] = seed;
            if (len[k] < common) common = len[k];
        }
        for (std::size_t j = 0; j < common; j++) {
            h[0] = (h[0] ^ p[0][j]) * prime;
            h[1] = (h[1] ^ p[1][j]) * prime;
            h[2] = (h[2] ^ p[2][j]) * prime;
            h[3] = (h[3] ^ p[3][j]) * prime;
        }
        for (int k = 0; k < 4; k++) {
            for (std::size_t j = common; j < len[k]; j++) h[k] = (h[k] ^ p[k][j]) * prime;
            out[i + k] = h[k];
        }
    }
    for (; i < n; i++) out[i] = st_hash(t[i].name.c_str());
}

std::uint32_t st_tag(std::uint64_t h) {
    return static_cast<std::uint32_t>(h >> 32);
}

} // namespace

std::uint64_t st_hash(const char *text) {
    std::size_t len;
    return st_hash_len(text, len);
}

namespace {

// Free-slot search for the index build. free_[s] leads from slot s toward
// the first empty slot at or after s (cyclically); an empty slot leads to
// itself. Filling slot s points it at s + 1, and every search shortens the
// path it walked (path halving), so that a run of filled slots is passed
// over in amortised constant time instead of slot by slot. Each search
// still ends at the first empty slot from its start, which is where plain
// linear probing puts the entry.
class st_free_slots {
  public:
    explicit st_free_slots(int cap) : next_(new (std::nothrow) std::int32_t[cap]), mask_(cap - 1) {
        if (!next_) st_fatal("out of memory for a name index of %d slots\n", cap);
        for (int s = 0; s < cap; s++) next_[s] = s;
    }
    const std::int32_t *at(std::uint64_t s) const { return &next_[s]; }
    // The first empty slot at or after s. One exists: at most half are filled.
    std::int32_t find(std::int32_t s) {
        while (next_[s] != s) {
            const std::int32_t up = next_[s];
            next_[s] = next_[up];
            s = up;
        }
        return s;
    }
    void fill(std::int32_t s) { next_[s] = (s + 1) & mask_; }

  private:
    std::unique_ptr<std::int32_t[]> next_;
    std::int32_t mask_;
};

} // namespace

void st_build_index(st_model &model) {
    // Smallest power of two >= 2 * n_tensors (1 when empty), which keeps at
    // least half the slots empty so that every probe ends. n_tensors <= INT_MAX
    // / 4 keeps cap * 2 within int while the loop runs.
    if (model.n_tensors > INT_MAX / 4)
        st_fatal("too many tensors (%d) for the name index\n", model.n_tensors);
    int cap = 1;
    while (cap < 2 * model.n_tensors) cap *= 2;
    std::unique_ptr<st_internal::st_slot[]> index(new (std::nothrow) st_internal::st_slot[cap]);
    if (!index) st_fatal("out of memory for a name index of %d slots\n", cap);
    st_free_slots free_slots(cap);
    const std::uint64_t mask = static_cast<std::uint64_t>(cap) - 1;
    const int n = model.n_tensors;
    // The names' hashes a chunk at a time, four names side by side
    // (st_hash_names), then the chunk's slots: they are hit in hash order,
    // all over a large index, so each is fetched into the cache `ahead`
    // entries before it is filled. A chunk's hashes reach `ahead` past it.
    constexpr int ahead = 16, chunk = 4096;
    std::uint64_t hashes[chunk + ahead];
    for (int base = 0; base < n; base += chunk) {
        const int end = n - base < chunk ? n : base + chunk;
        st_hash_names(model.tensors.get() + base, (n - end < ahead ? n : end + ahead) - base,
                      hashes);
        for (int i = base; i < end; i++) {
            const std::uint64_t h = hashes[i - base];
            if (i + ahead < n) {
                const std::uint64_t next = hashes[i + ahead - base];
                __builtin_prefetch(free_slots.at(next & mask), 1);
                __builtin_prefetch(&index[next & mask], 1);
            }
            const std::int32_t s = free_slots.find(static_cast<std::int32_t>(h & mask));
            index[s] = {i, st_tag(h)};
            free_slots.fill(s);
        }
    }
    model.index = std::move(index);
    model.index_cap = cap;
    model.seeded_index.reset();
    if (st_index_longest_run(model) > ST_INDEX_MAX_RUN) st_build_seeded_index(model);
}

const st_tensor *st_find(const st_model &model, const char *name) {
    if (model.seeded_index) return st_find_seeded(model, name);
    if (model.index) {
        std::size_t len;
        const std::uint64_t h = st_hash_len(name, len);
        const std::uint32_t tag = st_tag(h);
        const std::uint64_t mask = static_cast<std::uint64_t>(model.index_cap) - 1;
        for (std::uint64_t s = h & mask;; s = (s + 1) & mask) {
            const st_internal::st_slot slot = model.index[s];
            if (slot.pos < 0) return nullptr;
            if (slot.tag != tag) continue;
            const st_name &n = model.tensors[slot.pos].name;
            if (n.size() == len && std::memcmp(n.data(), name, len) == 0)
                return &model.tensors[slot.pos];
        }
    }
    for (int i = 0; i < model.n_tensors; i++)
        if (std::strcmp(model.tensors[i].name.c_str(), name) == 0) return &model.tensors[i];
    return nullptr;
}

void st_read_raw(const st_model &model, const char *name, void *dst) {
    const st_tensor *t = st_find(model, name);
    if (t == nullptr) st_fatal("missing tensor: %s\n", name);
    st_pread_full(t->fd, dst, t->nbytes, t->offset, "pread raw");
}

void st_read_range(const st_model &model, const char *name, std::int64_t byte_offset,
                   std::int64_t nbytes, void *dst) {
    const st_tensor *t = st_find(model, name);
    if (t == nullptr) st_fatal("missing tensor: %s\n", name);
    st_internal::st_read_tensor_range(*t, byte_offset, nbytes, dst);
}

void st_internal::st_read_tensor_range(const st_tensor &t, std::int64_t byte_offset,
                                       std::int64_t nbytes, void *dst) {
    // With 0 <= byte_offset <= t.nbytes, the subtraction cannot overflow, and
    // nbytes <= t.nbytes - byte_offset keeps the range inside the tensor
    // without ever forming byte_offset + nbytes.
    if (byte_offset < 0 || nbytes < 0 || byte_offset > t.nbytes ||
        nbytes > t.nbytes - byte_offset)
        st_fatal("read range: tensor '%s': %lld bytes at offset %lld lie outside its %lld bytes\n",
                 t.name.c_str(), static_cast<long long>(nbytes), static_cast<long long>(byte_offset),
                 static_cast<long long>(t.nbytes));
    st_pread_full(t.fd, dst, nbytes, t.offset + byte_offset, "pread raw");
}
