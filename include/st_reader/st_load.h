// Bulk loader: reads many tensors of an opened model at once, with a pool of
// threads, optionally bypassing the page cache.
//
//   st_load_opts opts;                    // every field has a working default
//   opts.direct = true;                   // cold models: read through O_DIRECT
//   std::vector<unsigned char> all(st_load_total(model));
//   st_load_all(model, all.data(), opts); // every tensor, in table order
//
// How the work is shared: the tensors are cut into pieces of opts.piece bytes
// at file offsets that are multiples of the piece size (so that a large
// tensor is read by many threads at once), small whole tensors are gathered
// into one piece (at most ST_LOAD_BATCH of them), and each thread takes the
// next piece in table order until none is left. A call returns when every
// byte is in place.
//
// Direct mode reads each shard through its O_DIRECT descriptor in requests
// whose file offset, length and memory address are multiples of
// ST_LOAD_ALIGN: straight into the destination where the destination lines
// up with the file (address and file offset equal modulo ST_LOAD_ALIGN),
// otherwise into a per-thread bounce buffer of one piece and copied from
// there. The unaligned head and tail of each piece go through the shard's
// ordinary descriptor, and so does every shard whose file system refused
// O_DIRECT (direct descriptor -1). A shard's O_DIRECT descriptor is opened
// by the first direct read of it (st_direct_fd); before a direct load that
// may open some, the soft RLIMIT_NOFILE is raised where it cannot hold them
// beside the descriptors in use, as st_open_dir raises it for the shards. A
// direct read cut short (the end of the
// file lies inside it) or refused for its alignment (EINVAL) is finished
// through the ordinary descriptor, which reads what the file still has and
// says where it ends. Bounce buffers (direct mode) and scratch buffers
// (st_load_scan) are the loader's only memory beyond its bookkeeping: one
// piece per thread, rounded up to 2 MiB and in huge pages where the system
// gives them on request, plus 32 bytes per range the load reads (a tensor, a
// row of a slice, a range of st_load_scan_ranges).
//
// Failures are those of st_pread_full, with its label "pread raw": a file
// that ends early gives "pread raw: short read at EOF (off O, D/N bytes) —
// truncated file?", any other read error its system error text in the same
// form. O and N are the whole tensor's file offset and byte length, even for
// a tensor read in pieces by several threads; D is how far into the tensor
// the failing piece had got, so that offset O + D is the byte the file could
// not give. Whatever the number of threads and however many of them fail,
// the one failure reported is the first in load order (the tensors in order,
// each from its first byte), the line a load with one thread gives: pieces
// before a failed one are still read to the end, pieces after it stop at
// their next request. Every thread is joined, and then, in the calling
// thread, the process ends with that one line and status 1 (a library built
// with ST_FATAL_THROWS=1 throws st_error there instead). A name that is not
// in the model ("missing tensor: NAME") and a bad option are found before
// anything is read.
//
// One model may be loaded from several threads at once, and read with
// st_read_raw meanwhile: the loader only reads the model record, but for
// the shards' O_DIRECT descriptors, which st_direct_fd opens once each
// whichever threads ask first.
#pragma once

#include "st_reader/st.h"

#include <cstdint>
#include <functional>
#include <span>

#pragma GCC visibility push(default)

// Most threads one load starts, whatever
// is asked or however many cores there are: each holds a stack and, reading
// through O_DIRECT, a bounce buffer of one piece.
inline constexpr int ST_LOAD_MAX_THREADS = 64;
// Bytes of one piece, the unit a loader thread takes at a time, unless the
// options ask for another size: large enough that one request per piece
// costs nothing beside the copy, small enough that every thread of the pool
// gets work from a model of a few large tensors.
inline constexpr std::int64_t ST_LOAD_PIECE = 8 << 20;
// A direct load whose options leave threads or piece to the loader takes
// ST_LOAD_DIRECT_THREADS_PER_CORE threads a core and pieces of
// ST_LOAD_DIRECT_PIECE bytes. Each thread of a direct load waits on the
// device and then copies out of its bounce buffer; with two threads a core
// one reads while the other copies, and the half piece keeps the bounce
// buffers' memory what one thread a core with whole pieces took. Measured
// cold on a 3 GiB model: 3.42 against 2.79 GB/s (docs/benchmarks.md).
inline constexpr int ST_LOAD_DIRECT_THREADS_PER_CORE = 2;
inline constexpr std::int64_t ST_LOAD_DIRECT_PIECE = ST_LOAD_PIECE / 2;
// Largest piece the options may ask for: one pread moves at most 0x7ffff000
// bytes on Linux, and a bounce buffer is one piece per thread.
inline constexpr std::int64_t ST_LOAD_MAX_PIECE = 1 << 30;
// Alignment of O_DIRECT requests (file offset, length and memory address):
// 4096 is a multiple of the logical block size of every common device.
// Pieces are rounded up to a multiple of it.
inline constexpr std::int64_t ST_LOAD_ALIGN = 4096;
// Most ranges of the file one slice load (st_load_slices) reads: each is a
// record of the loader's list (32 bytes), so this bounds its bookkeeping at
// 32 MiB. A slice of a later dimension is one range per index of the
// dimensions before it: a [1048576, 8] tensor cut along its last dimension
// is at the bound.
inline constexpr std::int64_t ST_LOAD_MAX_RUNS = 1 << 20;

