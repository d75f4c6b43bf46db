/*
 * Keeps a running count of the bytes written so far, so each getrandom call asks for only the part
 * still missing.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace qs::platform {

Result<void> fill_random(std::span<uint8_t> out) {
  size_t filled = 0;
  // An empty span succeeds without a system call.
  while (filled < out.size()) {
    ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return EngineError::io_os(errno);
    }
    filled += static_cast<size_t>(got);
  }
  return success();
}

}  // namespace qs::platform
