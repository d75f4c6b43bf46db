#include "verify/descriptor_plan.h"

#include <algorithm>
#include <thread>

#include "platform/open_files.h"
#include "restore/descriptor_budget.h"
#include "verify_image_blocks/verify_image_blocks.h"

namespace qs::verify::descriptor_plan {

namespace {

engine_error::EngineError too_few(uint64_t limit, uint64_t need) {
  return restore::descriptor_budget::too_few_for(restore::descriptor_budget::Operation::verify, limit, need);
}

// What the file pass's workers and open packs hold at the least.
constexpr uint64_t k_least_pass = k_least_open_packs + uint64_t{k_least_workers} * k_per_worker;

}  // namespace

std::optional<uint64_t> DescriptorPlan::image_block_workers(std::optional<uint64_t> requested) const {
  if (workers >= verify_image_blocks::k_max_workers) return requested;
  // What the checks would take unbound: the count asked for, else one per core.
  const uint64_t asked = requested.value_or(std::max(std::thread::hardware_concurrency(), 1u));
  return std::min<uint64_t>(asked, workers);
}

uint64_t run_need(size_t workers, size_t open_packs) {
  // The passes run one after the other: the most any of them holds.
  return std::max<uint64_t>(k_listing, k_file_pass_own + open_packs + uint64_t{workers} * k_per_worker);
}

engine_error::Result<DescriptorPlan> plan_descriptors(uint64_t limit, uint64_t open_now, uint64_t runtime,
                                                      std::optional<uint64_t> named_from) {
  const uint64_t held = open_now + runtime;
  const uint64_t least = run_need(k_least_workers, k_least_open_packs);
  if (limit < held + least) return too_few(limit, named_from.value_or(open_now) + runtime + least);
  // What the file pass leaves past the least goes a quarter to the packs kept open and the rest to
  // the workers.
  const uint64_t extra = limit - held - k_file_pass_own - k_least_pass;
  DescriptorPlan plan;
  plan.limit = limit;
  plan.open_packs = static_cast<size_t>(std::min<uint64_t>(k_most_open_packs, k_least_open_packs + extra / 4));
  const uint64_t for_workers = extra - (plan.open_packs - k_least_open_packs);
  plan.workers = static_cast<size_t>(std::min<uint64_t>(k_most_workers, k_least_workers + for_workers / k_per_worker));
  return plan;
}

engine_error::Result<DescriptorPlan> plan_descriptors_now() {
  const uint64_t limit = platform::open_files_soft_limit();
  return plan_descriptors(limit, platform::open_descriptors_below(limit), platform::runtime_descriptors(),
                          restore::descriptor_budget::held_under_any_limit());
}

uint64_t least_before_opening(uint64_t open_now, uint64_t runtime) {
  return open_now + k_opened_repository + runtime + run_need(k_least_workers, k_least_open_packs);
}

engine_error::Result<void> check_limit_before_opening() {
  const uint64_t limit = platform::open_files_soft_limit();
  const uint64_t runtime = platform::runtime_descriptors();
  if (limit < least_before_opening(platform::open_descriptors_below(limit), runtime))
    return too_few(limit, least_before_opening(restore::descriptor_budget::held_under_any_limit(), runtime));
  return engine_error::success();
}

}  // namespace qs::verify::descriptor_plan
