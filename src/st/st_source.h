// Shards whose bytes do not come from a local file (a remote object, say):
// the one seam through which the reader reads them. Such a shard is
// registered with a descriptor number no file can have (at or below
// ST_SOURCE_FD_TOP), so that the model record, its tensor table and every
// check stay as they are, and each read site tells the two apart with one
// comparison before its pread. Internal to the reader; the remote library
// (st_reader_remote) provides the sources.
#pragma once

#include "st_reader/st.h"

#include <cstdint>
#include <memory>
#include <string>

#pragma GCC visibility push(default)
namespace st_internal {

class st_source {
  public:
    virtual ~st_source() = default;
    // Bytes the shard has; fixed from its registration on.
    virtual std::int64_t size() const = 0;
    // Fills dst with [off, off + len), 0 <= off, len > 0, and returns how many
    // bytes of it are in place, in order from off. Fewer than len: why is
    // empty when the shard ends before off + len, else it holds the line
    // (no newline) saying what failed, which begins with the shard's name.
    // May run in any number of threads at once.
    virtual std::int64_t read(void *dst, std::int64_t len, std::int64_t off,
                              std::string &why) const = 0;
    // Threads a load of a model holding this shard starts when its options
    // leave that to the loader; 0: the loader's own choice.
    virtual int concurrency() const { return 0; }
};

// Descriptor numbers of sources: ST_SOURCE_FD_TOP - slot, slot in
// [0, ST_SOURCE_SLOTS). Far from -1, the value of failed calls, and from
// every descriptor a file gets.
inline constexpr int ST_SOURCE_FD_TOP = -1024;
// Sources open at once in the process: ST_MAX_SHARDS per model for 32 models.
inline constexpr int ST_SOURCE_SLOTS = 32 * ST_MAX_SHARDS;

inline bool st_is_source_fd(int fd) { return fd <= ST_SOURCE_FD_TOP; }

// Takes the source and returns its descriptor number; ends the process when
// every slot is taken.
int st_source_add(std::unique_ptr<st_source> source);
// The source of a descriptor number from st_source_add, or null when it has
// none (any other number).
const st_source *st_source_of(int fd);
// Releases the source of fd (no reads of it may be running).
void st_source_drop(int fd);

// st_pread_full for a source descriptor: the same bytes, and when they
// cannot be had, the same line for a shard that ends early, or
// "WHAT: LINE (off O, D/N bytes)" with the source's line.
void st_source_read_full(int fd, unsigned char *dst, std::int64_t size, std::int64_t off,
                         const char *what);

// Bytes of what fd reads: a file's st_size, a source's size. 0, or an errno.
int st_fd_size(int fd, std::int64_t &size);

// Registers shard `path` of the model read through source descriptor fd,
// which the model then owns (st_close drops it); loads read it without
// O_DIRECT. Ends the process at ST_MAX_SHARDS, dropping fd.
void st_shard_register_source(st_model &model, const char *path, int fd);

} // namespace st_internal
#pragma GCC visibility pop
