// The header view: reading, parsing and bounds-checking one shard's header.
#include "st_reader/st_header.h"
#include "st/st_dtype.h"
#include "st/st_fatal.h"
#include "st/st_header_entry.h"
#include "st/st_header_fast.h"
#include "st/st_source.h"
#include "json/json.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

using namespace st_internal;

struct st_header_store {
    // hlen bytes and a NUL, in a block of cap bytes kept from one read to the
    // next: a model's shards are read through one view, and a block used
    // before has its pages in memory already, where a fresh one of a
    // header above malloc's mapping threshold is mapped anew and every page
    // faulted in again.
    std::unique_ptr<char, st_free_deleter> text;
    std::size_t cap = 0;
    std::size_t len = 0;
    j_arena arena; // the tree of the current header; its blocks are reused
    st_fast_scratch fast; // the entry the fast path hands over
};

st_header_view::st_header_view() : store(new st_header_store) {}
st_header_view::~st_header_view() = default;

std::string_view st_header_view::text() const {
    return {store->text ? store->text.get() : "", store->len};
}

std::string st_header_problem_text(const st_header_problem &p) {
    char buf[160];
    switch (p.fault) {
    case ST_HDR_OK: return "no problem";
    case ST_HDR_BAD_LENGTH:
        std::snprintf(buf, sizeof buf, "bad safetensors header length %llu (file %lld bytes)",
                      static_cast<unsigned long long>(p.hlen), static_cast<long long>(p.file_size));
        return buf;
    case ST_HDR_NOT_OBJECT: return "safetensors header is not a JSON object";
    case ST_HDR_OVER_BUDGET:
        std::snprintf(buf, sizeof buf,
                      "safetensors header needs more than %llu bytes of memory to parse \u2014 "
                      "refusing (hostile or corrupt file)",
                      static_cast<unsigned long long>(p.budget));
        return buf;
    case ST_HDR_MALFORMED: return "has malformed dtype/data_offsets/shape";
    case ST_HDR_OUT_OF_BOUNDS:
        std::snprintf(buf, sizeof buf, "data_offsets [%lld,%lld] out of file bounds (%lld)",
                      static_cast<long long>(p.begin), static_cast<long long>(p.end),
                      static_cast<long long>(p.file_size));
        return buf;
    case ST_HDR_SHAPE_OVERFLOW:
        return "shape overflows int64 \u2014 refusing (hostile or corrupt file)";
    }
    return "unknown problem";
}

void st_header_fail(const st_header_problem &p, const char *path, const char *name) {
    const std::string text = st_header_problem_text(p);
    if (name == nullptr) st_fatal("%s: %s\n", path, text.c_str());
    st_fatal("%s: tensor '%s' %s\n", path, name, text.c_str());
}

namespace {

constexpr std::int64_t ST_BAD_INT = INT64_MIN;

// A header number as an integer. Written as digits only, it is the integer
// they spell, exactly (a double would round it past 2^53); any other number
// is truncated toward zero. NaN and anything outside int64 become INT64_MIN,
// which every bounds check rejects. The range test comes first so that the
// conversion is always defined.
std::int64_t st_num_to_i64(const j_val *v) {
    if (v->kind == J_NUM && v->b == 1) return v->exact >= 0 ? v->exact : ST_BAD_INT;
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
        // As the reader takes texts: up to their first NUL.
        const j_val **slot = nullptr;
        switch (st_member_of(obj->keys[i])) {
        case ST_MEMBER_DTYPE: slot = &m.dtype; break;
        case ST_MEMBER_SHAPE: slot = &m.shape; break;
        case ST_MEMBER_OFFSETS: slot = &m.offsets; break;
        default: break;
        }
        if (slot != nullptr && *slot == nullptr) *slot = obj->vals[i];
    }
    return m;
}

