// Room for the O_DIRECT descriptors a direct load may open (st_direct_fd).
// Internal to the reader.
#pragma once

#include "st_reader/st.h"

#pragma GCC visibility push(default)
namespace st_internal {

// Before a direct load: makes room, where the soft RLIMIT_NOFILE allows it
// to be raised, for every O_DIRECT descriptor of the model not opened yet,
// so that the load's opens do not take the caller's last free descriptors.
// Counts the descriptors in use only while some are still to be opened.
void st_direct_fds_make_room(const st_model &model);

} // namespace st_internal
#pragma GCC visibility pop
using namespace st_internal;
