// open_files: the process's limit on open files (RLIMIT_NOFILE), read to size the caches and
// batches that keep handles open, and raised at start-up. Tests may stand a lower limit in for the
// process's own, so that a low limit is shown without lowering it for the whole test program.
//
// Threads: all calls are safe from any thread; raising is meant for start-up, before workers run,
// and a stand-in limit is process-wide, set by one test at a time.
#pragma once

#include <cstdint>

namespace qs::platform {

// The soft limit on open files; 1024, the usual default, when the system does not say or sets
// none.
uint64_t open_files_soft_limit();
// Raises the soft limit on open files to the hard limit; a limit that cannot be raised stays as
// it is.
void raise_open_files_limit();
// How many descriptors the process holds open with a number below `limit`: a new descriptor takes
// the lowest free number, and fails only once every number below the limit is taken.
uint64_t open_descriptors_below(uint64_t limit);
// How many descriptors the program's runtime may open for a moment of its own at any time, beside
// what the program opens: the sanitizers' runtime (in the builds that have it) tests memory
// through a pipe before it reads it, and reports a fault that is none when no two numbers are free.
uint64_t runtime_descriptors();

// For as long as it lives, open_files_soft_limit answers `limit` instead of the process's limit.
// Stand-ins do not nest.
class ScopedOpenFilesLimit {
 public:
  explicit ScopedOpenFilesLimit(uint64_t limit);
  ~ScopedOpenFilesLimit();
  ScopedOpenFilesLimit(const ScopedOpenFilesLimit&) = delete;
  ScopedOpenFilesLimit& operator=(const ScopedOpenFilesLimit&) = delete;
};

}  // namespace qs::platform
