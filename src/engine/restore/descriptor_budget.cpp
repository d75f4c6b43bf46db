#include "restore/descriptor_budget.h"

#include <algorithm>
#include <string_view>

#include "platform/open_files.h"
#include "util/format.h"

namespace qs::restore::descriptor_budget {

namespace {

namespace msg {
constexpr std::string_view too_few =
    "the open-files limit is {}, and this restore needs at least {}; nothing was restored: raise the limit "
    "(ulimit -n) and run it again";
}  // namespace msg

// What one file worker holds at most with rounds of `round`.
uint64_t file_worker_cost(size_t target_roots, size_t round) {
  return uint64_t{k_file_worker_own} + target_roots + round + 1;
}

}  // namespace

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

engine_error::Result<DescriptorPlan> plan_descriptors(uint64_t limit, uint64_t open_now, size_t target_roots,
                                                      std::optional<size_t> folder_handles) {
  // A folder cache made already is a fixed cost; one the plan sets gets its share below.
  const uint64_t fixed = k_run_spare + uint64_t{k_per_target_root} * target_roots +
                         (folder_handles ? 2 * uint64_t{*folder_handles} : 0);
  const uint64_t least_cache = folder_handles ? 0 : 2 * uint64_t{k_least_folder_handles};
  // The folder pass and the file workers never run at once.
  const uint64_t least_workers =
      std::max<uint64_t>(file_worker_cost(target_roots, k_least_round), k_directory_worker_own);
  const uint64_t least = least_cache + k_least_waiting_folders + k_least_open_packs + least_workers;
  const uint64_t need = open_now + fixed + least;
  if (limit < need) return engine_error::EngineError::message(util::fmt(msg::too_few, limit, need));

  // What is left past the least goes an eighth each to the folder cache (which may hold twice its
  // bound), the waiting folders and the packs, and the rest, at least half of it, to the workers.
  const uint64_t spare = limit - open_now - fixed;
  const uint64_t extra = (spare - least) / 8;
  DescriptorPlan plan;
  plan.limit = limit;
  plan.target_roots = target_roots;
  plan.folder_handles = folder_handles ? *folder_handles : static_cast<size_t>(k_least_folder_handles + extra);
  plan.waiting_folders = static_cast<size_t>(k_least_waiting_folders + extra);
  plan.open_packs = static_cast<size_t>(k_least_open_packs + extra);
  const uint64_t cache = folder_handles ? 0 : 2 * uint64_t{plan.folder_handles};
  plan.file_worker_share = static_cast<size_t>(spare - cache - plan.waiting_folders - plan.open_packs);
  plan.directory_worker_share = static_cast<size_t>(spare - cache);
  return plan;
}

engine_error::Result<DescriptorPlan> plan_descriptors_now(size_t target_roots, std::optional<size_t> folder_handles) {
  const uint64_t limit = platform::open_files_soft_limit();
  return plan_descriptors(limit, platform::open_descriptors_below(limit), target_roots, folder_handles);
}

}  // namespace qs::restore::descriptor_budget
