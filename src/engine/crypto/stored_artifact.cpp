/*
 * Lets the key set alone, not the stored bytes, choose between authenticated opening and plain
 * copying, so unsealed bytes met with a key set fail rather than pass through.
 */
#include "crypto/stored_artifact.h"

#include "crypto/sealed_file.h"

namespace qs::crypto::stored_artifact {

engine_error::Result<std::vector<uint8_t>> open_sealed_or_plain(const crypto::UnlockedKeySet* keys,
                                                                ArtifactKind kind,
                                                                std::span<const uint8_t> stored) {
  if (keys == nullptr) return std::vector<uint8_t>(stored.begin(), stored.end());
  return sealed_file::open_sealed_buffer(keys->encryption_subkey(), keys->label(kind), stored);
}

}  // namespace qs::crypto::stored_artifact
