// The model record: tensor table, name index and lookups.
#include "st/st.h"
#include "st/st_fatal.h"

#include <climits>
#include <cstring>
#include <new>
#include <unistd.h>
#include <utility>

st_model::~st_model() {
    st_close(*this);
}

void st_close(st_model &model) {
    for (int i = 0; i < model.n_shards; i++) {
        close(model.fds[i]);
        if (model.direct_fds[i] >= 0) close(model.direct_fds[i]);
        model.fds[i] = 0;
        model.direct_fds[i] = 0;
        model.paths[i] = std::string();
    }
    model.n_shards = 0;
    model.tensors.reset();
    model.n_tensors = 0;
    model.cap_tensors = 0;
    model.index.reset();
    model.index_cap = 0;
}

void st_init(st_model &model) {
    st_close(model);
    model.tensors.reset(new (std::nothrow) st_tensor[ST_INIT_TENSORS]());
    if (!model.tensors)
        st_fatal("out of memory for a tensor table of %d entries\n", ST_INIT_TENSORS);
    model.cap_tensors = ST_INIT_TENSORS;
}

void st_append(st_model &model, st_tensor &&t) {
    if (model.n_tensors == model.cap_tensors) {
        // cap_tensors <= INT_MAX / 2 keeps the doubled capacity an int.
        if (model.cap_tensors > INT_MAX / 2)
            st_fatal("too many tensors (>%d): the tensor table cannot grow\n", model.cap_tensors);
        int cap = model.cap_tensors == 0 ? ST_INIT_TENSORS : model.cap_tensors * 2;
        std::unique_ptr<st_tensor[]> grown(new (std::nothrow) st_tensor[cap]());
        if (!grown) st_fatal("out of memory growing the tensor table to %d entries\n", cap);
        for (int i = 0; i < model.n_tensors; i++) grown[i] = std::move(model.tensors[i]);
        model.tensors = std::move(grown);
        model.cap_tensors = cap;
    }
    model.tensors[model.n_tensors++] = std::move(t);
}

std::uint64_t st_hash(const char *text) {
    std::uint64_t h = 0x14650fb0739d0383ULL;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        h ^= *p;
        h *= 0x100000001b3ULL;
    }
    return h;
}

void st_build_index(st_model &model) {
    // Smallest power of two >= 2 * n_tensors (1 when empty), which keeps at
    // least half the slots empty so that every probe ends. n_tensors <= INT_MAX
    // / 4 keeps cap * 2 within int while the loop runs.
    if (model.n_tensors > INT_MAX / 4)
        st_fatal("too many tensors (%d) for the name index\n", model.n_tensors);
    int cap = 1;
    while (cap < 2 * model.n_tensors) cap *= 2;
    std::unique_ptr<std::int32_t[]> index(new (std::nothrow) std::int32_t[cap]);
    if (!index) st_fatal("out of memory for a name index of %d slots\n", cap);
    std::fill_n(index.get(), cap, -1);
    const std::uint64_t mask = static_cast<std::uint64_t>(cap) - 1;
    for (int i = 0; i < model.n_tensors; i++) {
        std::uint64_t s = st_hash(model.tensors[i].name.c_str()) & mask;
        while (index[s] >= 0) s = (s + 1) & mask;
        index[s] = i;
    }
    model.index = std::move(index);
    model.index_cap = cap;
}

const st_tensor *st_find(const st_model &model, const char *name) {
    if (model.index) {
        const std::uint64_t mask = static_cast<std::uint64_t>(model.index_cap) - 1;
        for (std::uint64_t s = st_hash(name) & mask;; s = (s + 1) & mask) {
            std::int32_t i = model.index[s];
            if (i < 0) return nullptr;
            if (std::strcmp(model.tensors[i].name.c_str(), name) == 0) return &model.tensors[i];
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
