// preview_targets: what the target tree needs of a restore's preview and selection, formed here
// because only the restore knows its selection rules. The roots a restore writes beneath (its
// restore root, and the source roots of the preview's items when it restores to the original
// location), and the passes over the selected entries that run after the files are published
// (folder times and security descriptors), each entry at the target the preview gave it.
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
#include "restore/restore_preview.h"
#include "restore_target/folder_metadata.h"
#include "restore_target/target_roots.h"

namespace qs::restore::preview_targets {

// The restore root, then (restoring to the original location) each source root of the preview's
// items once, trimmed, unless it is the restore root.
std::vector<std::filesystem::path> collect_target_roots(const restore::RestorePreview& preview,
                                                        const std::filesystem::path& restore_root,
                                                        const paths::Placement& placement);

// The selected entries of a snapshot, each at the target its restore gave it: the snapshot (whole),
// the selection as the restore resolved it, and the restore root. The caller's values, borrowed.
struct SelectedTargets {
  const records::repo_records::Snapshot& snapshot;
  const paths::ResolvedSelection& selection;
  const std::filesystem::path& restore_root;
};

// The passes of restore_target::folder_metadata over the selected entries; an entry without a
// safe target is passed over silently.
engine_error::Result<restore_target::FolderTimesApplied> apply_folder_times(const SelectedTargets& selected,
                                                                            restore_target::RestoreTargetRoots& roots);
engine_error::Result<uint64_t> apply_security_descriptors(const SelectedTargets& selected,
                                                          const restore_target::RestoreTargetRoots& roots);

}  // namespace qs::restore::preview_targets
