// Capture manifests and image sets of a repository's disk-image backups.
//
//   images/manifests/<backup id>.json          capture manifest
//   metadata/image-manifests/<backup id>.json  its mirror copy
//   images/<set id>.json                       image set
//
// A capture manifest describes one backup: disks, captured partitions with their blocks,
// totals and the dependency identity. An image set holds one record per backup of a family of
// full, differential and incremental images; across all sets every set id, record id, capture
// manifest and sequence has one owner (set_authority.h). Everything is read as a typed
// image-manifest artifact and refused at the first rule it breaks; every id passes the image id
// rule before it names a file. Declared sizes and counts are only compared, never used to size
// an allocation, and sums and products are checked for overflow.
//
// Every loader has two forms: one reads through the caller's ArtifactReader (an operation reading
// many documents checks the repository's identity once), the other through one of its own.
//
// Reads only; no state between calls; callable from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "image_manifests/image_ids.h"
#include "records/image/image_capture.h"
#include "records/image/image_set.h"
#include "restore_reader/repo_artifacts.h"
#include "restore_reader/restore_reader.h"

namespace qs::image_manifests {

using records::image_records::ImageBlockRef;
using records::image_records::ImageCaptureManifest;
using records::image_records::ImagePartitionCapture;
using records::image_records::ImageSetManifest;

// ---- capture manifests ----

std::filesystem::path capture_manifests_dir(const restore_reader::RestoreReader& reader);
[[nodiscard]] engine_error::Result<std::filesystem::path> capture_manifest_path(
    const restore_reader::RestoreReader& reader, std::string_view backup_id);
// "*.json" files of images/manifests that are neither folders nor links and do not begin with
// ".tmp-", sorted by name; empty when the folder does not exist.
[[nodiscard]] engine_error::Result<std::vector<std::filesystem::path>> list_capture_manifest_files(
    const restore_reader::RestoreReader& reader);
[[nodiscard]] engine_error::Result<ImageCaptureManifest> load_capture_manifest(
    const restore_reader::repo_artifacts::ArtifactReader& artifacts, std::string_view backup_id);
[[nodiscard]] engine_error::Result<ImageCaptureManifest> load_capture_manifest(
    const restore_reader::RestoreReader& reader, std::string_view backup_id);
[[nodiscard]] engine_error::Result<void> validate_capture_manifest(
    const ImageCaptureManifest& manifest, std::string_view expected_id);
// `strict` (a full image) also requires every expected block.
[[nodiscard]] engine_error::Result<void> check_manifest_layout(const ImageCaptureManifest& manifest,
                                                               bool strict);
[[nodiscard]] engine_error::Result<void> check_block_geometry(
    const ImagePartitionCapture& partition, const ImageBlockRef& block);
// Success when the mirror of `backup_id` reads, validates and equals `manifest` field by field.
[[nodiscard]] engine_error::Result<void> check_capture_manifest_mirror(
    const restore_reader::repo_artifacts::ArtifactReader& artifacts, std::string_view backup_id,
    const ImageCaptureManifest& manifest);
// The manifest, when its mirror reads, validates and equals it field by field.
[[nodiscard]] engine_error::Result<ImageCaptureManifest> load_capture_manifest_with_mirror(
    const restore_reader::repo_artifacts::ArtifactReader& artifacts, std::string_view backup_id);
[[nodiscard]] engine_error::Result<ImageCaptureManifest> load_capture_manifest_with_mirror(
    const restore_reader::RestoreReader& reader, std::string_view backup_id);

// ---- image sets ----

[[nodiscard]] engine_error::Result<std::filesystem::path> image_set_path(
    const restore_reader::RestoreReader& reader, std::string_view set_id);
// The checked set with its backups ordered; nothing when its file does not exist.
[[nodiscard]] engine_error::Result<std::optional<ImageSetManifest>> load_image_set(
    const restore_reader::repo_artifacts::ArtifactReader& artifacts, std::string_view set_id);
[[nodiscard]] engine_error::Result<std::optional<ImageSetManifest>> load_image_set(
    const restore_reader::RestoreReader& reader, std::string_view set_id);
// Every set file directly in images/, checked one by one and across sets, ordered by set id.
[[nodiscard]] engine_error::Result<std::vector<ImageSetManifest>> load_all_image_sets(
    const restore_reader::repo_artifacts::ArtifactReader& artifacts);
[[nodiscard]] engine_error::Result<std::vector<ImageSetManifest>> load_all_image_sets(
    const restore_reader::RestoreReader& reader);
[[nodiscard]] engine_error::Result<void> validate_image_set(const ImageSetManifest& set,
                                                            std::string_view file_id);
// Backups ordered by sequence, then id.
void sort_backups(ImageSetManifest& set);
// The composed manifest of the capture's restore chain within its set.
[[nodiscard]] engine_error::Result<ImageCaptureManifest> resolve_image_restore_chain(
    const restore_reader::RestoreReader& reader, const ImageCaptureManifest& manifest);

// ---- orphan capture manifests ----

struct OrphanManifestCause {
  bool refuse_removal = false;
  std::string explanation;
};
// Why a capture manifest has no complete set record, from its capture checkpoint. Never fails.
OrphanManifestCause explain_orphan_manifest(const restore_reader::RestoreReader& reader,
                                            std::string_view backup_id);

}  // namespace qs::image_manifests
