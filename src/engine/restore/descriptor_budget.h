// descriptor_budget: how a restore shares the descriptors the open-files limit leaves it. Besides
// what the process already holds (standard streams, the repository and its lock), a restore holds
// open its target roots, the folder handles the roots keep (each may keep its parent's open too),
// the folders whose flush waits for the run's last file in them, the packs its caches keep open,
// and per worker the files and folders of its round and the few it opens for a moment. The plan
// gives each a share that fits under the limit, so that a low limit makes the restore narrower
// and slower, never stops it half-way on a failed open. Under a limit too low for the least
// shares it falls back to one worker without caches, whose need it counts from the restore itself
// (its folders and packs: a small restore holds few); only a limit too low for that refuses the
// restore, before it writes anything. An extract refuses a limit too low for any restore before it
// opens the repository, naming what is enough for every restore (its own need is known only once
// its snapshot is read), and the same line answers a lock or an opening that ran out of
// descriptors. A verify, which plans its own descriptors, refuses a limit in the same words.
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

// One worker without caches: a cache of one folder handle (which may keep its parent open), one
// folder awaiting its flush and the folder a round's file is staged in hold at most this many
// folder handles, whatever the number of folders; a restore of F folders holds at most F + 1 (its
// folders, and the handle of the root above the first of them).
inline constexpr size_t k_fallback_folder_holds = 4;
// The one worker without caches besides its batch's sync handle on each target root: the staging
// file, and a pack being opened with the repository folder bound to find it.
inline constexpr size_t k_fallback_worker_own = 3;
// What the process holds once it has opened the repository and taken its lock, besides what it
// held when it started: the repository folder, the lock's folders and its heartbeat's handle, and
// one spare. No extract needs less than this, the runtime's, one target root and one worker.
inline constexpr size_t k_held_by_opened_repository = 5;

// What a refusal names: the operation refused.
enum class Operation { restore, verify };

// What of a restore bounds what it can hold open; counts not known are taken as many.
struct RestoreShape {
  size_t target_roots = 1;
  uint64_t folders = UINT64_MAX;  // beneath the roots, made or opened
  uint64_t packs = UINT64_MAX;    // its files are read from
};

struct DescriptorPlan {
  uint64_t limit = 0;
  size_t target_roots = 0;
  // The least shares did not fit: one worker, one folder handle (or the cache made already), one
  // folder awaiting its flush, one pack, rounds of one file.
  bool one_worker_without_caches = false;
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

// The plan for a restore of `shape` under an open-files limit of `limit`, with `open_now`
// descriptors (below the limit) open before it starts and `runtime` kept free for the program's
// runtime; `folder_handles` is the bound of a folder cache already made, nothing when the plan
// sets it. One worker without caches when the least shares do not fit; an error, naming the limit
// and the least the restore needs, when that does not fit either.
engine_error::Result<DescriptorPlan> plan_descriptors(uint64_t limit, uint64_t open_now, const RestoreShape& shape,
                                                      std::optional<size_t> folder_handles = std::nullopt,
                                                      uint64_t runtime = 0);
// The same under the process's limit, with the descriptors it holds now and its runtime's.
engine_error::Result<DescriptorPlan> plan_descriptors_now(const RestoreShape& shape,
                                                          std::optional<size_t> folder_handles = std::nullopt);

// The one line that refuses `operation` under an open-files limit of `limit`, naming its `need`.
engine_error::EngineError too_few_for(Operation operation, uint64_t limit, uint64_t need);
// What the process holds open under any limit. A need is named from it, not from what it holds
// below the limit now: a descriptor numbered above a low limit (one the process was started with)
// takes a number below the limit the line names, once the limit is raised to it.
uint64_t held_under_any_limit();

// The least any extract needs when `open_now` descriptors are open before it opens the
// repository: what the opened repository and its lock hold, the runtime's, and one worker without
// caches writing into one target root.
uint64_t least_for_any_extract(uint64_t open_now, uint64_t runtime = 0);
// What is enough for every extract into one target root, whatever its folders and packs: the one
// worker without caches of a restore of many of both.
uint64_t enough_for_any_extract(uint64_t open_now, uint64_t runtime = 0);
// Refuses, with the one line, a limit below least_for_any_extract of the process now, naming
// enough_for_any_extract: the repository's opening and its lock would otherwise fail on a
// descriptor they cannot open.
engine_error::Result<void> check_limit_for_extract();
// `error` unless it says that the process ran out of descriptors (the lock, the repository's
// opening): then the one line, naming the process's limit and what is enough for any extract.
engine_error::EngineError name_the_limit(engine_error::EngineError error);

}  // namespace qs::restore::descriptor_budget
