// Tensor file reader: opens a model stored as safetensors shard files and
// reads tensor bytes by name, treating every file as possibly corrupt or
// hostile.
//
// File layout of one shard, as this reader reads it:
//
//   offset      size    content
//   0           8       hlen: unsigned 64-bit little-endian, length of the header text
//   8           hlen    header: JSON text whose value is one object
//   8 + hlen    rest    data region; data_start = 8 + hlen
//
// The header object maps each tensor name to an object with at least
//   "dtype"        one of "BF16", "F16", "F32", "U8", "I8"
//   "shape"        array of non-negative integers (element count = product, 1 if empty)
//   "data_offsets" array [begin, end): byte offsets relative to data_start
// A member named "__metadata__" is skipped whatever its value. Other members
// of a tensor object are ignored. Members are taken in document order, which
// becomes table order.
//
// A model is a directory of such shards: every entry whose name ends in
// ".safetensors" after its last dot, loaded in strcmp order of "dir/name".
//
// Threads: lookups and reads of an opened model (st_find, st_read_raw,
// st_read_range, st_pread_full, st_direct_fd and the loads of st_load.h) may
// run from any number of threads at once, also beside each other; they only
// read the model, but for the O_DIRECT descriptors st_direct_fd opens on
// first use, which it publishes atomically. Opening (st_open_dir,
// st_load_shard, st_shard_fd, st_init, st_append, st_build_index) and
// st_close may not run while anything else uses the same model. st_open_dir
// is not reentrant at all: the paths it collects live in one static table,
// so a second call while one runs, in any thread or on any model, ends with
// one line saying so (and leaves its own model untouched).
//
// Failure reporting: no operation returns an error. A failure writes one
// line to standard error and ends the process with exit status 1, before any
// tensor data is read from a file whose header did not validate.
//
// A library built with ST_FATAL_THROWS=1 (the CMake option of that name)
// throws st_error instead: its what() is the same line without the newline.
// st_open_dir and st_load_shard then leave the model released (as st_close
// does) and ready to be opened again.
#pragma once

#include "st_reader/st_dtype.h"
#include "st_reader/st_model_parts.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

// The library is built with hidden symbols: what these headers declare is
// its interface, the one set of names a shared build exports (the
// internals carry the namespace st_internal).
#pragma GCC visibility push(default)

#ifndef ST_FATAL_THROWS
#define ST_FATAL_THROWS 0
#endif

// What a library built with ST_FATAL_THROWS=1 throws on a fatal error.
struct st_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The st_error of a bulk load (st_load and its kin, st_load_scan_ranges)
// whose read of one tensor's bytes failed: the line is the reader's own
// ("pread raw: short read at EOF ..."), which names no file, and `item` is
// the failing tensor's position in what the load was given (the items of
// st_load, the table for st_load_all, the ranges of st_load_scan_ranges),
// so that a caller can put the file and the tensor in front of it.
struct st_read_error : st_error {
    st_read_error(const std::string &line, int item_) : st_error(line), item(item_) {}
    int item;
};

// ---- Opening a model -----------------------------------------------------

struct st_model;

