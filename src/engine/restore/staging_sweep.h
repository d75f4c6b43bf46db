// staging_sweep: before a restore decides anything about its target, the staging files that
// killed runs left anywhere beneath it are removed, so that a refused rerun still leaves the
// target clean. Each folder is swept by file_target::remove_dead_staging_files (regular files of
// the staging naming whose process on this computer has provably exited; nothing on a network
// location).
//
// The walk starts at the target's folder (its own path resolved) and goes down one normal name
// at a time through open descriptors, never through a symbolic link; it holds one descriptor and
// one directory stream per level, at most k_max_sweep_depth levels, so its memory does not grow
// with the size of the tree.
//
// Runs on the caller's thread.
#pragma once

#include <cstddef>
#include <filesystem>

namespace qs::restore::staging_sweep {

inline constexpr size_t k_max_sweep_depth = 64;

// Answers how many staging files were removed; a target that does not exist, and every failure
// inside the walk, removes nothing more and is not reported.
size_t remove_dead_staging_files_under(const std::filesystem::path& target);

}  // namespace qs::restore::staging_sweep
