// ByteBudget: bytes that worker threads take before they hold a large buffer (a pack read whole)
// and give back when they let it go, so that what they hold at once stays under a limit however
// large the repository. A take waits until its bytes fit beside the bytes taken, or until nothing
// is taken at all: one holder larger than the limit still goes on, alone.
//
// Threads: any number at once. A thread must give back what it took before it takes again.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qs::util::byte_budget {

class ByteBudget {
 public:
  explicit ByteBudget(uint64_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Bytes taken for as long as it lives.
  class Hold {
   public:
    Hold(ByteBudget& budget, uint64_t bytes) : budget_(&budget), bytes_(bytes) { budget.take(bytes); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { budget_->give(bytes_); }

   private:
    ByteBudget* budget_;
    uint64_t bytes_;
  };

  void take(uint64_t bytes) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return taken_ == 0 || (taken_ <= limit_ && bytes <= limit_ - taken_); });
    taken_ += bytes;
    peak_ = std::max(peak_, taken_);
  }

  void give(uint64_t bytes) {
    std::lock_guard lock(mutex_);
    taken_ -= std::min(taken_, bytes);
    changed_.notify_all();
  }

  uint64_t limit() const { return limit_; }
  // The most bytes ever taken at once.
  uint64_t peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  const uint64_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t taken_ = 0;
  uint64_t peak_ = 0;
};

}  // namespace qs::util::byte_budget