// How st_open_dir and st_load_shard open a model: passed as a const
// reference with a default, as every options record of the library is.
// The defaults are the reader's own behaviour: the five dtypes of st_dtype,
// and a header is refused only for what the reader itself cannot read past.
struct st_open_opts {
    // Register tensors of every dtype of the format (those outside the five
    // as ST_OTHER); an unknown dtype text is still refused.
    bool all_dtypes = false;
    // Refuse a model in which the checker (st_reader/st_check.h) finds any
    // problem, index file included: the open ends with the first problem's
    // line, "PATH: PROBLEM" or "PATH: tensor 'NAME' PROBLEM". A strict open
    // guarantees for every tensor: nbytes == numel x element size (bits / 8
    // for the whole-byte types, numel x bits / 8 exactly for the sub-byte
    // ones), so that a caller may size buffers by either; data ranges of one
    // shard neither overlap nor leave gaps; and names are unique in the model.
    bool strict = false;
    // st_open_dir only: open the model the directory's index file
    // (model.safetensors.index.json) describes, as the libraries that write
    // such indexes load it. Where the index is a readable JSON object with a
    // "weight_map" object, exactly the shards it maps tensors to are opened
    // (a left-over shard beside them is not part of the model), and a shard
    // it names that the directory lacks ends the open: "st_reader:
    // DIR/model.safetensors.index.json: shard 'FILE' is missing, yet tensor
    // 'NAME' is mapped to it". A directory without any shard ends it too:
    // "st_reader: DIR: no .safetensors files" (with strict, the checker's
    // lines refuse both). Without an index, or with one
    // that cannot be used so or maps no tensor to a file name (the checker
    // reports either), every shard is opened.
    // Off by default: a model directory is, by this reader's first contract,
    // every *.safetensors file in it, and callers that open directories
    // without an index, or whose index is stale, rely on that. The Python
    // package opens with it.
    bool by_index = false;
    // Without strict: also judge each shard on its own as a strict open of
    // that one file would (st_load_shard with strict), from the header the
    // open reads anyway, so that no shard is taken that such an open
    // refuses: a header that is not strict JSON, a span that disagrees with
    // its shape, data ranges of one shard that overlap or leave gaps, a
    // name given twice in one shard, ... (names repeated across shards and
    // the index are not looked at). The open's own refusals come first:
    // once every shard is registered, the first such problem, in shard
    // order, ends the open with that open's line, "PATH: PROBLEM" or "PATH:
    // tensor 'NAME' PROBLEM". This is the judgement of the format's
    // reference reader, which opens each file on its own; the Python
    // package's default open asks for it.
    bool each_shard_strict = false;
    // Where set, an open that fails stores there the path of the shard it was
    // reading (empty when it failed elsewhere): a short read's line names no
    // file, and a caller that opened a directory may want to say which.
    std::string *failed_shard = nullptr;
};

// Opening a model directory: every entry of dir whose name ends in
// ".safetensors", loaded in strcmp order of "dir/name", then indexed. A
// model holds one descriptor per shard (and, once a direct load has asked
// for it, that shard's O_DIRECT one). Before opening any shard it counts
// the descriptors in use: when the soft RLIMIT_NOFILE holds them and one
// per shard, it is left alone; otherwise it is raised, within the hard
// limit, by what is missing plus the descriptors the caller had free, so
// that the caller keeps those (when even the hard limit cannot hold the
// shards beside what is open, the open fails naming the need). A strict
// open counts one descriptor more, for the index file it reads last. Opening
// and closing the same model again leaves the limit where the first open
// left it.
void st_open_dir(st_model &model, const char *dir, const st_open_opts &opts = {});

// ---- Limits a caller sizes by ---------------------------------------------
//
// The limits of the loader, the statistics scan and the writer are in their
// own headers; those only the reader's modules use are in its internal
// limits header. The measurements behind the memory, stack and index bounds
// are in docs/limits-measured.md.

// Most bytes asked of one positional read call. Small by default so that the
// chunk loop is exercised on every read; a production build raises it through
// the CMake cache variable of the same name (one pread moves at most
// 0x7ffff000 bytes on Linux).
#ifndef ST_PREAD_CHUNK
#define ST_PREAD_CHUNK 7
#endif
static_assert(ST_PREAD_CHUNK > 0 && ST_PREAD_CHUNK <= 0x7ffff000,
              "ST_PREAD_CHUNK must be between 1 and 0x7ffff000");
// Shard arrays are fixed in the model record and paths are collected into a
// static table: 512 shards is far beyond any published model.
inline constexpr int ST_MAX_SHARDS = 512;
// Bytes of one collected "dir/name" path, NUL included. A path that does not
// fit is refused rather than cut, since a cut path may name another file.
inline constexpr int ST_PATH_MAX = 1024;
// Initial room in the tensor table; it doubles when full.
inline constexpr int ST_INIT_TENSORS = 4096;
// Largest accepted header length: the header is read whole into memory, so
// this bounds what one hostile length field can make the reader allocate.
inline constexpr std::uint64_t ST_MAX_HEADER = 0x20000000;
// Memory one header's tree may take while it is parsed (arena blocks and the
// parser's scratch stack): ST_HEADER_BUDGET_PER_BYTE per header byte plus
// ST_HEADER_BUDGET_BASE. The per-byte figure is above what headers of every
// real shape take and well below what a header of one-byte items would
// make the parser ask for (several times its size, tens of GB for the
// largest header); the base covers the first blocks of tiny headers and
// block rounding. So the largest header's tree costs at most
// ST_MAX_HEADER * ST_HEADER_BUDGET_PER_BYTE + ST_HEADER_BUDGET_BASE bytes
// besides its text.
inline constexpr std::uint64_t ST_HEADER_BUDGET_PER_BYTE = 16;
inline constexpr std::uint64_t ST_HEADER_BUDGET_BASE = 1 << 20;
static_assert(ST_MAX_HEADER <= (UINT64_MAX - ST_HEADER_BUDGET_BASE) / ST_HEADER_BUDGET_PER_BYTE,
              "the budget of the largest header must fit in 64 bits");
