#include "restore/descriptor_budget.h"

#include <algorithm>
#include <string_view>

#include "platform/open_files.h"
#include "util/format.h"

namespace qs::restore::descriptor_budget {

namespace {

namespace msg {
// The operation ("restore", "verify"), then what of it was done ("restored", "verified").
constexpr std::string_view too_few =
    "the open-files limit is {}, and this {} needs at least {}; nothing was {}: raise the limit "
    "(ulimit -n) and run it again";
}  // namespace msg

engine_error::EngineError too_few(uint64_t limit, uint64_t need) {
  return too_few_for(Operation::restore, limit, need);
}

// What one file worker holds at most with rounds of `round`.
uint64_t file_worker_cost(size_t target_roots, size_t round) {
  return uint64_t{k_file_worker_own} + target_roots + round + 1;
}

// What one worker without caches holds, with the folders and packs of `shape`, besides what is
// open before the run and the target roots' own handles: the folders it reaches (a cache made
// already holds its own bound, each with its parent), one pack, and the worker itself; the run's
// brief opens before and after the worker take no more than it does.
uint64_t fallback_cost(const RestoreShape& shape, std::optional<size_t> folder_handles) {
  const uint64_t folders = folder_handles ? 2 * uint64_t{*folder_handles} + 2
                                          : std::min<uint64_t>(shape.folders, k_fallback_folder_holds - 1) + 1;
  const uint64_t packs = std::min<uint64_t>(shape.packs, k_least_open_packs);
  const uint64_t worker =
      std::max<uint64_t>(uint64_t{k_fallback_worker_own} + shape.target_roots, std::max(k_run_spare, k_directory_worker_own));
  return folders + packs + worker;
}

// The most any restore into one target root holds besides what the process holds before it
// opens the repository: the one worker without caches of a restore of many folders and packs.
uint64_t most_for_one_root(uint64_t open_now, uint64_t runtime) {
  return open_now + k_held_by_opened_repository + runtime + k_per_target_root +
         fallback_cost(RestoreShape{1, UINT64_MAX, UINT64_MAX}, std::nullopt);
}

}  // namespace

engine_error::EngineError too_few_for(Operation operation, uint64_t limit, uint64_t need) {
  const bool restore = operation == Operation::restore;
  return engine_error::EngineError::message(
      util::fmt(msg::too_few, limit, restore ? "restore" : "verify", need, restore ? "restored" : "verified"));
}

uint64_t held_under_any_limit() { return platform::open_descriptors_below(UINT64_MAX); }

size_t DescriptorPlan::most_file_workers() const {
  return static_cast<size_t>(std::max<uint64_t>(file_worker_share / file_worker_cost(target_roots, k_least_round), 1));
}

size_t DescriptorPlan::most_directory_workers() const {
  return std::max<size_t>(directory_worker_share / k_directory_worker_own, 1);
}

size_t DescriptorPlan::round_descriptors(size_t workers) const {
  const uint64_t each = file_worker_share / std::max<size_t>(workers, 1);
  const uint64_t own = file_worker_cost(target_roots, 0);
  return static_cast<size_t>(std::max<uint64_t>(each > own ? each - own : 0, k_least_round));
}

engine_error::Result<DescriptorPlan> plan_descriptors(uint64_t limit, uint64_t open_now, const RestoreShape& shape,
                                                      std::optional<size_t> folder_handles, uint64_t runtime) {
  const size_t target_roots = shape.target_roots;
  const uint64_t held = open_now + runtime + uint64_t{k_per_target_root} * target_roots;
  // A folder cache made already is a fixed cost; one the plan sets gets its share below.
  const uint64_t fixed = held + k_run_spare + (folder_handles ? 2 * uint64_t{*folder_handles} : 0);
  const uint64_t least_cache = folder_handles ? 0 : 2 * uint64_t{k_least_folder_handles};
  // The folder pass and the file workers never run at once.
  const uint64_t least_workers =
      std::max<uint64_t>(file_worker_cost(target_roots, k_least_round), k_directory_worker_own);
  const uint64_t least = least_cache + k_least_waiting_folders + k_least_open_packs + least_workers;
  DescriptorPlan plan;
  plan.limit = limit;
  plan.target_roots = target_roots;
  if (limit < fixed + least) {
    // One worker without caches: one folder handle, one folder awaiting its flush, one pack, one
    // file in a round, one folder-pass worker.
    const uint64_t need = held + fallback_cost(shape, folder_handles);
    if (limit < need) return too_few(limit, need);
    plan.one_worker_without_caches = true;
    plan.folder_handles = folder_handles ? *folder_handles : 1;
    plan.waiting_folders = k_least_waiting_folders;
    plan.open_packs = k_least_open_packs;
    plan.file_worker_share = static_cast<size_t>(file_worker_cost(target_roots, k_least_round));
    plan.directory_worker_share = k_directory_worker_own;
    return plan;
  }

  // What is left past the least goes an eighth each to the folder cache (which may hold twice its
  // bound), the waiting folders and the packs, and the rest, at least half of it, to the workers.
  const uint64_t spare = limit - fixed;
  const uint64_t extra = (spare - least) / 8;
  plan.folder_handles = folder_handles ? *folder_handles : static_cast<size_t>(k_least_folder_handles + extra);
  plan.waiting_folders = static_cast<size_t>(k_least_waiting_folders + extra);
  plan.open_packs = static_cast<size_t>(k_least_open_packs + extra);
  const uint64_t cache = folder_handles ? 0 : 2 * uint64_t{plan.folder_handles};
  plan.file_worker_share = static_cast<size_t>(spare - cache - plan.waiting_folders - plan.open_packs);
  plan.directory_worker_share = static_cast<size_t>(spare - cache);
  return plan;
}

engine_error::Result<DescriptorPlan> plan_descriptors_now(const RestoreShape& shape,
                                                          std::optional<size_t> folder_handles) {
  const uint64_t limit = platform::open_files_soft_limit();
  return plan_descriptors(limit, platform::open_descriptors_below(limit), shape, folder_handles,
                          platform::runtime_descriptors());
}

uint64_t least_for_any_extract(uint64_t open_now, uint64_t runtime) {
  // The smallest restore: one target root, no folder beneath it, no pack (its files are empty).
  return open_now + k_held_by_opened_repository + runtime + k_per_target_root +
         fallback_cost(RestoreShape{1, 0, 0}, std::nullopt);
}

uint64_t enough_for_any_extract(uint64_t open_now, uint64_t runtime) { return most_for_one_root(open_now, runtime); }

engine_error::Result<void> check_limit_for_extract() {
  const uint64_t limit = platform::open_files_soft_limit();
  const uint64_t open_now = platform::open_descriptors_below(limit);
  const uint64_t runtime = platform::runtime_descriptors();
  // The restore's own need is known only once its snapshot is read; the line names what is
  // enough for any restore, so that a limit raised to it is not refused again.
  if (limit < least_for_any_extract(open_now, runtime))
    return too_few(limit, enough_for_any_extract(held_under_any_limit(), runtime));
  return engine_error::success();
}

engine_error::EngineError name_the_limit(engine_error::EngineError error) {
  if (error.condition() != engine_error::EngineError::Condition::out_of_descriptors) return error;
  const uint64_t limit = platform::open_files_soft_limit();
  const uint64_t enough = enough_for_any_extract(held_under_any_limit(), platform::runtime_descriptors());
  // It ran out under this limit, so it needs more, whatever the count says.
  return too_few(limit, std::max(enough, limit + 1));
}

}  // namespace qs::restore::descriptor_budget
