/*
 * Supplies the inherited whole-object read, which asks for room once, with the final size, because
 * the bytes are already in memory before copying.
 */
#include "backend/repository_backend.h"

#include <algorithm>

namespace qs::backend {

engine_error::Result<uint64_t> RepositoryBackend::read_into(std::string_view key,
                                                            const ReadTarget& target) const {
  std::vector<uint8_t> bytes = QS_TRY(read(key));
  std::span<uint8_t> room = QS_TRY(target(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), room.begin());
  return static_cast<uint64_t>(bytes.size());
}

}  // namespace qs::backend
