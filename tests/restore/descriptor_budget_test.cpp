#include "restore/descriptor_budget.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "restore/file_jobs.h"
#include "restore_target/directory_pass.h"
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

// The most one worker without caches holds, besides the `open_now` the run started with: the
// roots' handles, the folders it reaches (at most one more than the restore's, or a cache made
// before with its parents, a waiting folder and a round's folder), one pack, and the worker itself
// or the run's brief opens, whichever is more.
uint64_t fallback_worst_case(const DescriptorPlan& plan, uint64_t open_now, const RestoreShape& shape,
                             std::optional<size_t> cache) {
  const uint64_t folders = cache ? 2 * *cache + 2 : std::min<uint64_t>(shape.folders + 1, k_fallback_folder_holds);
  return open_now + k_per_target_root * plan.target_roots + folders + std::min<uint64_t>(shape.packs, 1) +
         std::max<uint64_t>(k_fallback_worker_own + plan.target_roots, k_run_spare);
}

// Whatever the limit, what the descriptors are already open for, the folder cache made before and
// what the restore holds, a plan never shares out more than the limit, and it is refused exactly
// below the least it names; between the least shares and that, it runs one worker without caches.
TEST(DescriptorBudget, APlanFitsUnderItsLimitAndIsRefusedOnlyBelowItsNeed) {
  for (uint64_t open_now : {3, 12, 40}) {
    for (RestoreShape shape : {RestoreShape{.target_roots = 1}, RestoreShape{.target_roots = 3},
                               RestoreShape{.target_roots = 1, .folders = 1, .packs = 1},
                               RestoreShape{.target_roots = 1, .folders = 0, .packs = 0}}) {
      const size_t roots = shape.target_roots;
      for (std::optional<size_t> cache : {std::optional<size_t>(), std::optional<size_t>(8), std::optional<size_t>(256)}) {
        std::optional<uint64_t> need;
        bool regular = false;
        for (uint64_t limit = 0; limit <= 1200; ++limit) {
          SCOPED_TRACE(util::fmt("limit {}, {} open, {} roots, {} folders, cache {}", limit, open_now, roots,
                                 shape.folders, cache ? *cache : 0));
          auto plan = plan_descriptors(limit, open_now, shape, cache);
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
            auto below = plan_descriptors(limit - 1, open_now, shape, cache);
            ASSERT_FALSE(below.ok());
            EXPECT_NE(below.error().to_string().find(util::fmt("needs at least {};", limit)), std::string::npos);
          }
          if (cache) {
            EXPECT_EQ(plan->folder_handles, *cache);
          }
          if (plan->one_worker_without_caches) {
            ASSERT_FALSE(regular) << "fell back above a limit that held the least shares";
            EXPECT_EQ(plan->most_file_workers(), 1u);
            EXPECT_EQ(plan->most_directory_workers(), 1u);
            EXPECT_EQ(plan->round_descriptors(1), k_least_round);
            EXPECT_EQ(plan->waiting_folders, 1u);
            EXPECT_EQ(plan->open_packs, 1u);
            if (!cache) {
              EXPECT_EQ(plan->folder_handles, 1u);
            }
            ASSERT_LE(fallback_worst_case(*plan, open_now, shape, cache), limit);
            continue;
          }
          regular = true;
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
  auto plan = plan_descriptors(8192, 12, RestoreShape{.target_roots = 1});
  ASSERT_TRUE(plan.ok());
  EXPECT_GE(plan->folder_handles, restore_target::folder_cache_limit(8192));
  EXPECT_GE(plan->waiting_folders, restore_target::folder_cache_limit(8192));
  EXPECT_GE(plan->open_packs, file_jobs::k_shared_pack_cache_capacity);
  EXPECT_GE(plan->most_file_workers(), file_jobs::k_max_workers);
  EXPECT_GE(plan->most_directory_workers(), restore_target::k_max_directory_workers);
  EXPECT_GE(plan->round_descriptors(file_jobs::k_max_workers), 8192 / (4 * file_jobs::k_max_workers));
}

// The least a restore needs is counted from the restore: two files in one folder from one pack
// need far fewer than the least shares of a large one, a large one falls back to one worker
// without caches before it is refused, and the runtime's own descriptors count too.
TEST(DescriptorBudget, TheLeastNeedIsCountedFromTheRestore) {
  const uint64_t open_now = 8;  // standard streams, the repository, the lock and its heartbeat
  struct Case {
    const char* what;
    RestoreShape shape;
    uint64_t runtime, least;
  } cases[] = {
      // roots 3, folders 1 + 1, one pack, the worker 3 + 1
      {"two files in one folder from one pack", {.target_roots = 1, .folders = 1, .packs = 1}, 0, 8 + 3 + 2 + 1 + 4},
      {"the same under the sanitizers' runtime", {.target_roots = 1, .folders = 1, .packs = 1}, 2, 2 + 8 + 10},
      {"3,000 folders from 1,500 packs", {.target_roots = 1, .folders = 3000, .packs = 1500}, 0, 8 + 3 + 4 + 1 + 4},
      {"empty files in the root", {.target_roots = 1, .folders = 0, .packs = 0}, 0, 8 + 3 + 1 + 0 + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto at_least = plan_descriptors(c.least, open_now, c.shape, std::nullopt, c.runtime);
    ASSERT_TRUE(at_least.ok()) << at_least.error().to_string();
    EXPECT_TRUE(at_least->one_worker_without_caches);
    auto below = plan_descriptors(c.least - 1, open_now, c.shape, std::nullopt, c.runtime);
    ASSERT_FALSE(below.ok());
    EXPECT_EQ(below.error().to_string(),
              util::fmt("the open-files limit is {}, and this restore needs at least {}; nothing was restored: raise "
                        "the limit (ulimit -n) and run it again",
                        c.least - 1, c.least));
    // No restore needs less than any extract does, counted before the repository is opened and
    // locked, nor more than what is named as enough for any.
    EXPECT_LE(least_for_any_extract(open_now - k_held_by_opened_repository, c.runtime), c.least);
    EXPECT_GE(enough_for_any_extract(open_now - k_held_by_opened_repository, c.runtime), c.least);
  }
  // The least shares of a large restore keep their usual plan.
  auto regular = plan_descriptors(64, open_now, RestoreShape{.target_roots = 1, .folders = 3000, .packs = 1500});
  ASSERT_TRUE(regular.ok());
  EXPECT_FALSE(regular->one_worker_without_caches);
}

// A lock or an opening that ran out of descriptors names the limit in the one line; any other
// failure passes unchanged.
TEST(DescriptorBudget, RunningOutOfDescriptorsIsAnsweredByTheOneLine) {
  const std::string line_start = "the open-files limit is ";
  for (const engine_error::EngineError& out_of_descriptors :
       {engine_error::EngineError::io_os(EMFILE),
        engine_error::EngineError::message("could not lock this backup location (x): Too many open files",
                                           engine_error::EngineError::carried_condition(
                                               engine_error::EngineError::io_os(EMFILE)))}) {
    const std::string text = name_the_limit(out_of_descriptors).to_string();
    EXPECT_TRUE(text.starts_with(line_start)) << text;
    EXPECT_NE(text.find(", and this restore needs at least "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("; nothing was restored: raise the limit (ulimit -n) and run it again")) << text;
  }
  for (const engine_error::EngineError& other :
       {engine_error::EngineError::io_os(EACCES), engine_error::EngineError::message("no such snapshot")}) {
    EXPECT_EQ(name_the_limit(other).to_string(), other.to_string());
  }
}

}  // namespace
}  // namespace qs::restore::descriptor_budget
