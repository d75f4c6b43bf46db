// The recorded external image artifact of an image backup: finding the exported file (inside
// the repository folder, in the repository store, or at its recorded output path), staging it,
// restoring its chain into raw disk images in a private temporary folder, and handing those
// images to the caller's check. Every staging folder is removed afterwards, however the check
// ends.
//
// Paths named by repository documents are confined: a local artifact must lie inside the
// repository folder, reached without links, and be a regular file; anything else counts as not
// there.
//
// The capture manifests and image sets come from the run's image documents (image_manifests),
// image ids are checked by image_manifests. Runs on the caller's thread, one record at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine_error/result.h"
#include "image_external/external_layout/external_chain.h"
#include "image_manifests/image_documents.h"
#include "records/image/image_capture.h"
#include "records/image/image_set.h"
#include "restore_reader/restore_reader.h"
#include "store/repo_store/repository_store.h"

namespace qs::verify_image::external_artifacts {

namespace msg {
inline constexpr std::string_view set_missing = "image set {} is missing for recorded external artifact {}";
inline constexpr std::string_view backup_not_in_set = "image set {} does not contain backup {}";
inline constexpr std::string_view no_artifact = "image backup {} has no recorded external image artifact";
inline constexpr std::string_view artifact_missing = "recorded external image artifact does not exist: {}";
inline constexpr std::string_view encrypted_without_passphrase =
    "recorded external image artifact is encrypted and cannot be verified without a passphrase";
inline constexpr std::string_view staging_failed = "failed to stage recorded external image verification: {}";
inline constexpr std::string_view restore_failed = "recorded external image artifact restore failed: {}";
inline constexpr std::string_view byte_verification_failed =
    "recorded external image artifact byte verification failed: {}";
}  // namespace msg

// The check of restored raw images against the repository's capture of the backup; the number
// of blocks verified, or the first failure.
using RestoredOutputsCheck = std::function<engine_error::Result<uint64_t>(
    std::string_view backup_id, const image_external::external_layout::ExternalImageRestore& restore)>;

std::optional<std::string> normalize_artifact_relative_path(std::string_view path);
std::string default_artifact_relative_path(std::string_view set_id, std::string_view backup_id);

// Where an artifact was found; a staging copy's folder is removed when this is destroyed.
class ArtifactLocation {
 public:
  ArtifactLocation(std::filesystem::path artifact, std::optional<std::filesystem::path> staging)
      : artifact_(std::move(artifact)), staging_(std::move(staging)) {}
  ~ArtifactLocation();
  ArtifactLocation(ArtifactLocation&& other) noexcept;
  ArtifactLocation& operator=(ArtifactLocation&&) = delete;
  ArtifactLocation(const ArtifactLocation&) = delete;
  const std::filesystem::path& artifact() const { return artifact_; }
  const std::optional<std::filesystem::path>& staging() const { return staging_; }

 private:
  std::filesystem::path artifact_;
  std::optional<std::filesystem::path> staging_;
};

// Finds the file of an artifact recorded for `backup_id` of set `set_id` (which passed the
// image id rule) in the reader's repository; its store is opened only when the folder lacks
// the file.
engine_error::Result<ArtifactLocation> locate_recorded_artifact(
    const restore_reader::RestoreReader& reader, std::string_view set_id, std::string_view backup_id,
    const records::image_records::ExternalImageExportReport& report);

// The store's object `key` copied into a new private staging folder as "<backup_id>.mrimgx";
// nothing when the store lacks the object.
engine_error::Result<std::optional<ArtifactLocation>> stage_store_artifact(const store::RepositoryStore& store,
                                                                           std::string_view key,
                                                                           std::string_view backup_id);

// Restores the artifact of `backup_id`, found through its capture manifest and image set, into
// `target_folder`; only the ranges `compared_extents` names when it is set (see
// ExternalRestoreOptions).
engine_error::Result<image_external::external_layout::ExternalImageRestore> restore_recorded_artifact(
    image_manifests::ImageDocuments& documents, std::string_view backup_id,
    const std::filesystem::path& target_folder, const std::optional<std::string>& passphrase,
    const image_external::external_layout::ComparedExtents& compared_extents);

// Nothing when there is nothing to report, else the text of one issue; never fails otherwise.
std::optional<std::string> verify_recorded_external_artifact(
    image_manifests::ImageDocuments& documents, const records::image_records::ImageBackupRecord& record,
    std::string_view backup_id, const std::optional<std::string>& passphrase,
    const image_external::external_layout::ComparedExtents& compared_extents,
    const RestoredOutputsCheck& check_restored_outputs);

}  // namespace qs::verify_image::external_artifacts