// Stack that st_open_dir (and st_load_shard) may use below its caller's
// frames: a thread that opens a model must have this much besides its own.
// The JSON reader recurses once per open container (at most 1024) and keeps
// a 64 KiB string buffer in its innermost frame; the deepest accepted
// header needs less than this with g++ and clang at -O2 and at -O0.
// Sanitizer frames are larger (ASan and TSan take about 1.3 to 1.4 times as
// much, more with other options), so there the figure is doubled.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ST_STACK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ST_STACK_SANITIZED 1
#endif
#endif
#ifdef ST_STACK_SANITIZED
inline constexpr std::size_t ST_OPEN_STACK_FACTOR = 2;
#else
inline constexpr std::size_t ST_OPEN_STACK_FACTOR = 1;
#endif
inline constexpr std::size_t ST_OPEN_STACK = 256 * 1024 * ST_OPEN_STACK_FACTOR;
// ---- The model ------------------------------------------------------------

// A shard's O_DIRECT descriptor before anything has asked for it (see
// st_model::direct_fds and st_direct_fd).
inline constexpr int ST_DIRECT_UNOPENED = -2;
// A tensor's name: NUL-terminated bytes. In the model's table they live in
// its name pool; in a record handed to st_append, in any text that outlives
// the call. A zero-filled st_name is the empty name.
struct st_name {
    const char *ptr = nullptr;
    std::size_t len = 0;

    const char *c_str() const { return ptr != nullptr ? ptr : ""; }
    const char *data() const { return c_str(); }
    std::size_t size() const { return len; }
    bool empty() const { return len == 0; }
    operator std::string_view() const { return {c_str(), len}; }
};
inline bool operator==(const st_name &a, std::string_view b) {
    return std::string_view(a) == b;
}
inline bool operator==(const st_name &a, const st_name &b) {
    return std::string_view(a) == std::string_view(b);
}
// One entry of the tensor table. Trivially copyable, so that the table grows
// in place where the system can (realloc).
struct st_tensor {
    st_name name; // the tensor's key in its shard header
    int fd = 0;   // read descriptor of the shard holding the data
    st_dtype dtype = ST_BF16;
    st_format_dtype format_dtype = ST_FMT_BF16; // the exact dtype, whatever the open's options
    // Dimensions of its shape (st_shape gives them); they live in the name
    // pool just before the name. Takes what would otherwise be padding.
    int n_dims = 0;
    std::int64_t offset = 0; // absolute file offset of the first data byte, >= 0
    std::int64_t nbytes = 0; // data length in bytes, >= 0
    std::int64_t numel = 0;  // product of the shape's dimensions
};
static_assert(std::is_trivially_copyable_v<st_tensor>);
// Everything known about one opened model. The caller provides the record;
// the model owns its descriptors, path copies, table and index, and releases
// them in st_close or its destructor.
//
// Invariants: n_tensors <= cap_tensors; table positions never change once
// given; every tensor's fd is the fds entry of a registered shard; once the
// index exists, index_cap >= 2 * n_tensors (or 1 for an empty table) and
// every table position is stored in exactly one slot.
struct st_model {
    std::unique_ptr<st_tensor[], st_internal::st_free_deleter> tensors; // the tensor table, registration order
    int n_tensors = 0;                                     // entries in use
    int cap_tensors = 0;                                   // entries allocated
    int fds[ST_MAX_SHARDS] = {};                           // per shard: read-only descriptor
    // Per shard: its O_DIRECT descriptor, opened by st_direct_fd when a
    // direct load first needs it (ST_DIRECT_UNOPENED until then), or -1
    // when it cannot be had. Atomic, since loads of one model from several
    // threads may each be the first.
    mutable std::atomic<int> direct_fds[ST_MAX_SHARDS] = {};
    // How far opening this model and its direct loads raised the soft
    // RLIMIT_NOFILE to make room for its descriptors: st_close, having
    // closed them, lowers the limit by as much.
    mutable std::atomic<unsigned long long> fd_limit_raised{0};
    std::string paths[ST_MAX_SHARDS];   // per shard: its path
    int n_shards = 0;                   // shards registered
    std::unique_ptr<st_internal::st_slot[]> index;// name index slots; null until built
    int index_cap = 0;                  // number of slots, a power of two
    // Only when the name index has a run too long for lookups to walk: the
    // same names, index_cap slots keyed by a hash seeded with `seed` (drawn
    // at random for each model), each name once at its lowest position.
    std::unique_ptr<st_internal::st_slot[]> seeded_index;
    std::uint64_t seed = 0;
    st_internal::st_name_pool names;    // the bytes of every tensor's name

