// The recorded-artifact steps of the image chain verification for one complete backup record:
// counting the artifact before anything is loaded, checking it (staged restore and the check of
// the restored images, given by the caller), and counting it as verified when every check of the
// record passed.
//
// Plain functions over a counters value owned by the caller; one verification thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "image_external/external_artifacts.h"
#include "records/image_set.h"

namespace qs::external_artifacts {

struct ExternalArtifactCounters {
  uint64_t external_image_artifact_count = 0;
  uint64_t verified_external_image_artifact_count = 0;
  uint64_t external_image_artifact_bytes = 0;
};

// Before the record's manifest is loaded: a recorded artifact counts, with its bytes (the sum
// stops at the largest 64-bit value instead of wrapping).
void count_recorded_artifact(const image_records::ImageBackupRecord& record, ExternalArtifactCounters& counters);

// After the record's chain checks passed: nothing, or the issue text of its artifact.
std::optional<std::string> check_recorded_artifact(const ArtifactRepository& repository,
                                                   const image_records::ImageBackupRecord& record,
                                                   std::string_view backup_id,
                                                   const std::optional<std::string>& passphrase,
                                                   const RestoredOutputsCheck& check_restored_outputs);

// When every check of the record passed, its artifact counts as verified.
void count_verified_artifact(const image_records::ImageBackupRecord& record, ExternalArtifactCounters& counters);

}  // namespace qs::external_artifacts
