#include "util/worker_pool.h"

#include <gtest/gtest.h>

#include <set>

namespace qs {
namespace {

TEST(WorkerPool, EveryItemOnceOnAnyNumberOfWorkers) {
  for (size_t workers : {0u, 1u, 4u, 64u}) {
    std::mutex m;
    std::multiset<size_t> seen;
    auto r = worker_pool::run(workers, 100, [&](size_t i) -> Result<bool> {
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
  auto stopped = worker_pool::run(1, 10, [&](size_t i) -> Result<bool> {
    ++taken;
    return i != 2;
  });
  EXPECT_FALSE(*stopped);
  EXPECT_EQ(taken.load(), 3);

  taken = 0;
  auto failed = worker_pool::run(4, 1000, [&](size_t i) -> Result<bool> {
    ++taken;
    if (i == 0) return EngineError::message("first");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "first");
  EXPECT_LT(taken.load(), 1000);
}

}  // namespace
}  // namespace qs
