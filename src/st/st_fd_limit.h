// Room for the descriptors of a model's shards, made before any shard is
// opened, and for the O_DIRECT descriptors a direct load opens: the soft
// RLIMIT_NOFILE is raised within the hard limit by what they take, so that
// a model of hundreds of shards opens under a low soft limit and the caller
// keeps the descriptors it had free, and st_close lowers it again by what
// its model's open and loads raised it, so that opening a model again and
// again never moves it. Used by st_open_dir, the loader and st_inspect,
// which opens the shards itself. Internal to the reader.
#pragma once

#include <cstddef>
#include <sys/resource.h>

#pragma GCC visibility push(default)
namespace st_internal {

// Descriptors open in this process: the entries of /proc/self/fd but the
// one listing it, or, where that cannot be listed, the descriptors below
// `soft` that answer fcntl.
unsigned long long st_open_fd_count(rlim_t soft);

// The soft limit under which `more` descriptors can be opened beside the
// `open_now` in use, with as many free as before: the current one (or the
// count in use, when that is higher) plus `more`, never above the hard
// limit, never below the current one.
rlim_t st_fd_soft_limit_for(const rlimit &r, unsigned long long open_now,
                            unsigned long long more);

// Makes room for per_shard descriptors for each of n_shards (and, with
// index_file, one more for the index file read while they are open) beside
// every descriptor open now, raising the soft limit once. When even the
// hard limit cannot hold them, the process ends with one line naming `what`
// and the need. Returns by how much the soft limit was raised: what the
// caller gives back (st_give_back_fds) when it closes them.
unsigned long long st_reserve_fds(const char *what, std::size_t n_shards, int per_shard,
                                  bool index_file);

// The same for n descriptors opened later and by choice (a direct load's
// O_DIRECT ones): raises the soft limit as far as the hard one allows and
// never fails, since a descriptor that cannot be had is read without.
// Returns by how much it was raised.
unsigned long long st_make_room_for_fds(std::size_t n);

// Lowers the soft limit by n, what an earlier st_reserve_fds or
// st_make_room_for_fds raised it by, once the descriptors it made room for
// are closed; left alone where the limit is now below n or infinite.
void st_give_back_fds(unsigned long long n);

} // namespace st_internal
#pragma GCC visibility pop
