#include "restore_target/folder_metadata.h"

#include <limits>

#include "platform/platform.h"

namespace qs::restore_target::folder_metadata {

namespace {

namespace msg {
constexpr std::string_view creation_out_of_range = "folder creation time is outside the Windows range";
constexpr std::string_view interior_nul = "NTFS security descriptor contains an interior NUL";
// ERROR_NOT_SUPPORTED: the answer of a system without NTFS security descriptors.
constexpr std::string_view descriptor_not_supported = "applying NTFS security descriptor failed (Win32 error 50)";
}  // namespace msg

constexpr int64_t k_unix_to_1601_seconds = 11644473600;

using records::repo_records::EntryKind;
using records::repo_records::ManifestEntry;

}  // namespace

std::optional<uint64_t> windows_file_time(int64_t unix_seconds) {
  int64_t since_1601;
  if (__builtin_add_overflow(unix_seconds, k_unix_to_1601_seconds, &since_1601) || since_1601 < 0) return std::nullopt;
  uint64_t ticks;
  if (__builtin_mul_overflow(static_cast<uint64_t>(since_1601), uint64_t{10000000}, &ticks)) return std::nullopt;
  return ticks;
}

engine_error::Result<FolderTimesApplied> apply_folder_times(const EntryTargetWalk& targets,
                                                            const RestoreTargetRoots& roots) {
  FolderTimesApplied applied;
  QS_CHECK(targets([&](const ManifestEntry& entry,
                       const std::filesystem::path& target) -> engine_error::Result<void> {
    if (entry.file_type != EntryKind::Dir) return engine_error::success();
    platform::Fd folder = QS_TRY(target_roots::open_metadata_target(roots, target));
    QS_CHECK(platform::set_modified_time(folder, entry.mtime));
    if (entry.created_at && !windows_file_time(*entry.created_at)) {
      return engine_error::EngineError::message(std::string(msg::creation_out_of_range));
    }
    ++applied.modified;
    return engine_error::success();
  }));
  return applied;
}

engine_error::Result<uint64_t> apply_security_descriptors(const EntryTargetWalk& targets,
                                                          const RestoreTargetRoots& roots) {
  uint64_t applied = 0;
  QS_CHECK(targets([&](const ManifestEntry& entry,
                       const std::filesystem::path& target) -> engine_error::Result<void> {
    if (entry.file_type == EntryKind::Symlink || !entry.ntfs_security_descriptor) {
      return engine_error::success();
    }
    platform::Fd handle = QS_TRY(target_roots::open_permission_target(roots, target));
    if (entry.ntfs_security_descriptor->find('\0') != std::string::npos) {
      return engine_error::EngineError::message(std::string(msg::interior_nul));
    }
    return engine_error::EngineError::message(std::string(msg::descriptor_not_supported));
  }));
  return applied;
}

}  // namespace qs::restore_target::folder_metadata
