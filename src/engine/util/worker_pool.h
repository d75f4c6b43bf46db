// A scoped pool of worker threads over a list of work items, for passes whose items are
// independent (one pack, one file). Workers share one atomic item counter and one stop flag; each
// gathers its results in a list of its own and appends that list, as one block, to the shared
// result under a mutex exactly once, after its last item. The pass returns only when every worker
// has finished, so nothing outlives the call.
//
// The step runs on worker threads: it must only read what the items share and write only the
// result list it is handed. With fewer than two workers everything runs on the calling thread,
// in item order. A worker thread that cannot be started leaves its share to the workers that did
// start (and to the calling thread when none did): every item is still taken exactly once.
#pragma once
#include <atomic>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace qs::worker_pool {

// Set by a step (or by the caller before the pass) to make the workers take no further item.
class StopFlag {
 public:
  void request_stop() { stop_.store(true, std::memory_order_relaxed); }
  bool stop_requested() const { return stop_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> stop_{false};
};

// Runs `step(item, results)` over every item with `workers` threads (fewer than 2: the calling
// thread) and returns the concatenated results: the workers' blocks in the order they were
// appended, each block in the order its worker took its items.
template <class Out, class Item, class Step>
std::vector<Out> run_pass(const std::vector<Item>& items, size_t workers, Step step, StopFlag* stop = nullptr) {
  auto stopped = [&] { return stop != nullptr && stop->stop_requested(); };
  if (workers < 2 || items.size() < 2) {
    std::vector<Out> results;
    for (const Item& item : items) {
      if (stopped()) break;
      step(item, results);
    }
    return results;
  }
  std::atomic<size_t> next{0};
  std::mutex blocks_mutex;
  std::vector<std::vector<Out>> blocks;
  auto work = [&] {
    std::vector<Out> mine;
    for (;;) {
      if (stopped()) break;
      size_t index = next.fetch_add(1, std::memory_order_relaxed);
      if (index >= items.size()) break;
      step(items[index], mine);
    }
    std::lock_guard<std::mutex> lock(blocks_mutex);
    blocks.push_back(std::move(mine));
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (size_t i = 0; i < workers; ++i) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
    if (threads.empty()) work();
  }
  size_t total = 0;
  for (const auto& block : blocks) total += block.size();
  std::vector<Out> results;
  results.reserve(total);
  for (auto& block : blocks) {
    for (auto& out : block) results.push_back(std::move(out));
  }
  return results;
}

}  // namespace qs::worker_pool
