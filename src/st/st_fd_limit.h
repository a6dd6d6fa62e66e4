// Room for the descriptors of a model's shards, made before any shard is
// opened, and for the O_DIRECT descriptors a direct load opens: the soft
// RLIMIT_NOFILE is raised within the hard limit when it cannot hold them
// beside the descriptors in use, so that a model of hundreds of shards opens
// under a low soft limit, and it is left alone when it can, so that opening
// a model again and again never moves it. Used by st_open_dir, the loader
// and st_inspect, which opens the shards itself. Internal to the reader.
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
// `open_now` in use: the current one when it holds them all; otherwise the
// need plus the descriptors that were free, so that the caller keeps those,
// and never above the hard limit.
rlim_t st_fd_soft_limit_for(const rlimit &r, unsigned long long open_now,
                            unsigned long long more);

// Makes room for per_shard descriptors for each of n_shards (and, with
// index_file, one more for the index file read while they are open) beside
// every descriptor open now, raising the soft limit once when it is too
// low. When even the hard limit cannot hold them, the process ends with one
// line naming `what` and the need.
void st_reserve_fds(const char *what, std::size_t n_shards, int per_shard, bool index_file);

// The same for n descriptors opened later and by choice (a direct load's
// O_DIRECT ones): raises the soft limit as far as the hard one allows and
// never fails, since a descriptor that cannot be had is read without.
void st_make_room_for_fds(std::size_t n);

} // namespace st_internal
#pragma GCC visibility pop
