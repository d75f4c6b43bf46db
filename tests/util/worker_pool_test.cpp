#include "util/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <thread>

namespace qs {
namespace {

TEST(WorkerPool, EveryItemOnceWhateverTheWorkerCount) {
  std::vector<int> items(1000);
  std::iota(items.begin(), items.end(), 0);
  for (size_t workers : {0u, 1u, 2u, 7u, 64u}) {
    auto out = worker_pool::run_pass<int>(items, workers, [](int item, std::vector<int>& sink) {
      sink.push_back(item);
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
  auto out = worker_pool::run_pass<int>(items, 1, [&](int item, std::vector<int>& sink) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    sink.push_back(item);
  });
  EXPECT_EQ(out, items);
  auto single = worker_pool::run_pass<int>(std::vector<int>{4}, 8, [&](int item, std::vector<int>& sink) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    sink.push_back(item);
  });
  EXPECT_EQ(single, std::vector<int>{4});
}

TEST(WorkerPool, EachWorkersBlockKeepsTheOrderItTookItsItems) {
  std::vector<int> items(200);
  std::iota(items.begin(), items.end(), 0);
  auto out = worker_pool::run_pass<std::pair<std::thread::id, int>>(
      items, 4, [](int item, auto& sink) { sink.emplace_back(std::this_thread::get_id(), item); });
  ASSERT_EQ(out.size(), items.size());
  // Results of one thread are contiguous and ascending: one block per worker, appended once.
  std::set<std::thread::id> finished;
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
  worker_pool::StopFlag stop;
  auto out = worker_pool::run_pass<int>(
      items, 4,
      [&](int item, std::vector<int>& sink) {
        sink.push_back(item);
        stop.request_stop();
      },
      &stop);
  EXPECT_GE(out.size(), 1u);
  EXPECT_LE(out.size(), 4u);  // at most one item per worker after the request
}

}  // namespace
}  // namespace qs
