/*
 * Walks the selected snapshot entries after a restore and gives restored folders their recorded
 * modification time, or answers recorded NTFS security descriptors with an error. Both public
 * passes hand a visitor to one shared walk, which rebuilds each entry's target path and stops at
 * the first error the visitor returns. Each pass opens the target through the restore roots before
 * it acts on the entry. An error discards the running count, while changes already made to earlier
 * folders stay on disk.
 */
#include "restore/folder_metadata.h"

#include <limits>

#include "platform/platform.h"
#include "restore_target/target_identity.h"
#include "util/text.h"

namespace qs::restore {

namespace {

constexpr std::string_view k_creation_out_of_range = "folder creation time is outside the Windows range";
constexpr std::string_view k_interior_nul = "NTFS security descriptor contains an interior NUL";
// ERROR_NOT_SUPPORTED: the answer of a system without NTFS security descriptors.
constexpr std::string_view k_descriptor_not_supported = "applying NTFS security descriptor failed (Win32 error 50)";
// Seconds from 1601-01-01 to 1970-01-01: 134774 days of 86400 seconds.
constexpr int64_t k_unix_to_1601_seconds = 11644473600;

using records::repo_records::EntryKind;
using records::repo_records::ManifestEntry;

// Each selected entry with the target the preview gave it; entries without a safe target are
// passed over silently.
template <class Visit>
engine_error::Result<void> for_each_target(const records::repo_records::Snapshot& snapshot,
                                           const std::vector<RestoreSelectionItem>& selection,
                                           const std::optional<std::string>& base,
                                           const std::filesystem::path& target_root,
                                           bool to_original_location, ParentFolderMode mode,
                                           Visit visit) {
  // Built once for the whole walk, since the folder names depend on the snapshot and not on the
  // entry at hand.
  SourceRootFolderNames names = restore_target::target_identity::build_source_root_folder_names(snapshot);
  for (const ManifestEntry* entry : paths::select_entries(snapshot, selection)) {
    auto relative = paths::relative_target_path(names, *entry, base, to_original_location, mode);
    if (!relative) continue;
    // With a restore to the original location the root can differ from entry to entry, so it is
    // worked out inside the loop.
    std::filesystem::path root = paths::item_target_root(entry->source_root_path, target_root, to_original_location);
    auto target = paths::join_target(root, *relative);
    if (!target) continue;
    QS_CHECK(visit(*entry, *target));
  }
  return engine_error::success();
}

}  // namespace

// Unix time 0 becomes 11644473600 seconds since 1601 and then 116444736000000000 ticks. The lowest
// accepted input is -11644473600, which gives 0 ticks.
std::optional<uint64_t> windows_file_time(int64_t unix_seconds) {
  int64_t since_1601;
  // The sign test must come before the cast below, which would turn a negative count into a huge
  // positive one.
  if (__builtin_add_overflow(unix_seconds, k_unix_to_1601_seconds, &since_1601) || since_1601 < 0) return std::nullopt;
  uint64_t ticks;
  // The unsigned 64-bit product holds at most 1844674407370 whole seconds since 1601; one more
  // overflows and yields nothing.
  if (__builtin_mul_overflow(static_cast<uint64_t>(since_1601), uint64_t{10000000}, &ticks)) return std::nullopt;
  return ticks;
}

engine_error::Result<FolderTimesApplied> apply_folder_times(
    const records::repo_records::Snapshot& snapshot,
    const std::vector<RestoreSelectionItem>& selection,
    const std::optional<std::string>& selection_base, const std::filesystem::path& target_root,
    bool to_original_location, ParentFolderMode mode, const RestoreTargetRoots& roots) {
  FolderTimesApplied applied;
  QS_CHECK(for_each_target(
      snapshot, selection, selection_base, target_root, to_original_location, mode,
      [&](const ManifestEntry& entry,
          const std::filesystem::path& target) -> engine_error::Result<void> {
        if (entry.file_type != EntryKind::Dir) return engine_error::success();
        platform::Fd folder = QS_TRY(target_roots::open_metadata_target(roots, target));
        QS_CHECK(platform::set_modified_time(folder, entry.mtime));
        // Checked after the modification time is set, so a folder refused here already carries its
        // new time but is not counted.
        if (entry.created_at && !windows_file_time(*entry.created_at)) {
          return engine_error::EngineError::message(std::string(k_creation_out_of_range));
        }
        ++applied.modified;
        return engine_error::success();
      }));
  return applied;
}

// A successful return means that no visited file or folder carried a descriptor, so the count is
// 0.
engine_error::Result<uint64_t> apply_security_descriptors(
    const records::repo_records::Snapshot& snapshot,
    const std::vector<RestoreSelectionItem>& selection,
    const std::optional<std::string>& selection_base, const std::filesystem::path& target_root,
    bool to_original_location, ParentFolderMode mode, const RestoreTargetRoots& roots) {
  uint64_t applied = 0;
  QS_CHECK(for_each_target(
      snapshot, selection, selection_base, target_root, to_original_location, mode,
      [&](const ManifestEntry& entry,
          const std::filesystem::path& target) -> engine_error::Result<void> {
        if (entry.file_type == EntryKind::Symlink || !entry.ntfs_security_descriptor) {
          return engine_error::success();
        }
        // Opened before the descriptor is looked at, so a target that cannot be opened reports
        // that error rather than one of the two below.
        platform::Fd handle = QS_TRY(target_roots::open_permission_target(roots, target));
        if (entry.ntfs_security_descriptor->find('\0') != std::string::npos) {
          return engine_error::EngineError::message(std::string(k_interior_nul));
        }
        return engine_error::EngineError::message(std::string(k_descriptor_not_supported));
      }));
  return applied;
}

}  // namespace qs::restore
