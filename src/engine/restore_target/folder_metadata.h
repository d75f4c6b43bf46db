// Folder times and security descriptors: after the files of a restore are published, restored
// folders can receive their recorded modification times, and restored files and folders their
// recorded NTFS security descriptors. Both passes take a walk over the entries with the targets
// the preview gave them (the caller forms the targets) and open each target through the restore
// roots without following links.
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
#include <functional>
#include <optional>

#include "engine_error/result.h"
#include "records/repo/snapshot.h"
#include "restore_target/target_roots.h"

namespace qs::restore_target {

struct FolderTimesApplied {
  uint64_t modified = 0;  // folder_metadata_restored
  uint64_t created = 0;   // folder_creation_metadata_restored
};

// Called with each entry and its target; an error stops the walk.
using EntryTargetVisit = std::function<engine_error::Result<void>(
    const records::repo_records::ManifestEntry& entry, const std::filesystem::path& target)>;
// Visits every entry with a target, stopping at the first error of the visit, which it returns.
using EntryTargetWalk = std::function<engine_error::Result<void>(const EntryTargetVisit& visit)>;

}  // namespace qs::restore_target

namespace qs::restore_target::folder_metadata {

// 100-nanosecond units since 1601-01-01 of a Unix time, or nothing outside that range.
std::optional<uint64_t> windows_file_time(int64_t unix_seconds);

// Each folder is opened from its parent's handle in the roots' folder cache.
engine_error::Result<FolderTimesApplied> apply_folder_times(const EntryTargetWalk& targets,
                                                            RestoreTargetRoots& roots);
engine_error::Result<uint64_t> apply_security_descriptors(const EntryTargetWalk& targets,
                                                          const RestoreTargetRoots& roots);

}  // namespace qs::restore_target::folder_metadata
