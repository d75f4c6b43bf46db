#include "platform/open_files.h"

#include <sys/resource.h>

#include <atomic>

namespace qs::platform {

namespace {

std::atomic<uint64_t> g_stand_in_limit{0};  // 0: none

}  // namespace

ScopedOpenFilesLimit::ScopedOpenFilesLimit(uint64_t limit) { g_stand_in_limit.store(limit); }

ScopedOpenFilesLimit::~ScopedOpenFilesLimit() { g_stand_in_limit.store(0); }

uint64_t open_files_soft_limit() {
  if (uint64_t stand_in = g_stand_in_limit.load(); stand_in != 0) return stand_in;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return static_cast<uint64_t>(limit.rlim_cur);
}

void raise_open_files_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace qs::platform