// Adds the entry (key name, value v) to the view with the outcome of its
// checks, in st_open_dir's order for a shard whose data region is
// [data_start, size): the first failed check is the entry's problem.
void st_add_checked_entry(st_header_view &view, const char *name, const j_val *v) {
    st_header_entry &e = view.entries.emplace_back();
    e.name = name;
    e.name_len = j_str_len(name);
    e.value = v;
    st_entry_members m;
    if (v != nullptr && v->kind == J_OBJ && v->n > 0) m = st_entry_find(v);
    const j_val *dtype = m.dtype, *offsets = m.offsets, *shape = m.shape;
    if (dtype == nullptr || dtype->kind != J_STR || offsets == nullptr || offsets->kind != J_ARR ||
        offsets->n < 2 || shape == nullptr || shape->kind != J_ARR) {
        e.problem.fault = ST_HDR_MALFORMED;
        return;
    }
    e.dtype = dtype->str;
    e.dtype_len = j_str_len(dtype->str);
    // As the reader takes texts: up to their first NUL (the checker reports
    // a NUL inside a key or a dtype, which other readers keep).
    st_dtype_take(e, st_dtype_index(e.dtype, std::strlen(e.dtype)));

    const std::int64_t size = view.file_size;
    e.begin = st_num_to_i64(offsets->vals[0]);
    e.end = st_num_to_i64(offsets->vals[1]);
    if (!st_entry_in_bounds(e.begin, e.end, size - view.data_start)) {
        e.problem.fault = ST_HDR_OUT_OF_BOUNDS;
        e.problem.begin = e.begin;
        e.problem.end = e.end;
        e.problem.file_size = size;
        return;
    }
    e.offset = view.data_start + e.begin;
    e.nbytes = e.end - e.begin;

    std::int64_t numel = 0;
    if (!st_entry_numel(shape->n, [shape](int i) { return st_num_to_i64(shape->vals[i]); },
                        numel)) {
        e.problem.fault = ST_HDR_SHAPE_OVERFLOW;
        return;
    }
    e.n_dims = shape->n;
    e.shape = shape;
    e.numel = numel;
}

const char *st_kind_text(j_kind k) {
    switch (k) {
    case J_NULL: return "null";
    case J_BOOL: return "boolean";
    case J_NUM: return "number";
    case J_STR: return "string";
    case J_ARR: return "array";
    case J_OBJ: return "object";
    }
    return "null";
}

void st_take_metadata(st_header_view &view, const j_val *v) {
    view.n_metadata++;
    if (v->kind != J_OBJ) {
        if (view.metadata_kind == nullptr) view.metadata_kind = st_kind_text(v->kind);
        return;
    }
    for (int i = 0; i < v->n; i++) {
        st_header_meta &m = view.metadata.emplace_back();
        m.key = v->keys[i];
        m.key_len = j_str_len(m.key);
        m.kind = st_kind_text(v->vals[i]->kind);
        if (v->vals[i]->kind == J_STR) {
            m.value = v->vals[i]->str;
            m.value_len = j_str_len(m.value);
        }
    }
}

// One member of the root object: metadata (kept only when `keep`, since a
// member's tree may not outlive the call), or an entry, checked and then
// visited or kept.
struct st_member_sink {
    st_header_view &view;
    st_header_visitor visit;
    void *context;
};

void st_take_member(st_member_sink &sink, const char *key, const j_val *v) {
    st_header_view &view = sink.view;
    if (st_member_of(key) == ST_MEMBER_METADATA) {
        if (sink.visit == nullptr) {
            if (const std::size_t len = j_str_len(key); len != 12)
                view.metadata_nul_keys.emplace_back(key, len);
            st_take_metadata(view, v);
        } else {
            view.n_metadata++;
            if (v->kind != J_OBJ && view.metadata_kind == nullptr)
                view.metadata_kind = st_kind_text(v->kind);
        }
        return;
    }
    if (sink.visit != nullptr) view.entries.clear();
    st_add_checked_entry(view, key, v);
    if (sink.visit != nullptr) sink.visit(sink.context, view.entries.back());
}

// The member loop's offer to the fast path: an entry it takes is visited
// as st_take_member would visit the lenient parser's.
bool st_take_fast(void *s, j_ctx &ctx) {
    st_member_sink &sink = *static_cast<st_member_sink *>(s);
    st_header_view &view = sink.view;
    st_header_entry e;
    if (!st_fast_entry(ctx, view.file_size, view.data_start, view.store->fast, e)) return false;
    view.entries.clear();
    view.entries.push_back(e);
    sink.visit(sink.context, view.entries.back());
    return true;
}

// Parses the header text of hlen bytes (and a NUL) into the arena, which is
// reset first, and takes every member of its root object in document order:
// the one step where a header's size turns into memory. With a visitor the
// root is parsed member by member and each member's tree is released once
// visited, so that a header costs the memory of its largest member rather
// than of all of them; without, the whole tree stays for the view's entries.
// Parsing stops at the first NUL; text after the root value is ignored. A
// root that is not an object, or a tree past the budget, is the header's
// problem. With `fast`, a visitor's members are offered to the fast path
// first.
void st_header_parse(j_arena &arena, const char *text, std::uint64_t budget, bool fast,
                     st_member_sink &sink) {
    arena.set_budget(static_cast<std::size_t>(budget));
    arena.reset();
    j_ctx ctx;
    ctx.p = text;
    ctx.arena = &arena;
    ctx.whole = true; // names and metadata values are never cut
    bool object = false;
    try {
        if (sink.visit != nullptr) {
            object = j_parse_members(
                ctx,
                [](void *s, const char *key, const j_val *v) {
                    st_take_member(*static_cast<st_member_sink *>(s), key, v);
                },
                &sink, fast ? st_take_fast : nullptr);
        } else {
            const j_val *root = j_parse_val(ctx);
            object = root->kind == J_OBJ;
            if (object) {
                sink.view.entries.reserve(static_cast<std::size_t>(root->n));
                for (int i = 0; i < root->n; i++)
                    st_take_member(sink, root->keys[i], root->vals[i]);
            }
        }
    } catch (const j_over_budget &e) {
        sink.view.problem.fault = ST_HDR_OVER_BUDGET;
        sink.view.problem.budget = e.budget;
        return;
    }
    if (!object) sink.view.problem.fault = ST_HDR_NOT_OBJECT;
}

} // namespace

