// Folder times and security descriptors: after the files of a restore are published, restored
// folders can receive their recorded modification times, and restored files and folders their
// recorded NTFS security descriptors. Both passes walk the selected entries again, form each
// target the way the preview did, and open it through the restore roots without following links.
//
// On this system a folder's creation time cannot be set, so a recorded creation time is checked
// for range and otherwise left unapplied (the creation count stays 0); and NTFS security
// descriptors have no equivalent, so a descriptor that would be applied is refused with the
// platform's "not supported" code (Win32 error 50) instead of being silently dropped.
//
// Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine_error/result.h"
#include "records/repo/snapshot.h"
#include "restore/paths.h"
#include "restore/target_roots.h"

namespace qs::restore {

struct FolderTimesApplied {
  uint64_t modified = 0;  // folder_metadata_restored
  uint64_t created = 0;   // folder_creation_metadata_restored
};

// 100-nanosecond units since 1601-01-01 of a Unix time, or nothing outside that range.
std::optional<uint64_t> windows_file_time(int64_t unix_seconds);

engine_error::Result<FolderTimesApplied> apply_folder_times(
    const records::repo_records::Snapshot& snapshot,
    const std::vector<RestoreSelectionItem>& selection,
    const std::optional<std::string>& selection_base, const std::filesystem::path& target_root,
    bool to_original_location, ParentFolderMode mode, const RestoreTargetRoots& roots);
engine_error::Result<uint64_t> apply_security_descriptors(
    const records::repo_records::Snapshot& snapshot,
    const std::vector<RestoreSelectionItem>& selection,
    const std::optional<std::string>& selection_base, const std::filesystem::path& target_root,
    bool to_original_location, ParentFolderMode mode, const RestoreTargetRoots& roots);

}  // namespace qs::restore
