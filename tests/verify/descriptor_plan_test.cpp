#include "verify/descriptor_plan.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/format.h"
#include "verify_image_blocks/verify_image_blocks.h"

namespace qs::verify::descriptor_plan {
namespace {

// Whatever the limit and what is open already, a plan never holds more than the limit, takes
// more workers and open packs as the limit grows, reaches the most of both under an ample limit,
// and is refused exactly below the least it names.
TEST(VerifyDescriptorPlan, APlanFitsUnderItsLimitAndIsRefusedOnlyBelowTheLeastItNames) {
  for (uint64_t open_now : {3, 12, 40}) {
    for (uint64_t runtime : {0, 2}) {
      std::optional<uint64_t> least;
      DescriptorPlan last{.workers = 0, .open_packs = 0};
      for (uint64_t limit = 0; limit <= 1200; ++limit) {
        SCOPED_TRACE(util::fmt("limit {}, {} open, runtime {}", limit, open_now, runtime));
        auto plan = plan_descriptors(limit, open_now, runtime);
        if (!plan.ok()) {
          ASSERT_FALSE(least) << "refused above a limit it took";
          const std::string start = util::fmt("the open-files limit is {}, and this verify needs at least ", limit);
          const std::string text = plan.error().to_string();
          ASSERT_TRUE(text.starts_with(start)) << text;
          EXPECT_EQ(text, util::fmt("{}{}; nothing was verified: raise the limit (ulimit -n) and run it again", start,
                                    open_now + runtime + run_need(1, 1)));
          continue;
        }
        if (!least) {
          least = limit;
          EXPECT_EQ(limit, open_now + runtime + run_need(1, 1));
        }
        EXPECT_EQ(plan->limit, limit);
        ASSERT_GE(plan->workers, 1u);
        ASSERT_GE(plan->open_packs, 1u);
        ASSERT_LE(plan->workers, k_most_workers);
        ASSERT_LE(plan->open_packs, k_most_open_packs);
        ASSERT_LE(open_now + runtime + run_need(plan->workers, plan->open_packs), limit);
        EXPECT_GE(plan->workers, last.workers);
        EXPECT_GE(plan->open_packs, last.open_packs);
        last = *plan;
      }
      EXPECT_EQ(last.workers, k_most_workers);
      EXPECT_EQ(last.open_packs, k_most_open_packs);
    }
  }
}

// A refusal names its need from every descriptor the process holds, when told of more than it
// holds below the limit.
TEST(VerifyDescriptorPlan, ARefusalNamesItsNeedFromAllThatIsHeld) {
  const uint64_t limit = 3 + run_need(1, 1) - 1;
  auto plan = plan_descriptors(limit, 3, 0, 7);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().to_string(),
            util::fmt("the open-files limit is {}, and this verify needs at least {}; nothing was verified: raise the "
                      "limit (ulimit -n) and run it again",
                      limit, 7 + run_need(1, 1)));
}

// The image block checks keep the count asked for (or their own, one per core) where the plan
// leaves room for it, and no more than the plan's workers where it does not.
TEST(VerifyDescriptorPlan, ImageBlockWorkersKeepToThePlan) {
  const uint64_t cores = std::max(std::thread::hardware_concurrency(), 1u);
  struct Case {
    size_t workers;
    std::optional<uint64_t> requested, expected;
  } cases[] = {
      {k_most_workers, std::nullopt, std::nullopt},
      {k_most_workers, 40, 40},
      {verify_image_blocks::k_max_workers, 3, 3},
      {3, 40, 3},
      {3, 2, 2},
      {1, std::nullopt, 1},
      {2, std::nullopt, std::min<uint64_t>(cores, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(util::fmt("{} workers, asked {}", c.workers, c.requested.value_or(0)));
    EXPECT_EQ(DescriptorPlan{.workers = c.workers}.image_block_workers(c.requested), c.expected);
  }
}

}  // namespace
}  // namespace qs::verify::descriptor_plan
