#include "platform/open_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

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

uint64_t runtime_descriptors() {
#if defined(__SANITIZE_ADDRESS__)
  return 2;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return 2;
#else
  return 0;
#endif
#else
  return 0;
#endif
}

uint64_t open_descriptors_below(uint64_t limit) {
  uint64_t count = 0;
  if (DIR* listing = ::opendir("/proc/self/fd"); listing != nullptr) {
    const int own = ::dirfd(listing);
    while (const struct dirent* entry = ::readdir(listing)) {
      char* end = nullptr;
      const unsigned long long fd = std::strtoull(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd == static_cast<unsigned long long>(own)) continue;
      if (fd < limit) ++count;
    }
    ::closedir(listing);
    return count;
  }
  // No listing (no /proc, or no number free to read it through): each number is asked; a limit
  // too high to walk is only walked to where the process's own numbers usually end.
  const uint64_t last = std::min<uint64_t>(limit, 65536);
  for (uint64_t fd = 0; fd < last; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++count;
  }
  return count;
}

}  // namespace qs::platform
