// open_files: the process's limit on open files (RLIMIT_NOFILE), read to size the caches that keep
// handles open, and raised at start-up.
//
// Threads: both calls are safe from any thread; raising is meant for start-up, before workers run.
#pragma once

#include <cstdint>

namespace qs::platform {

// The soft limit on open files; 1024, the usual default, when the system does not say or sets
// none.
uint64_t open_files_soft_limit();
// Raises the soft limit on open files to the hard limit; a limit that cannot be raised stays as
// it is.
void raise_open_files_limit();

}  // namespace qs::platform