struct st_load_opts {
    // Threads of the pool. 0: one per core this process may run on
    // (sched_getaffinity), ST_LOAD_DIRECT_THREADS_PER_CORE per core for a
    // direct load. Never more than ST_LOAD_MAX_THREADS, nor more than there
    // are pieces.
    int threads = 0;
    // Read through each shard's O_DIRECT descriptor (see above), which
    // leaves the page cache alone: faster for a model that is not cached,
    // slower for one that is.
    bool direct = false;
    // Bytes per piece: 0 for ST_LOAD_PIECE (ST_LOAD_DIRECT_PIECE for a
    // direct load); otherwise up to ST_LOAD_MAX_PIECE, rounded up to a
    // multiple of ST_LOAD_ALIGN.
    std::int64_t piece = 0;
    // When set, called in the calling thread only, never while it runs in
    // another: once with (0, total) before the first read, then with the
    // bytes in place so far whenever that count has grown, and last with
    // (total, total) once every byte is in place. total is the sum of the
    // loaded tensors' nbytes.
    std::function<void(std::int64_t done, std::int64_t total)> progress;
};

// One tensor to load: its name and where its nbytes bytes go.
struct st_load_item {
    const char *name;
    void *dst;
};

// Loads every listed tensor into its destination. A name listed twice is
// read twice, each time into its own destination. Before anything is read,
// a list whose destinations overlap (two of them share a byte, counting
// each tensor's nbytes from its dst) ends the process with "st_load:
// destinations of 'A' and 'B' overlap", A listed before B, and an item
// whose name is null with "st_load: item I has no name".
void st_load(const st_model &model, std::span<const st_load_item> items,
             const st_load_opts &opts = {});

// Sum of nbytes over the table: the size of st_load_all's buffer. A table
// whose sum does not fit in int64 (tensors of a hostile header may overlap)
// ends the process.
std::int64_t st_load_total(const st_model &model);

// Loads every tensor of the table into dst, which holds st_load_total(model)
// bytes: tensor i at the sum of the nbytes of tensors 0..i-1, in table order,
// with no padding (the layout of reading them one after the other).
void st_load_all(const st_model &model, void *dst, const st_load_opts &opts = {});

// Reads every byte of every tensor through the pool and keeps none of them:
// each thread reads into a scratch buffer of one piece of its own, so memory
// stays bounded whatever the model's size. Fails exactly as st_load_all
// would; the check of a model's data (st_inspect --verify).
void st_load_scan(const st_model &model, const st_load_opts &opts = {});

// One slice to load: indices [start, stop) along dimension dim (0 to the
// tensor's dimensions - 1) of the named tensor, every other dimension
// whole, written contiguously in row-major order into dst, which holds
// st_slice_bytes of it.
struct st_slice_item {
    const char *name;
    int dim;
    std::int64_t start, stop;
    void *dst;
};

// Bytes of that slice: (stop - start) x the bytes of one index of the
// dimension x the sizes of the dimensions before it. Checks the slice
// first as st_load_slices does, ending the process with its line.
std::int64_t st_slice_bytes(const st_model &model, const st_slice_item &slice);

// Loads every listed slice into its destination, reading only its bytes
// from the file: a slice of dimension 0 (or one whose dimensions before
// dim are all 1, or which takes the whole dimension) is one range of the
// file, any other is one range per index of the dimensions before dim,
// each of (stop - start) x the row's bytes, cut into pieces and read by the
// pool as tensors are. In direct mode, the unaligned head and tail of each
// range are read through O_DIRECT too, as the aligned blocks covering them
// trimmed to the range, so that a load of many short ranges leaves the
// page cache alone; a file system that refuses O_DIRECT is read through
// the page cache.
//
// Before anything is read, each slice is checked, in list order, and the
// first slice that fails ends the process with one line:
//   "st_load: slice I has no name"
//   "missing tensor: NAME"
//   "st_load: tensor 'NAME' is a scalar: it has no dimension to slice"
//   "st_load: tensor 'NAME' has N dimensions: no dimension D"
//   "st_load: tensor 'NAME': dtype T and shape [..] need S bytes, its data_offsets hold B"
//       (a table entry whose size disagrees with its shape: only a strict
//       open rules those out)
//   "st_load: tensor 'NAME': range [A, B) lies outside dimension D of size S"
//   "st_load: tensor 'NAME': an index of dimension D is E elements of BITS bits,
//       not whole bytes" (the sub-byte dtypes F4, F6_*)
//   "st_load: no destination for the N bytes of a slice of 'NAME'" (dst null
//       for a slice that has bytes)
// then destinations that overlap, as st_load says, and a load of more than
// ST_LOAD_MAX_RUNS ranges. An empty range, and any slice of a tensor with
// no elements whose range lies inside its dimension, writes nothing. Read
// failures are st_load's, O and N in the message being the failing range's
// file offset and length.
void st_load_slices(const st_model &model, std::span<const st_slice_item> slices,
                    const st_load_opts &opts = {});

// One range of a file opened by the caller, for st_load_scan_ranges.
struct st_file_range {
    int fd;              // descriptor open for reading
    int direct_fd;       // the same file opened with O_DIRECT, or -1
    std::int64_t offset; // where the bytes begin in the file, >= 0
    std::int64_t nbytes; // how many, >= 0
};

// Reads every byte of every range through the pool and keeps none of them,
// as st_load_scan does for a model's tensors, and fails as it does, each
// range standing for a tensor in the messages (its offset and size). For
// tools that read shards they opened themselves: st_inspect --verify reads
// the tensors of every dtype, also those that st_open_dir refuses. Ranges
// of one fd use the direct_fd of the first of them. A range that is not one
// of a file (a negative offset or size, or an end past 2^63-1) ends the
// process before anything is read.
void st_load_scan_ranges(std::span<const st_file_range> ranges, const st_load_opts &opts = {});

#pragma GCC visibility pop
