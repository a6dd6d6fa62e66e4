// How many cores this process may run on: the one count behind every "one
// per core" default (the loader's threads, the writer's).
#pragma once

#pragma GCC visibility push(default)
namespace st_internal {

// The CPUs of this process's affinity mask; 1 when the mask cannot be read.
int st_cores();

} // namespace st_internal
#pragma GCC visibility pop
