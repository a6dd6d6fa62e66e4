// Room for the descriptors of a model's shards, made before any shard is
// opened: the soft RLIMIT_NOFILE is raised within the hard limit, so that a
// model of hundreds of shards opens under a default soft limit, and the
// caller keeps the free descriptors it had. Used by st_open_dir and by
// st_inspect, which opens the shards itself. Internal to the reader.
#pragma once

#include <cstddef>
#include <sys/resource.h>

#pragma GCC visibility push(default)
namespace st_internal {

// Descriptors open in this process: the entries of /proc/self/fd but the
// one listing it, or, where that cannot be listed, the descriptors below
// `soft` that answer fcntl.
unsigned long long st_open_fd_count(rlim_t soft);

// Makes room for two descriptors (one ordinary, one O_DIRECT) per shard
// beside every descriptor open now, and keeps the free descriptors the
// process has: the soft limit grows by two per shard, as far as the hard
// limit allows. When even the hard limit cannot hold the shards beside what
// is open, the process ends with one line naming `what` and the need.
void st_reserve_fds(const char *what, std::size_t n_shards);

} // namespace st_internal
#pragma GCC visibility pop
