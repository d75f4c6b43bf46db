#include "restore/descriptor_budget.h"

#include <gtest/gtest.h>

#include <optional>

#include "restore/file_jobs.h"
#include "restore_target/dirs.h"
#include "restore_target/target_roots.h"
#include "util/format.h"

namespace qs::restore::descriptor_budget {
namespace {

// The most a run holds open under `plan` with `workers` file workers (and the folder pass with as
// many as the plan lets it), besides the `open_now` it started with.
struct Held {
  uint64_t files, folders;
};
Held worst_case(const DescriptorPlan& plan, uint64_t open_now, size_t workers) {
  const uint64_t fixed = open_now + k_run_spare + k_per_target_root * plan.target_roots + 2 * plan.folder_handles;
  const uint64_t round = plan.round_descriptors(workers);
  return {fixed + plan.waiting_folders + plan.open_packs +
              workers * (k_file_worker_own + plan.target_roots + round + 1),
          fixed + plan.most_directory_workers() * k_directory_worker_own};
}

// Whatever the limit, what the descriptors are already open for and the folder cache made before,
// a plan never shares out more than the limit, and it is refused exactly below the least it names.
TEST(DescriptorBudget, APlanFitsUnderItsLimitAndIsRefusedOnlyBelowItsNeed) {
  for (uint64_t open_now : {3, 12, 40}) {
    for (size_t roots : {1, 3}) {
      for (std::optional<size_t> cache : {std::optional<size_t>(), std::optional<size_t>(8), std::optional<size_t>(256)}) {
        std::optional<uint64_t> need;
        for (uint64_t limit = 0; limit <= 1200; ++limit) {
          SCOPED_TRACE(util::fmt("limit {}, {} open, {} roots, cache {}", limit, open_now, roots, cache ? *cache : 0));
          auto plan = plan_descriptors(limit, open_now, roots, cache);
          if (!plan.ok()) {
            ASSERT_FALSE(need) << "refused above a limit it took";
            const std::string text = plan.error().to_string();
            const std::string start = util::fmt("the open-files limit is {}, and this restore needs at least ", limit);
            ASSERT_TRUE(text.starts_with(start)) << text;
            EXPECT_EQ(text, util::fmt("the open-files limit is {}, and this restore needs at least {}; nothing was "
                                      "restored: raise the limit (ulimit -n) and run it again",
                                      limit, std::stoull(text.substr(start.size()))));
            EXPECT_GT(std::stoull(text.substr(start.size())), limit);
            continue;
          }
          if (!need) {
            need = limit;
            // The least it named is the least it takes.
            auto below = plan_descriptors(limit - 1, open_now, roots, cache);
            ASSERT_FALSE(below.ok());
            EXPECT_NE(below.error().to_string().find(util::fmt("needs at least {};", limit)), std::string::npos);
          }
          if (cache) {
            EXPECT_EQ(plan->folder_handles, *cache);
          }
          for (size_t workers : {size_t{1}, plan->most_file_workers()}) {
            Held held = worst_case(*plan, open_now, workers);
            ASSERT_LE(held.files, limit) << workers << " workers";
            ASSERT_LE(held.folders, limit);
          }
        }
        EXPECT_TRUE(need.has_value());
      }
    }
  }
}

// Under an ample limit the shares reach what the run takes without a budget: the usual limits
// keep every cache and worker they had.
TEST(DescriptorBudget, AnAmpleLimitLeavesEveryShareAtItsUsualSize) {
  auto plan = plan_descriptors(8192, 12, 1);
  ASSERT_TRUE(plan.ok());
  EXPECT_GE(plan->folder_handles, restore_target::folder_cache_limit(8192));
  EXPECT_GE(plan->waiting_folders, restore_target::folder_cache_limit(8192));
  EXPECT_GE(plan->open_packs, file_jobs::k_shared_pack_cache_capacity);
  EXPECT_GE(plan->most_file_workers(), file_jobs::k_max_workers);
  EXPECT_GE(plan->most_directory_workers(), restore_target::dirs::k_max_directory_workers);
  EXPECT_GE(plan->round_descriptors(file_jobs::k_max_workers), 8192 / (4 * file_jobs::k_max_workers));
}

}  // namespace
}  // namespace qs::restore::descriptor_budget
