// Room for the O_DIRECT descriptors a direct load may open (st_direct_fd).
// Internal to the reader.
#pragma once

#include "st_reader/st.h"

#pragma GCC visibility push(default)
namespace st_internal {

// Before a direct load: makes room, where the soft RLIMIT_NOFILE allows it
// to be raised, for the O_DIRECT descriptors not opened yet of the shards k
// with reads[k] set (the ones the load reads), so that the load's opens do
// not take the caller's last free descriptors. Counts the descriptors in
// use only when some are still to be opened.
void st_direct_fds_make_room(const st_model &model, const bool *reads);

} // namespace st_internal
#pragma GCC visibility pop
