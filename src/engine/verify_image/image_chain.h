// The image side of a verification run: the capture manifests of disk-image backups
// (`images/manifests/<backup_id>.json`) and the image sets (`images/<set_id>.json`) whose restore
// chains the last phase checks.
//
// This build has no reader for image capture manifests or image sets. Rather than let a
// repository holding disk-image backups pass as healthy unchecked, every capture manifest found
// is reported as unreadable and every image set as an image chain issue; a repository without
// either has nothing for this phase to do. Reads only; runs on the calling thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include "engine_error/result.h"
#include "restore_reader/restore_reader.h"
#include "verify/report.h"

namespace qs::verify_image {

namespace msg {
inline constexpr std::string_view manifest_unreadable = "image capture manifests cannot be read by this build";
inline constexpr std::string_view set_unchecked = "image set {} cannot be checked by this build";
}  // namespace msg

// What the driver takes from one capture manifest.
struct CaptureManifestReferences {
  uint64_t total_bytes = 0;
  std::vector<std::string> block_hashes;
};

struct ImageChainSummary {
  std::vector<verify::ImageChainIssue> issues;
  uint64_t verified_image_chain_count = 0;
  uint64_t external_image_artifact_count = 0;
  uint64_t verified_external_image_artifact_count = 0;
  uint64_t external_image_artifact_bytes = 0;
};

// Regular files of `images/manifests/` named "*.json" and not ".tmp-*", sorted; empty when the
// folder cannot be examined.
Result<std::vector<std::filesystem::path>> list_capture_manifest_files(const RestoreReader& reader);

// The references of one capture manifest file.
Result<CaptureManifestReferences> read_capture_manifest(const RestoreReader& reader, const std::filesystem::path& path);

Result<ImageChainSummary> verify_image_chain(const RestoreReader& reader,
                                             const std::set<std::string>& failed_image_manifests,
                                             const std::optional<std::string>& external_image_passphrase);

}  // namespace qs::verify_image
