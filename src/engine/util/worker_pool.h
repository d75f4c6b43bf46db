// worker_pool: the one pool shape of the engine's parallel passes. Items 0..count-1 are handed
// out by an atomic counter to scoped threads; each worker looks at a shared stop flag before it
// takes an item; an item answers whether the pass goes on, and the first error any item returns
// is kept (later ones are dropped) and stops the pass. Every thread is joined before the call
// returns.
//
// Callers that collect results merge them under their own mutex inside `item`. `item` is called
// from several threads at once and must be safe for that.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine_error/result.h"

namespace qs::worker_pool {

// Runs `item(index)` (returning Result<bool>: true = go on, false = stop the pass) for the indexes
// 0..count-1 on `workers` threads; with fewer than two workers, on the calling thread in index
// order. Returns the first error, else true when no item stopped the pass and false when one did.
template <class Item>
Result<bool> run(size_t workers, size_t count, Item&& item) {
  if (workers < 2 || count < 2) {
    for (size_t i = 0; i < count; ++i) {
      Result<bool> r = item(i);
      if (!r.ok()) return std::move(r).take_error();
      if (!*r) return false;
    }
    return true;
  }
  workers = std::min(workers, count);
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex slot_mutex;
  std::optional<EngineError> slot;
  auto loop = [&] {
    while (!stop.load()) {
      size_t index = next.fetch_add(1);
      if (index >= count) return;
      Result<bool> r = item(index);
      if (!r.ok()) {
        std::lock_guard<std::mutex> lock(slot_mutex);
        if (!slot) slot = r.error();
        stop.store(true);
        return;
      }
      if (!*r) {
        stop.store(true);
        return;
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (size_t i = 0; i < workers; ++i) threads.emplace_back(loop);
  }
  if (slot) return std::move(*slot);
  return !stop.load();
}

}  // namespace qs::worker_pool
