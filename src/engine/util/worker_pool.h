// worker_pool: the one pool of the engine's parallel passes. Items are handed out by an atomic
// counter to scoped threads that look at a shared stop flag before taking the next item; results
// are merged under a mutex; every thread is joined before the call returns, so nothing outlives
// it. With fewer than two workers (or items) everything runs on the calling thread, in item
// order. A worker thread that cannot be started leaves its share to the workers that did start
// (and to the calling thread when none did): every item is still taken at most once.
//
// Three shapes over the same core:
// - `run`: items answer Result<bool> (true: go on, false: stop the pass); the first error stops
//   the pass and is returned. Callers that collect results merge them under their own mutex.
// - `run_pass`: each worker gathers results in its own list and appends it, as one block, to the
//   shared result under a mutex once, after its last item.
// - `run_with_state`: each worker first makes its own state (a file handle, a buffer) and uses it
//   for every item it takes; of several failing items the one with the lowest index is returned,
//   so the outcome does not depend on the number of workers.
// The item callables run on several threads at once and must be safe for that.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine_error/result.h"

namespace qs::util::worker_pool {

// Set by a step (or by the caller before the pass) to make the workers take no further item.
class StopFlag {
 public:
  void request_stop() { stop_.store(true, std::memory_order_relaxed); }
  bool stop_requested() const { return stop_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> stop_{false};
};

namespace detail {
// Runs `work` on up to `workers` scoped threads (on the calling thread when none can start) and
// joins them all.
template <class Work>
void run_workers(size_t workers, Work& work) {
  std::vector<std::jthread> threads;
  threads.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    try {
      threads.emplace_back(std::ref(work));
    } catch (const std::system_error&) {
      break;
    }
  }
  if (threads.empty()) work();
}
}  // namespace detail

// Runs `item(index)` for the indexes 0..count-1 on `workers` threads. Returns the first error,
// else true when no item stopped the pass and false when one did.
template <class Item>
engine_error::Result<bool> run(size_t workers, size_t count, Item&& item) {
  if (workers < 2 || count < 2) {
    for (size_t i = 0; i < count; ++i) {
      engine_error::Result<bool> r = item(i);
      if (!r.ok()) return std::move(r).take_error();
      if (!*r) return false;
    }
    return true;
  }
  std::atomic<size_t> next{0};
  StopFlag stop;
  std::mutex slot_mutex;
  std::optional<engine_error::EngineError> slot;
  auto work = [&] {
    while (!stop.stop_requested()) {
      size_t index = next.fetch_add(1);
      if (index >= count) return;
      engine_error::Result<bool> r = item(index);
      if (!r.ok()) {
        std::lock_guard<std::mutex> lock(slot_mutex);
        if (!slot) slot = r.error();
        stop.request_stop();
        return;
      }
      if (!*r) {
        stop.request_stop();
        return;
      }
    }
  };
  detail::run_workers(std::min(workers, count), work);
  if (slot) return std::move(*slot);
  return !stop.stop_requested();
}

// Runs `step(item, results)` over every item with `workers` threads and returns the concatenated
// results: the workers' blocks in the order they were appended, each block in the order its
// worker took its items.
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
  detail::run_workers(workers, work);
  size_t total = 0;
  for (const auto& block : blocks) total += block.size();
  std::vector<Out> results;
  results.reserve(total);
  for (auto& block : blocks) {
    for (auto& out : block) results.push_back(std::move(out));
  }
  return results;
}

// Runs `item(state, index)` for the indexes 0..count-1 on up to `workers` threads, where `state`
// is the worker's own, made by `make_state()` (a Result) before its first item. The first failure
// stops the handing out of items. Items are handed out in index order and a worker always
// finishes the item it took, so every item below the lowest failing one has run: the error
// returned is that of the lowest failing index, whatever the number of workers. A state that
// cannot be made counts as a failure of item 0. With no items nothing is made; with fewer than
// two workers or items one state serves every item on the calling thread, in order.
template <class MakeState, class Item>
engine_error::Result<void> run_with_state(size_t workers, size_t count, MakeState&& make_state,
                                          Item&& item) {
  if (count == 0) return engine_error::success();
  if (workers < 2 || count < 2) {
    auto state = make_state();
    if (!state.ok()) return std::move(state).take_error();
    for (size_t i = 0; i < count; ++i) {
      engine_error::Result<void> r = item(*state, i);
      if (!r.ok()) return r;
    }
    return engine_error::success();
  }
  std::atomic<size_t> next{0};
  StopFlag stop;
  std::mutex slot_mutex;
  std::optional<std::pair<size_t, engine_error::EngineError>> slot;
  auto record = [&](size_t index, engine_error::EngineError error) {
    std::lock_guard<std::mutex> lock(slot_mutex);
    if (!slot || index < slot->first) slot.emplace(index, std::move(error));
    stop.request_stop();
  };
  auto work = [&] {
    auto state = make_state();
    if (!state.ok()) {
      record(0, std::move(state).take_error());
      return;
    }
    while (!stop.stop_requested()) {
      size_t index = next.fetch_add(1);
      if (index >= count) return;
      engine_error::Result<void> r = item(*state, index);
      if (!r.ok()) {
        record(index, std::move(r).take_error());
        return;
      }
    }
  };
  detail::run_workers(std::min(workers, count), work);
  if (slot) return std::move(slot->second);
  return engine_error::success();
}

}  // namespace qs::util::worker_pool
