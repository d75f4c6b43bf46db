// Opening a stored artifact that is sealed in an encrypted repository and plain otherwise.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/artifact_kind.h"
#include "crypto/key_set.h"
#include "engine_error/result.h"

namespace qs::crypto::stored_artifact {

// With a key set (non-null), opens `stored` as a sealed buffer under the encryption subkey and
// the label of `kind`, passing its error on unchanged; without one, returns a copy of `stored`
// as it is, even when it happens to begin with the sealed-buffer magic.
engine_error::Result<std::vector<uint8_t>> open_sealed_or_plain(const crypto::UnlockedKeySet* keys,
                                                                ArtifactKind kind,
                                                                std::span<const uint8_t> stored);

}  // namespace qs::crypto::stored_artifact
