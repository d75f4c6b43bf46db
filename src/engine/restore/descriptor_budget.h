// descriptor_budget: how a restore shares the descriptors the open-files limit leaves it. Besides
// what the process already holds (standard streams, the repository and its lock), a restore holds
// open its target roots, the folder handles the roots keep (each may keep its parent's open too),
// the folders whose flush waits for the run's last file in them, the packs its caches keep open,
// and per worker the files and folders of its round and the few it opens for a moment. The plan
// gives each a share that fits under the limit, so that a low limit makes the restore narrower
// and slower, never stops it half-way on a failed open; when not even one worker with the least
// shares fits, the restore is refused before it writes anything.
//
// A plan is a plain value; any thread may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine_error/result.h"

namespace qs::restore::descriptor_budget {

// What the run opens for a moment outside its workers: the repository folder bound again to read
// from it, the file-system syncs and folder flushes at its end, a folder dropped from the cache
// while it is flushed.
inline constexpr size_t k_run_spare = 4;
// Each target root: its bound handle, and the handles the roots and the run keep on its file
// system for the one sync at the end.
inline constexpr size_t k_per_target_root = 3;
// A file worker besides its round: the staging file being written (or the read-back of a
// published file, in its place), its folder's named handle, a folder being opened on the way
// down, and a pack being read or opened with the two handles on the repository folder it is found
// through (or a ranged read's pack file, or a legacy object). Its batch's sync also holds a handle
// on each target root's file system.
inline constexpr size_t k_file_worker_own = 6;
// A folder-pass worker: the folder it opens, the one it opens it in (which may have left the
// cache meanwhile), and a root's handle duplicated to start from.
inline constexpr size_t k_directory_worker_own = 3;
// The least shares a restore still runs with: two folder handles (a folder and the one it was
// opened in), one folder awaiting its flush, one open pack, and rounds of one file.
inline constexpr size_t k_least_folder_handles = 2;
inline constexpr size_t k_least_waiting_folders = 1;
inline constexpr size_t k_least_open_packs = 1;
inline constexpr size_t k_least_round = 1;

struct DescriptorPlan {
  uint64_t limit = 0;
  size_t target_roots = 0;
  // Upper bounds; a user with a lower ceiling of its own keeps to that.
  size_t folder_handles = 0;   // the folder cache's bound: twice as many handles may stay open
  size_t waiting_folders = 0;  // folders awaiting their flush
  size_t open_packs = 0;       // packs the pack caches keep open
  size_t file_worker_share = 0;       // what the file workers hold between them
  size_t directory_worker_share = 0;  // what the folder pass's workers hold between them

  // The most file workers that fit, each with rounds of the least share.
  size_t most_file_workers() const;
  size_t most_directory_workers() const;
  // What one round of each of `workers` file workers may hold open (see file_jobs): a round stops
  // once its folders and the files that wait for a flush of their own reach it, so it may hold
  // one more than that.
  size_t round_descriptors(size_t workers) const;
};

// The plan for a restore into `target_roots` roots under an open-files limit of `limit`, with
// `open_now` descriptors (below the limit) open before it starts; `folder_handles` is the bound of
// a folder cache already made, nothing when the plan sets it. An error, naming the limit and the
// least the restore needs, when the least shares do not fit.
engine_error::Result<DescriptorPlan> plan_descriptors(uint64_t limit, uint64_t open_now, size_t target_roots,
                                                      std::optional<size_t> folder_handles = std::nullopt);
// The same under the process's limit, with the descriptors it holds now.
engine_error::Result<DescriptorPlan> plan_descriptors_now(size_t target_roots,
                                                          std::optional<size_t> folder_handles = std::nullopt);

}  // namespace qs::restore::descriptor_budget