    st_model() = default;
    st_model(const st_model &) = delete;
    st_model &operator=(const st_model &) = delete;
    ~st_model();
};
// ---- Reading ----------------------------------------------------------------

// The lowest table position of that name (through the seeded index where
// there is one, else the name index once it is built, by walking the table
// before), or null. Through either index a lookup touches a bounded number
// of slots (a run of the name index is at most 128 slots long before the
// seeded one takes over), whatever names the model's headers hold.
const st_tensor *st_find(const st_model &model, const char *name);
// Reads the named tensor's nbytes raw bytes into dst, which must hold them.
void st_read_raw(const st_model &model, const char *name, void *dst);
// Reads bytes [byte_offset, byte_offset + nbytes) of the named tensor into
// dst. A range that does not lie inside the tensor ends the process, naming
// the tensor and the range; nothing is read then. Rows [r0, r1) of a tensor
// whose rows are row_bytes long are byte_offset = r0 * row_bytes, nbytes =
// (r1 - r0) * row_bytes.
void st_read_range(const st_model &model, const char *name, std::int64_t byte_offset,
                   std::int64_t nbytes, void *dst);
// The dimensions of a tensor of a model's table, as its header gave them
// (st_open_dir and st_load_shard store them while they register it):
// empty for a scalar. They live as long as the model stays open.
std::span<const std::int64_t> st_shape(const st_tensor &t);
// The same by name; a name that is not in the model ends the process with
// "missing tensor: NAME".
std::span<const std::int64_t> st_shape(const st_model &model, const char *name);
// Fills buf with exactly size bytes read from fd at offset off, in positional
// reads of at most ST_PREAD_CHUNK bytes. Retries EINTR. A file that ends
// early or any other read error ends the process; what starts each message.
void st_pread_full(int fd, void *buf, std::int64_t size, std::int64_t off, const char *what);
// The O_DIRECT descriptor of shard `shard` (0 <= shard < n_shards), opened
// the first time it is asked for, or -1 when the shard cannot be read that
// way: its file system refuses O_DIRECT, no descriptor is left, or its path
// no longer names the file the shard's read descriptor has open. -1 is kept
// for the model's life: loads read that shard through the page cache, as
// they would on a file system without O_DIRECT. Thread-safe: of threads
// asking at once, one descriptor is kept and the others closed. st_close
// closes what was opened.
int st_direct_fd(const st_model &model, int shard);
// Closes the descriptors and frees everything; the record can be opened
// again.
void st_close(st_model &model);

// ---- Opening step by step ------------------------------------------------
//
// What st_open_dir does, in pieces, for callers that register shards of
// their own choosing. A model filled this way holds the invariants st_model
// states only once st_build_index has run over it.

// Registers one shard file and every tensor its header names (its "load"
// reads the header only; st_load and its kin read tensor data). With strict,
// the checks that span a model (repeated names, the index file) are
// st_open_dir's: a single shard is checked on its own.
void st_load_shard(st_model &model, const char *path, const st_open_opts &opts = {});
// The read descriptor of a shard path, opening and registering it the first
// time the path is seen.
int st_shard_fd(st_model &model, const char *path);
// FNV-1a steps (prime 0x100000001b3) over the bytes up to the NUL, from the
// seed 0x14650fb0739d0383 rather than FNV's usual offset basis.
std::uint64_t st_hash(const char *text);
// Linear probing from st_hash(name) & (index_cap - 1), at most half full;
// and the seeded index beside it when a run is too long for lookups to walk.
void st_build_index(st_model &model);
// Release, then an empty table of ST_INIT_TENSORS entries.
void st_init(st_model &model);
// Next table position, with a copy of t's name in the model's pool. The
// entry's shape is dims (none, a scalar's, when not given); t.n_dims is
// ignored. Nothing checks the entry: it is for tests and tools that build a
// table by hand, and bypasses every check of a header.
void st_append(st_model &model, const st_tensor &t);
void st_append(st_model &model, const st_tensor &t, std::span<const std::int64_t> dims);

#pragma GCC visibility pop
