/*
 * Loads image sets, checks them and orders their backups, and offers restore chain resolution for
 * a single manifest. Both loading paths go through read_checked_set, which parses, validates
 * against the id taken from the file name, and then sorts. load_all_image_sets adds the check
 * across sets once every file has passed on its own. One bad set file therefore fails the load of
 * all sets.
 */
#include <algorithm>

#include "hashing/keyed_int.h"
#include "hashing/keyed_text.h"
#include "image_manifests/dependencies/dependencies.h"
#include "image_manifests/image_documents.h"
#include "image_manifests/image_folders.h"
#include "restore_reader/repo_artifacts.h"
#include "image_manifests/image_manifests.h"
#include "image_manifests/set_authority.h"
#include "time/rfc3339.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::image_manifests {

namespace repo_artifacts = restore_reader::repo_artifacts;

namespace {

namespace msg {
constexpr const char* version = "image set {} uses version {}; expected {}";
constexpr const char* identity_mismatch = "image set identity mismatch: file {}.json contains set id {}";
constexpr const char* created_at = "image set {} has an invalid created_at timestamp: {}";
constexpr const char* updated_at = "image set {} has an invalid updated_at timestamp: {}";
constexpr const char* updated_before = "image set {} was updated before it was created";
constexpr const char* foreign_record = "image backup record {} belongs to set {}, not {}";
constexpr const char* duplicate_record = "image set {} contains duplicate or case-colliding backup record id {}";
constexpr const char* bad_sequence = "image set {} contains missing or duplicate sequence {}";
constexpr const char* capture_identity =
    "image backup record {} points at capture manifest {}; capture identity must equal the record identity";
constexpr const char* non_utf8_name = "image set manifest has a non-UTF-8 filename: {}";
}  // namespace msg

engine_error::Result<void> refuse(std::string text) {
  return engine_error::EngineError::message(std::move(text));
}

// The file id must come from the file's own name, because validation compares it with the id
// stored inside. Sorting comes last, so validation sees the backups in document order.
engine_error::Result<ImageSetManifest> read_checked_set(const repo_artifacts::ArtifactReader& artifacts,
                                                        const std::filesystem::path& path,
                                                        std::string_view file_id) {
  ImageSetManifest set = QS_TRY(repo_artifacts::read_image_set_manifest(
      artifacts, crypto::ArtifactKind::image_manifest, path, path.native()));
  QS_CHECK(validate_image_set(set, file_id));
  sort_backups(set);
  return set;
}

}  // namespace

void sort_backups(ImageSetManifest& set) {
  std::stable_sort(set.backups.begin(), set.backups.end(), [](const auto& a, const auto& b) {
    // The id breaks ties so that the order stays defined even for a set whose sequences have not
    // been checked for uniqueness.
    return a.sequence != b.sequence ? a.sequence < b.sequence : a.id < b.id;
  });
}

engine_error::Result<std::filesystem::path> image_set_path(
    const restore_reader::RestoreReader& reader, std::string_view set_id) {
  QS_CHECK(check_image_id(set_id));
  return reader.path / "images" / (std::string(set_id) + ".json");
}

engine_error::Result<void> validate_image_set(const ImageSetManifest& set,
                                              std::string_view file_id) {
  // The version is checked first, and the message uses the file id because the set's own id has
  // not been checked yet.
  if (set.version != 1) return refuse(util::fmt(msg::version, file_id, set.version, 1));
  QS_CHECK(check_image_id(file_id));
  QS_CHECK(check_image_id(set.set_id));
  // Both ids have passed the id rule by now, so a mismatch means two well-formed but different
  // ids. The comparison is exact, including case.
  if (set.set_id != file_id) return refuse(util::fmt(msg::identity_mismatch, file_id, set.set_id));
  auto created = time::rfc3339::parse(set.created_at);
  if (!created.ok())
    return refuse(util::fmt(msg::created_at, set.set_id, repo_artifacts::parser_text(created.error())));
  auto updated = time::rfc3339::parse(set.updated_at);
  if (!updated.ok())
    return refuse(util::fmt(msg::updated_at, set.set_id, repo_artifacts::parser_text(updated.error())));
  // Instants are compared, not text, so timestamps with different offsets are ordered correctly:
  // 10:00+02:00 is 08:00Z and so earlier than 09:00Z. Equal instants pass.
  if (updated->instant() < created->instant())
    return refuse(util::fmt(msg::updated_before, set.set_id));

  hashing::KeyedTextSet ids;
  hashing::KeyedIntSet<uint64_t> sequences;
  ids.reserve(set.backups.size());
  sequences.reserve(set.backups.size());
  for (const auto& record : set.backups) {
    QS_CHECK(check_image_id(record.id));
    QS_CHECK(check_image_id(record.set_id));
    if (record.set_id != set.set_id)
      return refuse(util::fmt(msg::foreign_record, record.id, record.set_id, set.set_id));
    // Ids are compared in lower case because they name files, and Img-1 and img-1 would be the
    // same file where case is ignored.
    if (!ids.insert(util::text::ascii_lower(record.id)).second)
      return refuse(util::fmt(msg::duplicate_record, set.set_id, record.id));
    // Zero stands for a missing sequence. Sequences must be unique but need not be contiguous or
    // in order here: 3, 1 passes, while 1, 2, 2 is refused at the second 2.
    if (record.sequence == 0 || !sequences.insert(record.sequence).second) {
      return refuse(util::fmt(msg::bad_sequence, set.set_id, record.sequence));
    }
    // A record without a capture manifest id is accepted; one that has it must repeat the record
    // id exactly.
    if (record.capture_manifest_id) {
      if (!check_image_id(*record.capture_manifest_id).ok() || *record.capture_manifest_id != record.id) {
        return refuse(util::fmt(msg::capture_identity, record.id, *record.capture_manifest_id));
      }
    }
  }
  return engine_error::success();
}

