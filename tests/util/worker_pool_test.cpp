/*
 * Runs util::worker_pool with zero, one, a few and more workers than needed, and checks what
 * callers may rely on. The step callbacks record what they saw in shared counters and sets,
 * guarded by a mutex or an atomic because they may run on several threads at once, while run_pass
 * callbacks write to the sink they are handed. The tests then compare those records with the
 * results: each item taken once, early ends on stop or error, result order within a worker, and
 * which failure is reported.
 */
#include "util/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <algorithm>
#include <numeric>
#include <thread>

namespace qs {
namespace {

TEST(WorkerPool, EveryItemOnceOnAnyNumberOfWorkers) {
  for (size_t workers : {0u, 1u, 4u, 64u}) {
    std::mutex m;
    // A multiset keeps repeats, so the two size checks below work as a pair: 100 entries in total
    // and 100 distinct ones mean that nothing was skipped and nothing ran twice. With a plain set
    // a repeated item would go unnoticed.
    std::multiset<size_t> seen;
    auto r = util::worker_pool::run(workers, 100, [&](size_t i) -> engine_error::Result<bool> {
      std::lock_guard<std::mutex> lock(m);
      seen.insert(i);
      return true;
    });
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(std::set<size_t>(seen.begin(), seen.end()).size(), 100u);
  }
}

TEST(WorkerPool, StopAndFirstErrorEndThePass) {
  std::atomic<int> taken{0};
  auto stopped = util::worker_pool::run(1, 10, [&](size_t i) -> engine_error::Result<bool> {
    ++taken;
    return i != 2;
  });
  EXPECT_FALSE(*stopped);
  // The single worker takes items 0, 1 and 2 in order, and the false returned for item 2 ends the
  // pass, so the count is exactly 3. With more workers the count would depend on timing.
  EXPECT_EQ(taken.load(), 3);

  taken = 0;
  auto failed = util::worker_pool::run(4, 1000, [&](size_t i) -> engine_error::Result<bool> {
    ++taken;
    // Item 0 fails at once while the other items sleep for a millisecond, so the failure lands
    // long before 1000 items can be taken. The test asks only for fewer than 1000, because the
    // exact count varies.
    if (i == 0) return engine_error::EngineError::message("first");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "first");
  EXPECT_LT(taken.load(), 1000);
}


TEST(WorkerPool, EveryItemOnceWhateverTheWorkerCount) {
  std::vector<int> items(1000);
  std::iota(items.begin(), items.end(), 0);
  for (size_t workers : {0u, 1u, 2u, 7u, 64u}) {
    auto out =
        util::worker_pool::run_pass<int>(items, workers, [](int item, std::vector<int>& sink) {
          sink.push_back(item);
          // Items 0, 10, ..., 990 each yield a second value, which makes 1000 + 100 = 1100
          // results. The extra 1 keeps them distinct: item 0 gives -1 rather than another 0, and
          // item 10 gives -11.
          if (item % 10 == 0) sink.push_back(-item - 1);  // a step may yield more than one result
        });
    ASSERT_EQ(out.size(), 1100u) << workers;
    std::vector<int> sorted = out;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::set<int>(sorted.begin(), sorted.end()).size(), 1100u) << workers;
  }
}

TEST(WorkerPool, OneWorkerOrASingleItemRunsOnTheCallingThreadInOrder) {
  const auto caller = std::this_thread::get_id();
  std::vector<int> items = {5, 3, 9, 1};
  auto out = util::worker_pool::run_pass<int>(items, 1, [&](int item, std::vector<int>& sink) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    sink.push_back(item);
  });
  EXPECT_EQ(out, items);
  auto single = util::worker_pool::run_pass<int>(std::vector<int>{4}, 8,
                                                 [&](int item, std::vector<int>& sink) {
                                                   EXPECT_EQ(std::this_thread::get_id(), caller);
                                                   sink.push_back(item);
                                                 });
  EXPECT_EQ(single, std::vector<int>{4});
}

TEST(WorkerPool, EachWorkersBlockKeepsTheOrderItTookItsItems) {
  std::vector<int> items(200);
  std::iota(items.begin(), items.end(), 0);
  auto out = util::worker_pool::run_pass<std::pair<std::thread::id, int>>(
      items, 4, [](int item, auto& sink) { sink.emplace_back(std::this_thread::get_id(), item); });
  ASSERT_EQ(out.size(), items.size());
  // Results of one thread are contiguous and ascending: one block per worker, appended once.
  std::set<std::thread::id> finished;
  // A change of thread id between neighbours starts a new block. Inserting that id must succeed,
  // since a failed insert means the thread already had a block earlier in the output.
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0 && out[i].first == out[i - 1].first) {
      EXPECT_LT(out[i - 1].second, out[i].second);
    } else {
      EXPECT_TRUE(finished.insert(out[i].first).second) << "a worker's results were split";
    }
  }
}

TEST(WorkerPool, AStopRequestEndsThePass) {
  std::vector<int> items(10000);
  std::iota(items.begin(), items.end(), 0);
  util::worker_pool::StopFlag stop;
  auto out = util::worker_pool::run_pass<int>(
      items, 4,
      [&](int item, std::vector<int>& sink) {
        sink.push_back(item);
        // Each worker raises the flag after its own item. All four may have taken an item before
        // they see it, hence the bounds of 1 and 4 below.
        stop.request_stop();
      },
      &stop);
  EXPECT_GE(out.size(), 1u);
  EXPECT_LE(out.size(), 4u);  // at most one item per worker after the request
}

TEST(WorkerPool, RunWithStateGivesEachWorkerItsOwnStateAndTheLowestFailure) {
  for (size_t workers : {1u, 2u, 8u}) {
    std::atomic<int> states{0};
    std::mutex m;
    std::set<size_t> seen;
    // Items 30 and 70 fail; item 70 sleeps less, so it may well fail first in time.
    auto r = util::worker_pool::run_with_state(
        workers, 100, [&]() -> engine_error::Result<int> { return states.fetch_add(1); },
        [&](int& state, size_t i) -> engine_error::Result<void> {
          (void)state;
          {
            std::lock_guard<std::mutex> lock(m);
            seen.insert(i);
          }
          if (i == 30) {
            // The delay lets another worker reach item 70 and fail first, yet the reported error
            // must still be the one with the lower index.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return engine_error::EngineError::message("item 30");
          }
          if (i == 70) return engine_error::EngineError::message("item 70");
          return engine_error::success();
        });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "item 30") << workers;
    // Item 30 can only be the lowest failure if all items before it were run, so a failure further
    // on must not cancel them.
    for (size_t i = 0; i < 30; ++i) EXPECT_TRUE(seen.contains(i)) << i;
    // States may be fewer than the workers asked for, but never more.
    EXPECT_LE(static_cast<size_t>(states.load()), workers);
  }
  // A state that cannot be made counts as item 0; no items make no state.
  auto failed = util::worker_pool::run_with_state(
      4, 10,
      []() -> engine_error::Result<int> { return engine_error::EngineError::message("no handle"); },
      [](int&, size_t) -> engine_error::Result<void> { return engine_error::success(); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "no handle");
  bool made = false;
  EXPECT_TRUE(
      util::worker_pool::run_with_state(
          4, 0,
          [&]() -> engine_error::Result<int> {
            made = true;
            return 0;
          },
          [](int&, size_t) -> engine_error::Result<void> { return engine_error::success(); })
          .ok());
  EXPECT_FALSE(made);
}

}  // namespace
}  // namespace qs
