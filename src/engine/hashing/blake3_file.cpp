#include "hashing/blake3_file.h"

#include <fcntl.h>

#include <array>
#include <cstdint>

#include "hashing/blake3.h"
#include "platform/platform.h"

namespace qs::hashing {

engine_error::Result<std::string> blake3_hex_of_file(const std::filesystem::path& path) {
  // Only a regular file is hashed: a FIFO in place of a file must neither hang the reader nor
  // pass as empty content.
  platform::Fd file = QS_TRY(platform::open_regular_file(path, platform::FollowLinks::yes));
  Blake3Hasher hasher;
  std::array<uint8_t, k_file_hash_step> step;
  for (;;) {
    // platform::read repeats a read the system interrupted.
    size_t got = QS_TRY(platform::read(file, step));
    if (got == 0) break;
    hasher.update(std::span<const uint8_t>(step.data(), got));
  }
  return hasher.finalize_hex();
}

}  // namespace qs::hashing
