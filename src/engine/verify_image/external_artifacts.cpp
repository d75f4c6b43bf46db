/*
 * Proves that a backup's exported image file can still be restored, by finding the file, restoring
 * it to raw disks in a temporary folder and passing those to a caller's check. Control runs from
 * the verifying function through the restoring one to the locating one, which tries the repository
 * folder, then the store, then the recorded output path. Temporary folders belong to objects whose
 * destructors delete them, so those objects must outlive the use of the files inside. Inner steps
 * return errors as results, and the outermost step turns them into report text.
 */
#include "verify_image/external_artifacts.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>

#include "image_external/staging_folders.h"
#include "image_manifests/image_ids.h"
#include "platform/platform.h"
#include "util/format.h"

namespace qs::verify_image::external_artifacts {

namespace external_layout = image_external::external_layout;
namespace staging_folders = image_external::staging_folders;

namespace {

// default_artifact_relative_path spells out this same prefix, so the two must change together.
constexpr std::string_view k_relative_root = "images/external/";
// Bounds the memory of a copy: a 20 MiB object is read as 8, 8 and 4 MiB.
constexpr uint64_t k_copy_chunk = 8ull * 1024 * 1024;

std::string forward_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The folder's own path for `relative` when that names a regular file reached from the folder
// without any link; nothing when it does not (missing, a link, a FIFO, a device, a folder).
std::optional<std::filesystem::path> confined_regular_file(const std::filesystem::path& folder,
                                                           const std::filesystem::path& relative) {
  if (relative.empty() || !relative.has_filename()) return std::nullopt;
  // The first element of an absolute path is its root directory, which is refused here because
  // `folder / relative` would otherwise drop the folder altogether.
  for (const auto& part : relative) {
    if (part == ".." || part == "." || part.has_root_directory()) return std::nullopt;
  }
  auto root = platform::open_path(folder, O_RDONLY | O_DIRECTORY);
  if (!root.ok()) return std::nullopt;
  auto parent = platform::open_beneath(*root, relative.parent_path(), O_RDONLY | O_DIRECTORY);
  if (!parent.ok()) return std::nullopt;
  // The last name is examined without following it, so a symbolic link shows its own kind and
  // fails the test below even when it points to a regular file.
  auto st = platform::stat_at_nofollow(*parent, relative.filename().string());
  if (!st.ok() || st->kind != platform::FileKind::regular) return std::nullopt;
  return folder / relative;
}

// The part of an absolute path below the repository folder; nothing when it lies elsewhere.
std::optional<std::filesystem::path> relative_to_folder(const std::filesystem::path& folder,
                                                        const std::filesystem::path& candidate) {
  if (!candidate.is_absolute()) return std::nullopt;
  std::filesystem::path normal = candidate.lexically_normal();
  // The folder is tried under two spellings, as given and with links resolved. If /repo links to
  // /mnt/a, a recorded /mnt/a/x.mrimgx matches only the second.
  std::vector<std::filesystem::path> roots{std::filesystem::absolute(folder).lexically_normal()};
  if (auto canonical = platform::canonical_path(folder); canonical.ok()) roots.push_back(*canonical);
  for (const auto& root : roots) {
    std::filesystem::path rel = normal.lexically_relative(root);
    // An empty result means the paths have no common base, and "." means the candidate is the
    // folder itself.
    if (rel.empty() || rel == ".") continue;
    // Compares the whole first component, so a file named "..x" inside the folder still counts as
    // inside.
    if (*rel.begin() == "..") continue;
    return rel;
  }
  return std::nullopt;
}

engine_error::Result<std::filesystem::path> copy_store_object(const store::RepositoryStore& store,
                                                              std::string_view key,
                                                              const std::filesystem::path& file) {
  uint64_t size = QS_TRY(store::repo_store::object_size(store, key));
  platform::Fd out = QS_TRY(platform::create_new_file(file));
  for (uint64_t offset = 0; offset < size;) {
    uint64_t length = std::min(k_copy_chunk, size - offset);
    std::vector<uint8_t> chunk =
        QS_TRY(store::repo_store::read_object_range(store, key, offset, length));
    if (chunk.empty()) break;
    QS_CHECK(platform::pwrite_all(out, chunk, offset));
    // Advances by the bytes received rather than the bytes asked for, so a short read continues
    // where it stopped.
    offset += chunk.size();
  }
  // Write errors that surface only on flushing fail the copy here, before the restore reads the
  // file.
  QS_CHECK(platform::fsync(out));
  return file;
}

// Removes a staging folder when the check leaves, by whatever way it leaves.
class StagingGuard {
 public:
  explicit StagingGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~StagingGuard() { platform::remove_tree(path_); }
  // A copied guard would delete the folder while the other one still relies on it.
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace

// Converts separators and refuses odd parts, but never collapses them:
// "images\external\s1\b1.mrimgx" becomes "images/external/s1/b1.mrimgx", while
// "images/external/../x" gives nothing. The result serves both as a path below the repository
// folder and as a store key.
std::optional<std::string> normalize_artifact_relative_path(std::string_view path) {
  std::string text = forward_slashes(path);
  if (text.rfind(k_relative_root, 0) != 0) return std::nullopt;
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    std::string_view part = std::string_view(text).substr(start, slash == std::string::npos ? std::string::npos
                                                                                            : slash - start);
    // An empty part comes from a doubled or trailing slash, so the bare prefix "images/external/"
    // is refused too.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return text;
}

std::string default_artifact_relative_path(std::string_view set_id, std::string_view backup_id) {
  return util::fmt("images/external/{}/{}.mrimgx", set_id, backup_id);
}

ArtifactLocation::~ArtifactLocation() {
  // An artifact used in place has no staging folder, so nothing in the repository is deleted.
  if (staging_) platform::remove_tree(*staging_);
}

ArtifactLocation::ArtifactLocation(ArtifactLocation&& other) noexcept
    : artifact_(std::move(other.artifact_)), staging_(std::move(other.staging_)) {
  // A moved-from optional still holds a value, so without the reset the source's destructor would
  // also call remove_tree.
  other.staging_.reset();
}

engine_error::Result<std::optional<ArtifactLocation>> stage_store_artifact(const store::RepositoryStore& store,
                                                                           std::string_view key,
                                                                           std::string_view backup_id) {
  bool exists = QS_TRY(store::repo_store::object_exists(store, key));
  if (!exists) return std::optional<ArtifactLocation>();
  std::filesystem::path staging =
      QS_TRY(staging_folders::make_staging_folder(platform::temporary_directory()));
  // The location takes charge of the folder before the copy starts, so a failed copy removes the
  // folder and the partial file with it.
  std::optional<ArtifactLocation> location(std::in_place, staging / util::fmt("{}.mrimgx", backup_id), staging);
  QS_CHECK(copy_store_object(store, key, location->artifact()));
  return location;
}

engine_error::Result<ArtifactLocation> locate_recorded_artifact(
    const restore_reader::RestoreReader& reader, std::string_view set_id, std::string_view backup_id,
    const records::image_records::ExternalImageExportReport& report) {
  std::string default_path = default_artifact_relative_path(set_id, backup_id);
  std::optional<std::string> relative;
  // A recorded relative path takes precedence. If it is refused, `relative` stays empty and only
  // the output path is tried, even for a repository-managed artifact.
  if (report.repo_relative_path) {
    relative = normalize_artifact_relative_path(*report.repo_relative_path);
  } else if (report.repo_managed) {
    relative = default_path;
  } else {
    std::string output = forward_slashes(report.output_path);
    // Matches the end of the output path, so an export written under
    // "D:\old\images\external\s1\b1.mrimgx" is found after the repository has moved. The length
    // test comes first because the subtraction would wrap on a shorter path.
    if (output.size() >= default_path.size() &&
        output.compare(output.size() - default_path.size(), default_path.size(), default_path) == 0) {
      relative = default_path;
    }
  }
  if (relative) {
    if (auto local = confined_regular_file(reader.path, *relative)) return ArtifactLocation(*local, std::nullopt);
    // Only a missing object lets the search go on; a store error ends it.
    std::optional<ArtifactLocation> staged =
        QS_TRY(stage_store_artifact(restore_reader::open_repository_store(reader), *relative, backup_id));
    if (staged) return std::move(*staged);
  }
  if (auto rel = relative_to_folder(reader.path, std::filesystem::path(report.output_path))) {
    if (auto local = confined_regular_file(reader.path, *rel)) return ArtifactLocation(*local, std::nullopt);
  }
  return engine_error::EngineError::message(util::fmt(msg::artifact_missing, report.output_path));
}

engine_error::Result<external_layout::ExternalImageRestore> restore_recorded_artifact(
    image_manifests::ImageDocuments& documents, std::string_view backup_id,
    const std::filesystem::path& target_folder, const std::optional<std::string>& passphrase,
    const external_layout::ComparedExtents& compared_extents) {
  QS_CHECK(image_manifests::check_image_id(backup_id));
  const records::image_records::ImageCaptureManifest& manifest =
      *QS_TRY(documents.capture_manifest_with_mirror(backup_id));
  // A null pointer means the set does not exist, while a failure to load it leaves through QS_TRY.
  const records::image_records::ImageSetManifest* set = QS_TRY(documents.image_set(manifest.set_id));
  if (set == nullptr)
    return engine_error::EngineError::message(
        util::fmt(msg::set_missing, manifest.set_id, backup_id));
  const records::image_records::ImageBackupRecord* record = nullptr;
  for (const auto& candidate : set->backups) {
    // A record may be known by its own id or by that of its capture manifest; the first match
    // wins.
    if (candidate.id == backup_id || candidate.capture_manifest_id == backup_id) {
      record = &candidate;
      break;
    }
  }
  if (record == nullptr)
    return engine_error::EngineError::message(
        util::fmt(msg::backup_not_in_set, manifest.set_id, backup_id));
  if (!record->external_image_artifact)
    return engine_error::EngineError::message(util::fmt(msg::no_artifact, backup_id));

  // Held in a local until the restore returns, because a staged copy is deleted together with it.
  ArtifactLocation location = QS_TRY(locate_recorded_artifact(documents.artifacts().reader(), manifest.set_id,
                                                               backup_id, *record->external_image_artifact));
  external_layout::ExternalRestoreOptions options;
  // A restored disk larger than any captured disk cannot match the capture; refusing it first
  // keeps a hostile size from filling the temporary folder.
  if (!manifest.disks.empty()) {
    // One limit serves all disks: captured disks of 500 GB and 2 TB allow up to 2 TB for each.
    uint64_t largest = 0;
    for (const auto& disk : manifest.disks) largest = std::max(largest, disk.size_bytes);
    options.max_disk_size = largest;
  }
  options.compared_extents = compared_extents;
  return external_layout::restore_external_image_set(location.artifact(), target_folder, passphrase, options);
}

std::optional<std::string> verify_recorded_external_artifact(
    image_manifests::ImageDocuments& documents, const records::image_records::ImageBackupRecord& record,
    std::string_view backup_id, const std::optional<std::string>& passphrase,
    const external_layout::ComparedExtents& compared_extents,
    const RestoredOutputsCheck& check_restored_outputs) {
  if (!record.external_image_artifact) return std::nullopt;
  // Decided from the record alone, before a folder is made or the artifact is looked for.
  if (!passphrase && !record.external_image_artifact->portable_artifact_plaintext) {
    return std::string(msg::encrypted_without_passphrase);
  }
  // The id is checked before the folder is made; the restore would refuse it with the same words.
  if (auto checked = image_manifests::check_image_id(backup_id); !checked.ok()) {
    return util::fmt(msg::restore_failed, engine_error::display_engine_error(checked.error()));
  }
  auto staging = staging_folders::make_staging_folder(platform::temporary_directory());
  if (!staging.ok())
    return util::fmt(msg::staging_failed, engine_error::display_engine_error(staging.error()));
  // Declared before `restored` and so destroyed after it; the raw images stay on disk while the
  // caller's check reads them.
  StagingGuard guard(*staging);
  auto restored = restore_recorded_artifact(documents, backup_id, *staging, passphrase, compared_extents);
  if (!restored.ok())
    return util::fmt(msg::restore_failed, engine_error::display_engine_error(restored.error()));
  // The number of verified blocks is dropped, since only success or failure matters here.
  auto checked = check_restored_outputs(backup_id, *restored);
  if (!checked.ok())
    return util::fmt(msg::byte_verification_failed,
                     engine_error::display_engine_error(checked.error()));
  return std::nullopt;
}

}  // namespace qs::verify_image::external_artifacts