std::int64_t st_header_dim(const st_header_entry &e, int i) {
    return st_num_to_i64(static_cast<const j_val *>(e.shape)->vals[i]);
}

namespace {

// Forgets what the view says of its last header; its storage stays.
void st_header_clear(st_header_view &view) {
    view.problem = {};
    view.entries.clear();
    view.metadata.clear();
    view.metadata_nul_keys.clear();
    view.n_metadata = 0;
    view.metadata_kind = nullptr;
    view.hlen = 0;
    view.data_start = 0;
    view.store->fast.taken = 0;
}

} // namespace

namespace st_internal {

std::size_t st_header_fast_count(const st_header_view &view) {
    return view.store->fast.taken;
}

std::size_t st_header_text_capacity(const st_header_view &view) {
    return view.store->cap;
}

void st_header_parse_text(st_header_view &view, const char *text, std::uint64_t hlen,
                          std::int64_t file_size, st_header_visitor visit, void *context,
                          bool fast, std::uint64_t budget) {
    st_header_clear(view);
    view.file_size = file_size;
    view.hlen = hlen;
    view.data_start = static_cast<std::int64_t>(hlen) + 8;
    // The tree may take memory in proportion to the header's length only: a
    // header of one-byte items could otherwise cost many times what the
    // machine has. hlen <= ST_MAX_HEADER keeps the budget within 64 bits
    // (asserted with the constants) and within size_t on a 64-bit system.
    static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t), "a 64-bit size_t holds any budget");
    if (budget == 0) budget = hlen * ST_HEADER_BUDGET_PER_BYTE + ST_HEADER_BUDGET_BASE;
    st_member_sink sink{view, visit, context};
    view.store->fast.end = text + hlen;
    st_header_parse(view.store->arena, text, budget, fast && visit != nullptr, sink);
}

} // namespace st_internal

namespace {

// A block of at least need bytes for the header text. The kept block serves
// while it is no more than twice the need (or ST_HEADER_KEEP bytes): a huge
// header's block is not held through the parse of the small ones after it,
// so the peak of a read stays what its own header needs.
constexpr std::size_t ST_HEADER_KEEP = 1 << 20;

char *st_header_block(st_header_store &store, std::size_t need) {
    if (store.text && store.cap >= need && (store.cap / 2 <= need || store.cap <= ST_HEADER_KEEP))
        return store.text.get();
    store.text.reset();
    store.cap = 0;
    store.text.reset(static_cast<char *>(std::malloc(need)));
    if (!store.text) st_fatal_errno("malloc safetensors header");
    store.cap = need;
    return store.text.get();
}

} // namespace

void st_header_read(st_header_view &view, int fd, st_header_visitor visit, void *context) {
    st_header_clear(view);
    st_header_store &store = *view.store;
    store.len = 0;
    store.arena.reset();

    std::int64_t size = 0;
    if (const int err = st_fd_size(fd, size); err != 0) {
        errno = err;
        st_fatal_errno("fstat shard");
    }
    view.file_size = size;

    // Read before any size test: a file shorter than 8 bytes ends here with
    // the honest short-read message.
    unsigned char raw[8];
    st_pread_full(fd, raw, 8, 0, "pread hlen");
    std::uint64_t hlen = 0;
    for (int i = 7; i >= 0; i--) hlen = hlen << 8 | raw[i];
    view.hlen = hlen;

    // hlen <= size - 8 makes data_start = 8 + hlen <= size; hlen <=
    // ST_MAX_HEADER bounds the allocation below. Unsigned, so a length near
    // 2^64 cannot pass as negative.
    std::uint64_t room = size < 8 ? 0 : static_cast<std::uint64_t>(size - 8);
    if (room > ST_MAX_HEADER) room = ST_MAX_HEADER;
    if (size < 8 || hlen > room) {
        view.problem.fault = ST_HDR_BAD_LENGTH;
        view.problem.hlen = hlen;
        view.problem.file_size = size;
        return;
    }

    char *text = st_header_block(store, static_cast<std::size_t>(hlen) + 1);
    st_pread_full(fd, text, static_cast<std::int64_t>(hlen), 8, "pread hdr");
    text[hlen] = '\0';
    store.len = hlen;
    st_header_parse_text(view, store.text.get(), hlen, size, visit, context, st_header_fast());
}
