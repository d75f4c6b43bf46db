// Dependency identities and restore chains of image backups.
//
// A capture manifest and its image-set record both carry an `ImageDependencyIdentity` naming
// the backups a restore needs before this one (full image first, parent last). The checks here
// decide whether one identity fits its kind, whether a record binds its capture, which capture
// manifests make up a backup's restore chain, and what the chain composes to: the partitions and
// blocks a restore of the last backup writes.
//
// Chains are resolved iteratively over the target's own list of ids with a visited set, so a
// backup naming itself, two ids equal but for letter case, or a base later than its dependant
// are refused rather than followed. Pure functions apart from the capture loader handed in;
// they keep no state and may run on any thread.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "records/image/image_capture.h"
#include "records/image/image_set.h"

namespace qs::image_manifests::dependencies {

using records::image_records::ImageBackupKind;
using records::image_records::ImageBackupRecord;
using records::image_records::ImageCaptureManifest;
using records::image_records::ImageDependencyIdentity;
using records::image_records::ImageSetManifest;

// The restore chain: full image first, the target last.
using RestoreChain = std::vector<ImageCaptureManifest>;

// Loads and validates the capture manifest of a backup id together with its mirror.
using CaptureLoader =
    std::function<engine_error::Result<ImageCaptureManifest>(std::string_view backup_id)>;

// Sequence 0, no parent, no base, no required ids.
bool is_empty_identity(const ImageDependencyIdentity& identity);

[[nodiscard]] engine_error::Result<void> validate_dependency_identity(
    std::string_view backup_id, ImageBackupKind kind, const ImageDependencyIdentity& identity);
// A full image with the empty identity passes at once; every other manifest must pass the rule.
[[nodiscard]] engine_error::Result<void> validate_manifest_dependency(
    const ImageCaptureManifest& manifest);

// The first record whose id, or capture manifest id, equals `id`.
[[nodiscard]] engine_error::Result<const ImageBackupRecord*> find_set_record(
    const ImageSetManifest& set, std::string_view id);
[[nodiscard]] engine_error::Result<void> check_record_binds_manifest(
    const ImageBackupRecord& record, const ImageCaptureManifest& manifest);
[[nodiscard]] engine_error::Result<RestoreChain> resolve_dependency_chain(
    const CaptureLoader& load, const ImageSetManifest& set, const ImageCaptureManifest& target);
[[nodiscard]] engine_error::Result<void> check_chain_kinds(const RestoreChain& chain);
[[nodiscard]] engine_error::Result<ImageCaptureManifest> compose_restore_chain(
    const RestoreChain& chain);

}  // namespace qs::image_manifests::dependencies
