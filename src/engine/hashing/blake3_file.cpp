#include "hashing/blake3_file.h"

#include <fcntl.h>

#include <vector>

#include "hashing/blake3.h"
#include "platform/platform.h"

namespace qs::hashing {

Result<std::string> blake3_hex_of_file(const std::filesystem::path& path) {
  platform::Fd fd = QS_TRY(platform::open_path(path, O_RDONLY));
  Blake3Hasher hasher;
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    size_t n = QS_TRY(platform::read(fd, buffer));
    if (n == 0) break;
    hasher.update(std::span<const uint8_t>(buffer.data(), n));
  }
  return hasher.finalize_hex();
}

}  // namespace qs::hashing
