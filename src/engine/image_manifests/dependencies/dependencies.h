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
// are refused rather than followed. A run resolving the chains of a set one backup after another
// extends the chain it resolved last instead, checking only the links that differ, so a chain of
// n links costs n steps, not n² (extend_dependency_chain). Pure functions apart from the capture
// loader handed in; they keep no state and may run on any thread.
#pragma once

#include <functional>
#include <optional>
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

// The restore chain: full image first, the target last. The captures stay with whoever holds
// them (the loader's owner, the caller for the target) while the chain is in use.
using RestoreChain = std::vector<const ImageCaptureManifest*>;

// Loads and validates the capture manifest of a backup id together with its mirror; the capture
// stays where it is while the chain is in use.
using CaptureLoader =
    std::function<engine_error::Result<const ImageCaptureManifest*>(std::string_view backup_id)>;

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
// What resolve_dependency_chain(load, set, target) gives, when `chain` is what it gave with the
// same loader and set for the backup `target` requires last, and `target` requires exactly that
// chain's backups: the links they share are not checked again. Nothing when `target` does not
// extend `chain` so, or when `load` does not give back, for that backup, the very capture
// `chain` ends with; the caller then resolves `target` whole.
[[nodiscard]] std::optional<engine_error::Result<RestoreChain>> extend_dependency_chain(
    const CaptureLoader& load, const ImageSetManifest& set, RestoreChain chain,
    const ImageCaptureManifest& target);
[[nodiscard]] engine_error::Result<void> check_chain_kinds(const RestoreChain& chain);
[[nodiscard]] engine_error::Result<ImageCaptureManifest> compose_restore_chain(
    const RestoreChain& chain);

}  // namespace qs::image_manifests::dependencies
