// ArtifactKind: which associated-data label of a key set seals and opens a stored object. The
// kind changes only the associated data, never the key. Storage code includes this header to
// name the kind of what it reads and writes without depending on the rest of the crypto module.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qs::crypto {

// The numeric values are the index of the kind's label in an UnlockedKeySet.
enum class ArtifactKind : uint8_t {
  pack = 0,
  index = 1,
  snapshot = 2,
  image_manifest = 3,
  image_object = 4,
  report = 5,
};

inline constexpr size_t k_artifact_kind_count = 6;

inline constexpr std::array<ArtifactKind, k_artifact_kind_count> k_all_artifact_kinds = {
    ArtifactKind::pack,           ArtifactKind::index,        ArtifactKind::snapshot,
    ArtifactKind::image_manifest, ArtifactKind::image_object, ArtifactKind::report,
};

// The word that names the kind inside its associated-data label.
constexpr std::string_view artifact_kind_word(ArtifactKind kind) {
  switch (kind) {
    case ArtifactKind::pack: return "pack";
    case ArtifactKind::index: return "index";
    case ArtifactKind::snapshot: return "snapshot";
    case ArtifactKind::image_manifest: return "image-manifest";
    case ArtifactKind::image_object: return "image-object";
    case ArtifactKind::report: return "report";
  }
  return "pack";
}

}  // namespace qs::crypto
