/*
 * Keeps the artifact counters of a chain verification and passes the artifact check on to
 * verify_recorded_external_artifact. Records without an artifact leave the counters unchanged. The
 * caller keeps the order: count_verified_artifact looks at no check result, so it must run only
 * after the checks have passed.
 */
#include "image_external/artifact_step.h"

#include <limits>

namespace qs::external_artifacts {

void count_recorded_artifact(const image_records::ImageBackupRecord& record, ExternalArtifactCounters& counters) {
  if (!record.external_image_artifact) return;
  ++counters.external_image_artifact_count;
  uint64_t bytes = record.external_image_artifact->bytes_written;
  // The free room is computed first because the sum itself could wrap: with 10 bytes of room, an
  // artifact of 25 adds 10.
  uint64_t room = std::numeric_limits<uint64_t>::max() - counters.external_image_artifact_bytes;
  counters.external_image_artifact_bytes += bytes > room ? room : bytes;
}

std::optional<std::string> check_recorded_artifact(const ArtifactRepository& repository,
                                                   const image_records::ImageBackupRecord& record,
                                                   std::string_view backup_id,
                                                   const std::optional<std::string>& passphrase,
                                                   const RestoredOutputsCheck& check_restored_outputs) {
  return verify_recorded_external_artifact(repository, record, backup_id, passphrase, check_restored_outputs);
}

void count_verified_artifact(const image_records::ImageBackupRecord& record, ExternalArtifactCounters& counters) {
  if (record.external_image_artifact) ++counters.verified_external_image_artifact_count;
}

}  // namespace qs::external_artifacts