engine_error::Result<std::optional<ImageSetManifest>> load_image_set(
    const repo_artifacts::ArtifactReader& artifacts, std::string_view set_id) {
  const std::filesystem::path path = QS_TRY(image_set_path(artifacts.reader(), set_id));
  // Links are not followed, so a dangling link is not taken for an absent set but goes on to the
  // read.
  if (!platform::stat_path_nofollow(path).ok()) return std::optional<ImageSetManifest>();
  return std::optional<ImageSetManifest>(QS_TRY(read_checked_set(artifacts, path, set_id)));
}

engine_error::Result<std::optional<ImageSetManifest>> load_image_set(
    const restore_reader::RestoreReader& reader, std::string_view set_id) {
  return load_image_set(repo_artifacts::ArtifactReader(reader), set_id);
}

engine_error::Result<std::vector<ImageSetManifest>> load_all_image_sets(
    const repo_artifacts::ArtifactReader& artifacts) {
  const restore_reader::RestoreReader& reader = artifacts.reader();
  auto entries = QS_TRY(list_repository_folder(reader.path, "images"));
  std::vector<ImageSetManifest> sets;
  if (!entries) return sets;
  const std::filesystem::path dir = reader.path / "images";
  for (const auto& entry : *entries) {
    const std::filesystem::path path = dir / entry.name;
    // This runs before the name and kind filters, so an undecodable name fails the whole load even
    // on an entry that would have been skipped, such as a folder.
    if (!util::text::is_valid_utf8(entry.name)) {
      return engine_error::EngineError::message(
          util::fmt(msg::non_utf8_name, util::text::to_valid_utf8(path.native())));
    }
    const std::string& name = entry.name;
    if (name.size() < 5 || !name.ends_with(".json") || name.starts_with(".tmp-")) continue;
    if (entry.kind == platform::FileKind::directory || entry.kind == platform::FileKind::symlink) continue;
    // The id is the name without its five-character suffix: daily.json gives daily. A file named
    // just .json gives an empty id, which validation refuses.
    sets.push_back(QS_TRY(read_checked_set(artifacts, path, std::string_view(name).substr(0, name.size() - 5))));
  }
  // Each set is already valid by itself here; this check needs them all together, so it cannot run
  // inside the loop.
  QS_CHECK(set_authority::check_set_authority(sets));
  // Set ids equal their file names without the suffix, so they are distinct and an unstable sort
  // gives one fixed order.
  std::sort(sets.begin(), sets.end(), [](const auto& a, const auto& b) { return a.set_id < b.set_id; });
  return sets;
}

engine_error::Result<std::vector<ImageSetManifest>> load_all_image_sets(
    const restore_reader::RestoreReader& reader) {
  // The temporary reader lives until the call returns, which is long enough because the sets are
  // returned by value.
  return load_all_image_sets(repo_artifacts::ArtifactReader(reader));
}

engine_error::Result<ImageCaptureManifest> resolve_image_restore_chain(
    const restore_reader::RestoreReader& reader, const ImageCaptureManifest& manifest) {
  const repo_artifacts::ArtifactReader artifacts(reader);
  // This cache starts empty and lasts for one call, so it reads the set and captures it needs
  // afresh. The composed manifest is returned by value and does not depend on it.
  ImageDocuments documents(artifacts);
  return documents.resolve_restore_chain(manifest);
}

}  // namespace qs::image_manifests
