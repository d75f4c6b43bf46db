// descriptor_plan: how a verify shares the descriptors the open-files limit leaves it. Besides
// what the process holds once the repository is open, a verify holds, one pass at a time, a
// listing's folders (a folder and the two levels beneath it, each with a reader of its own), and
// in the passes over packs and files a pack per worker with the folder it opens it through; the
// file pass adds its own binding of the repository root, the manifest it streams and the packs it
// keeps open between reads. The plan fits the workers and the packs kept open under the limit, so
// that a low limit makes the verify slower, never makes it report as damage a pack it could not
// open; the least it runs with is one worker and one pack kept open. Only a limit too low for that
// refuses the verify, before it reads anything, in the one line an extract refuses with, naming a
// need under which the same verify runs whole.
//
// A plan is a plain value; any thread may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "blob_store/range_restore.h"
#include "engine_error/result.h"
#include "verify_blobs/pack_checks.h"

namespace qs::verify::descriptor_plan {

// What opening the repository holds (a verify takes no lock): the reader's binding of the root,
// and the run's own.
inline constexpr size_t k_opened_repository = 2;
// A listing of a folder and the two levels beneath it (packs/ab/cd, objects/ab/cd), each folder
// with a reader of its own, and the binding of the root of the pass that lists.
inline constexpr size_t k_listing = 7;
// The file pass besides its workers and its open packs: its own binding of the repository root,
// and the manifest it streams with the folder it opened it in.
inline constexpr size_t k_file_pass_own = 3;
// A worker of a pass over packs, files or image blocks: the pack (or image) it reads, held open,
// and the folder and the file it opens for a moment to reach or prove one.
inline constexpr size_t k_per_worker = 3;
// The least a verify runs with.
inline constexpr size_t k_least_workers = 1;
inline constexpr size_t k_least_open_packs = 1;
// The most the passes take of either, however high the limit.
inline constexpr size_t k_most_workers = verify_blobs::k_local_worker_cap;
inline constexpr size_t k_most_open_packs = blob_store::range_restore::k_open_pack_file_limit;

struct DescriptorPlan {
  uint64_t limit = 0;
  size_t workers = k_most_workers;        // of any pass over packs, files or image blocks
  size_t open_packs = k_most_open_packs;  // kept open by the file pass between its reads

  // The worker count to ask the image block checks for: `requested` (the variable as the run read
  // it) when the plan does not bind them, else no more than the plan's workers.
  std::optional<uint64_t> image_block_workers(std::optional<uint64_t> requested) const;
};

// What a verify holds at most with `workers` workers and `open_packs` packs kept open, besides
// what the process holds when it starts its passes.
uint64_t run_need(size_t workers, size_t open_packs);

// The plan for a verify under an open-files limit of `limit`, with `open_now` descriptors (below
// the limit) open when its passes start and `runtime` kept free for the program's runtime: the
// most workers and open packs that fit, or an error naming the limit and the least the verify
// needs, `named_from` descriptors held (all of them, whatever their number; `open_now` when not
// given) plus what one worker and one open pack take.
engine_error::Result<DescriptorPlan> plan_descriptors(uint64_t limit, uint64_t open_now, uint64_t runtime = 0,
                                                      std::optional<uint64_t> named_from = std::nullopt);
// The same under the process's limit, with the descriptors it holds now and its runtime's.
engine_error::Result<DescriptorPlan> plan_descriptors_now();

// The least a verify needs when `open_now` descriptors are open before it opens the repository.
uint64_t least_before_opening(uint64_t open_now, uint64_t runtime = 0);
// Refuses, with the one line, a limit below least_before_opening of the process now: the
// repository's opening would otherwise fail on a descriptor it cannot open.
engine_error::Result<void> check_limit_before_opening();

}  // namespace qs::verify::descriptor_plan
