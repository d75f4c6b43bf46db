// staging_sweep: before a restore decides anything about its target, the staging files that
// killed runs left anywhere beneath it are removed, so that a refused rerun still leaves the
// target clean. Each folder is swept by file_target::remove_dead_staging_files (regular files of
// the staging naming whose process on this computer has provably exited; nothing on a network
// location).
//
// A snapshot may hold files whose names have the staging naming (backed up from a folder a
// restore was running in, or named so by their owner). Whatever stands where the restore places
// one of them is that file, restored by an earlier run, or a file the restore must not replace:
// every sweep leaves it alone (PlacedFiles).
//
// The walk starts at the target's folder (its own path resolved) and goes down one normal name
// at a time through open descriptors, never through a symbolic link; it holds one descriptor, one
// directory stream and one path text per level, at most k_max_sweep_depth levels, so its memory
// does not grow with the size of the tree.
//
// Runs on the caller's thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "hashing/keyed_text.h"
#include "restore/plan.h"
#include "restore/paths.h"
#include "restore_entries/snapshot_entries.h"
#include "restore_target/target_roots.h"

namespace qs::restore::staging_sweep {

inline constexpr size_t k_max_sweep_depth = 64;

// The targets of a restore's selected files whose names have the staging naming, as texts
// formed as the restore forms its targets on the same root: the sweep's exceptions. Only those
// names are kept (in a snapshot of millions of files, usually none), found by one look at each
// entry's last name without making the entry. Read-only once made.
class PlacedFiles {
 public:
  PlacedFiles(const restore_entries::SnapshotEntries& entries, const paths::ResolvedSelection& selection,
              const std::filesystem::path& root);
  // Whether the restore places a file of its own at `name` inside the folder whose text is
  // `folder`.
  bool holds(std::string_view folder, std::string_view name) const;
  size_t size() const { return targets_.size(); }

 private:
  hashing::KeyedTextSet targets_;
};

// Answers how many staging files were removed; a target that does not exist, and every failure
// inside the walk, removes nothing more and is not reported. `placed` is made on `target`.
size_t remove_dead_staging_files_under(const std::filesystem::path& target, const PlacedFiles& placed);

// The same in the parent folder of every job, each folder once, before any job starts; `placed`
// is made on the restore's root.
void remove_dead_staging_files_beside(restore_target::RestoreTargetRoots& roots, const restore::FileJobList& jobs,
                                      const PlacedFiles& placed);

}  // namespace qs::restore::staging_sweep
