// call_count: counts the system calls made through the platform layer, for tests that bound
// what one step of the engine costs. Reads and writes of file bytes, flushes of one file or folder
// and syncs of a whole file system are counted apart; everything else (opens, closes, looks,
// renames, time changes, directory reads) together.
//
// Thread safety: the counts are atomic and gathered from every thread; one counter lives at a
// time (counters do not nest).
#pragma once

#include <cstdint>

namespace qs::platform {

enum class CallKind { byte_read, byte_write, flush, file_system_sync, other };

class ScopedCallCount {
 public:
  ScopedCallCount();
  ~ScopedCallCount();
  ScopedCallCount(const ScopedCallCount&) = delete;
  ScopedCallCount& operator=(const ScopedCallCount&) = delete;
  uint64_t count(CallKind kind) const;
  uint64_t total() const;
};

}  // namespace qs::platform
