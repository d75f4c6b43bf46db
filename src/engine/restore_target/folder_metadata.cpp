/*
 * Two passes run over a caller-supplied walk of manifest entries, each handing it a visitor that
 * skips entries it does not concern and opens the target before acting on it. The first error a
 * visitor returns ends its pass and replaces the count, while changes made to earlier entries
 * stay. The folder pass prefers a handle opened from the cached parent and falls back to a walk
 * from the root; the descriptor pass goes straight to the roots.
 */
#include "restore_target/folder_metadata.h"

#include <limits>

#include "fs/confined_fs.h"
#include "platform/platform.h"
#include "restore_target/path_text.h"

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

// A target folder opened for its times from its parent's handle in the folder cache: a walk from
// the root for every folder would cost each one its whole depth. Whatever fails here is left to
// the walk from the root, whose refusals stand.
engine_error::Result<platform::Fd> open_folder_for_times(RestoreTargetRoots& roots,
                                                         const std::filesystem::path& target) {
  std::string_view text = target.native();
  if (path_text::is_plain_path_text(text)) {
    std::string_view parent = path_text::parent_text(text);
    // The root's own text already ends in the separator, so nothing more is skipped: "/a/b" has
    // parent "/a" and yields "b" from offset 3, "/b" has parent "/" and yields "b" from offset 1.
    // For "/" itself the name is empty, which sends it to the walk from the root.
    std::string_view name = parent.empty() ? std::string_view() : text.substr(parent.size() + (parent == "/" ? 0 : 1));
    if (!name.empty() && fs::confined_fs::check_child_name(name).ok()) {
      auto folder = target_roots::open_existing_folder(roots, parent);
      if (folder.ok()) {
        auto opened = fs::confined_fs::open_child_directory_attributes((*folder)->fd(), name);
        if (opened.ok()) return opened;
      }
    }
  }
  return target_roots::open_metadata_target(roots, target);
}

}  // namespace

std::optional<uint64_t> windows_file_time(int64_t unix_seconds) {
  int64_t since_1601;
  // The earliest accepted input is -11644473600, which gives 0; one second less is negative and
  // refused before the unsigned cast below could turn it into a huge value.
  if (__builtin_add_overflow(unix_seconds, k_unix_to_1601_seconds, &since_1601) || since_1601 < 0) return std::nullopt;
  uint64_t ticks;
  // Unix time 0 becomes 11644473600 seconds, then 116444736000000000 ticks.
  if (__builtin_mul_overflow(static_cast<uint64_t>(since_1601), uint64_t{10000000}, &ticks)) return std::nullopt;
  return ticks;
}

engine_error::Result<FolderTimesApplied> apply_folder_times(const EntryTargetWalk& targets,
                                                            RestoreTargetRoots& roots) {
  FolderTimesApplied applied;
  QS_CHECK(targets([&](const ManifestEntry& entry,
                       const std::filesystem::path& target) -> engine_error::Result<void> {
    if (entry.file_type != EntryKind::Dir) return engine_error::success();
    platform::Fd folder = QS_TRY(open_folder_for_times(roots, target));
    QS_CHECK(platform::set_modified_time(folder, entry.mtime));
    // The converted value is only tested, never stored. By now the modification time is set, but a
    // refused folder is not counted.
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
    // A link is passed over even when it carries a descriptor.
    if (entry.file_type == EntryKind::Symlink || !entry.ntfs_security_descriptor) {
      return engine_error::success();
    }
    platform::Fd handle = QS_TRY(target_roots::open_permission_target(roots, target));
    // Tested ahead of the unsupported answer, so a malformed descriptor gets its own message.
    if (entry.ntfs_security_descriptor->find('\0') != std::string::npos) {
      return engine_error::EngineError::message(std::string(msg::interior_nul));
    }
    return engine_error::EngineError::message(std::string(msg::descriptor_not_supported));
  }));
  // Reached only when no visited entry needed a descriptor, so the count is 0.
  return applied;
}

}  // namespace qs::restore_target::folder_metadata
