// Writer: named tensors and optional string metadata in, one safetensors
// file (or its bytes in memory) out.
//
//   std::vector<float> w(6);
//   const std::int64_t shape[] = {2, 3};
//   const st_write_tensor t[] = {{"w", ST_FMT_F32, shape, w.data(), w.size() * sizeof(float)}};
//   st_save_file("model.safetensors", t, nullptr);
//
// The bytes written, whatever the order of the input:
//   - 8 bytes: the header's length, unsigned little-endian;
//   - the header: compact JSON (no spaces), "__metadata__" first when a
//     metadata map is given (even an empty one, written {}), then one member
//     per tensor, {"dtype":..,"shape":[..],"data_offsets":[begin,end]}, in
//     data order; metadata members in byte order of their keys; padded with
//     spaces to a multiple of 8 bytes;
//   - the data, with no gaps: tensors by element width, widest first, and
//     within one width by dtype in the order U64 I64 F64 C64 F32 U32 I32
//     BF16 F16 U16 I16, F8_E5M2FNUZ F8_E4M3FNUZ F8_E8M0 F8_E4M3 F8_E5M2 I8
//     U8, then the sub-byte F6_E3M2 F6_E2M3 F4, and BOOL last; tensors of one
//     dtype by the bytes of their names.
// Strings are escaped as a JSON writer escapes them: \" \\ \b \f \n \r \t,
// every other control below U+0020 as \u00xx, everything else (non-ASCII
// included) as its UTF-8 bytes.
//
// Refused, before anything is written, with one line (the reader's fatal
// path: "st_write: ..." on standard error and status 1, or st_error in a
// library built with ST_FATAL_THROWS=1): a dtype that is no st_format_dtype;
// a name, metadata key or value that is not valid UTF-8; a tensor named
// "__metadata__"; a tensor name holding a NUL; two tensors of one name; a negative dimension; a shape
// whose element count (or bit count) overflows int64; a byte count that is
// not what shape and dtype need (sub-byte dtypes by their exact bits, which
// must fill whole bytes); a header longer than ST_OTHERS_MAX_HEADER.
//
// st_save_file is crash-safe: the named file never holds a partial file, and
// a file it replaces stays as it was until the new one is complete and
// synced. It writes into an unnamed file of the target's directory
// (O_TMPFILE) or, where the file system has none, a hidden temporary name
// there (".NAME.XXXXXXXX.tmp"), syncs it, links or renames it into place
// and syncs the directory. A failure (a full disk, an I/O error) removes
// the temporary name and leaves the old file untouched; see docs/writing.md
// for what a killed process leaves.
#pragma once

#include "st_reader/st.h"
#include "st_reader/st_check.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#pragma GCC visibility push(default)

// Bytes of one piece of a file being written,
// the unit a writer thread takes at a time: pieces start at file offsets
// that are multiples of it (so that with O_DIRECT every piece but the last
// is aligned to ST_LOAD_ALIGN), large enough that one pwrite per piece costs
// nothing beside the copy, small enough that a model of a few large tensors
// still spreads over the pool. A file no longer than one piece is written
// by the calling thread alone.
inline constexpr std::int64_t ST_WRITE_PIECE = 16 << 20;
// Most threads one write starts, whatever is asked: each holds a buffer of
// one piece.
inline constexpr int ST_WRITE_MAX_THREADS = 64;
// Threads a direct write starts when none are asked: past a few threads one
// file's writes are limited by the device, not by the copies.
inline constexpr int ST_WRITE_AUTO_THREADS = 8;
// The same through the page cache: common file systems take the file's lock
// for each buffered write (ext4 its inode lock), so past two threads (one
// copying while another waits) they only queue, and on a busy machine a
// preempted holder stalls the rest. Measured on ext4, 1 GiB, 15 cores under
// load: 8 threads 0.3 to 1.4 GB/s, 2 threads 1.2 to 1.5.
inline constexpr int ST_WRITE_AUTO_BUFFERED_THREADS = 2;

// One tensor to write. Nothing is copied: name, shape and data must stay
// valid and unchanged during the call that takes them.
struct st_write_tensor {
    std::string_view name;
    st_format_dtype dtype = ST_FMT_F32;
    std::span<const std::int64_t> shape; // empty: a scalar, one element
    const void *data = nullptr;          // nbytes bytes; may be null when nbytes is 0
    std::size_t nbytes = 0;
};

// Metadata: text to text, each key once (the map's order is the file's).
using st_write_metadata = std::map<std::string, std::string, std::less<>>;

struct st_write_opts {
    // Threads writing the data, at most ST_WRITE_MAX_THREADS. 0: one per
    // core this process may run on, at most ST_WRITE_AUTO_THREADS for a
    // direct write and ST_WRITE_AUTO_BUFFERED_THREADS through the page cache.
    int threads = 0;
    // Write through O_DIRECT (from an aligned buffer of one piece per
    // thread; the last, unaligned piece through the page cache), where the
    // file system takes it; otherwise, and by default, through the page cache.
    bool direct = false;
};

// Where everything goes in one file: its first bytes and the tensors' order.
struct st_write_layout {
    std::string head;               // the length field, the header and its padding
    std::vector<std::size_t> order; // indices into the input, in data order
    std::uint64_t data_size = 0;    // bytes after head
    std::uint64_t file_size() const { return head.size() + data_size; }
};

// Checks the input and lays out its file (the refusals above).
st_write_layout st_write_plan(std::span<const st_write_tensor> tensors,
                              const st_write_metadata *metadata);
// Copies the whole file that layout (from st_write_plan of the same tensors)
// describes into out, which holds layout.file_size() bytes.
void st_write_fill(const st_write_layout &layout, std::span<const st_write_tensor> tensors,
                   char *out);
// The whole file in memory.
std::string st_serialize(std::span<const st_write_tensor> tensors,
                         const st_write_metadata *metadata);
// Writes the file to path, replacing what is there only once the new file is
// complete and synced. A system error ends with "st_write: PATH: <error>".
void st_save_file(const char *path, std::span<const st_write_tensor> tensors,
                  const st_write_metadata *metadata, const st_write_opts &opts = {});

#pragma GCC visibility pop
