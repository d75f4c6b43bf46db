// Small least-recently-used caches of opened packs, found by pack id, so that a restore or a
// verification opens each pack once for as long as it stays cached instead of once per chunk.
//
// - PackReaderCache: opened packs of format 1 for one thread; no lock. A reference it hands out
//   stays valid until the caller's next call on the same cache.
// - SharedPackReaderCache: opened packs shared by the workers of one restore. Callers get their
//   own reference-counted pack, so an evicted pack stays open until its last reader drops it;
//   bounded in bytes, it counts such a pack until then, and a pack being opened too.
// - SharedOpenCache: the shared cache of any opened value; range_restore keeps the opened packs
//   of format 3 (their decoded segment index) in one.
//
// The shared caches take their own mutex only to look up, insert or evict; the costly open runs
// outside it, and at most one open per pack id is under way at a time (the other callers wait on
// the cache's condition variable). A failed open is not remembered.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "hashing/keyed_text.h"
#include "pack/reader.h"
#include "platform/platform.h"
#include "store/repo_store/repository_store.h"

namespace qs::blob_store::pack_reader_cache {

// The recency queue and the map of one cache. Not thread-safe on its own.
template <class V>
class LruCore {
 public:
  explicit LruCore(size_t limit) : limit_(limit < 1 ? 1 : limit) {}

  size_t limit() const { return limit_; }
  size_t size() const { return map_.size(); }
  bool contains(std::string_view id) const { return map_.contains(id); }
  V* find(std::string_view id) {
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : &it->second;
  }

  // Makes `id` the most recently used; answers whether it was queued.
  bool touch(std::string_view id) {
    if (queue_.empty()) return false;
    if (*queue_.back() == id) return true;
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (**it == id) {
        auto held = std::move(*it);
        queue_.erase(it);
        queue_.push_back(std::move(held));
        return true;
      }
    }
    return false;
  }

  // At most one entry leaves per insertion; ids queued without an entry are dropped on the way.
  void evict_one() {
    while (map_.size() >= limit_ && !queue_.empty()) {
      auto front = std::move(queue_.front());
      queue_.pop_front();
      if (map_.erase(*front) > 0) break;
    }
  }

  // Drops the least recently used entry; answers its id, or nothing when empty.
  std::optional<std::string> pop_oldest() {
    while (!queue_.empty()) {
      auto front = std::move(queue_.front());
      queue_.pop_front();
      if (map_.erase(*front) > 0) return *front;
    }
    return std::nullopt;
  }

  // Removes and answers the least recently used value that `pred` accepts.
  template <class Pred>
  std::optional<V> take_oldest_if(const Pred& pred) {
    for (auto it = queue_.begin(); it != queue_.end();) {
      auto found = map_.find(**it);
      if (found == map_.end()) {
        it = queue_.erase(it);
        continue;
      }
      if (!pred(found->second)) {
        ++it;
        continue;
      }
      std::optional<V> value(std::move(found->second));
      map_.erase(found);
      queue_.erase(it);
      return value;
    }
    return std::nullopt;
  }

  V& insert(std::string_view id, V value) {
    auto shared_id = std::make_shared<const std::string>(id);
    queue_.push_back(shared_id);
    auto [it, added] = map_.insert_or_assign(*shared_id, std::move(value));
    (void)added;
    return it->second;
  }

 private:
  size_t limit_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  hashing::KeyedTextMap<V> map_;
};

class PackReaderCache {
 public:
  explicit PackReaderCache(uint64_t capacity) : core_(static_cast<size_t>(capacity)) {}
  size_t limit() const { return core_.limit(); }
  size_t size() const { return core_.size(); }
  bool contains(std::string_view id) const { return core_.contains(id); }

  // The pack of `id`, opened by `open` when it is not cached.
  engine_error::Result<const pack::reader::OpenedPack*> get_or_open(
      std::string_view id,
      const std::function<engine_error::Result<pack::reader::OpenedPack>()>& open);

 private:
  LruCore<pack::reader::OpenedPack> core_;
};

// A weighed value at least this large hands its memory back to the system when it is freed.
inline constexpr uint64_t k_large_value_bytes = 1048576;

// A cache of reference-counted values shared by worker threads, bounded in count and, with a
// weight, in bytes. The byte bound covers every value alive at once, not only the cached ones: a
// value being opened (by the estimate it was opened with), a cached one, and one evicted while a
// reader still holds it, until that reader drops it. An open waits until its estimate fits: the
// least recently used values nobody reads leave first, then it waits for readers to let go. A
// value larger than the bound still opens once nothing else is alive, so the run goes on.
//
// With a weight, callers must not hold a value of the cache while they ask it for another one
// (they could wait on each other); the restore and verification roads drop each pack as soon as
// the blob is read.
template <class V>
class SharedOpenCache {
 public:
  using Weight = std::function<uint64_t(const V&)>;
  using Estimate = std::function<uint64_t()>;
  explicit SharedOpenCache(uint64_t capacity) : core_(static_cast<size_t>(capacity)) {}
  SharedOpenCache(uint64_t capacity, uint64_t byte_limit, Weight weight)
      : core_(static_cast<size_t>(capacity)), byte_limit_(byte_limit), weight_(std::move(weight)) {}
  SharedOpenCache(const SharedOpenCache&) = delete;
  SharedOpenCache& operator=(const SharedOpenCache&) = delete;
  ~SharedOpenCache() {
    // The cached values leave outside the lock: their release takes it.
    LruCore<std::shared_ptr<const V>> gone(1);
    {
      std::lock_guard lock(state_->mutex);
      std::swap(gone, core_);
    }
  }

  size_t limit() const { return core_.limit(); }
  uint64_t byte_limit() const { return byte_limit_; }
  size_t size() const {
    std::lock_guard lock(state_->mutex);
    return core_.size();
  }
  bool contains(std::string_view id) const {
    std::lock_guard lock(state_->mutex);
    return core_.contains(id);
  }
  // The weight of the values alive now and the most ever alive at once (0 without a weight).
  uint64_t live_bytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->live;
  }
  uint64_t peak_live_bytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->peak;
  }

  // The value of `id`, opened by `open` when it is not cached. With a weight, `estimate` (when
  // given) answers before the open how many bytes it will hold at most.
  engine_error::Result<std::shared_ptr<const V>> get_or_open(
      std::string_view id, const std::function<engine_error::Result<V>()>& open,
      const Estimate& estimate = {}) {
    std::string key(id);
    std::vector<std::shared_ptr<const V>> released;  // dropped only once the lock is let go
    std::unique_lock lock(state_->mutex);
    std::optional<uint64_t> need;
    for (;;) {
      if (auto* found = core_.find(key)) {
        auto held = *found;
        core_.touch(key);
        return hand_out(std::move(held));
      }
      if (in_flight_.contains(key)) {
        state_->changed.wait(lock);
        continue;
      }
      if (!weight_) break;
      if (!need) {
        if (!estimate) {
          need = 0;
        } else {
          lock.unlock();
          uint64_t estimated = estimate();
          lock.lock();
          need = estimated;
          continue;  // the cache may have changed meanwhile
        }
      }
      if (state_->live == 0 || (state_->live <= byte_limit_ && *need <= byte_limit_ - state_->live)) break;
      if (auto gone = core_.take_oldest_if(unread)) {
        released.push_back(std::move(*gone));
        lock.unlock();
        released.clear();
        lock.lock();
        continue;
      }
      state_->changed.wait(lock);
    }
    const uint64_t reserved = need.value_or(0);
    in_flight_.insert(key);
    add_live(reserved);
    lock.unlock();
    auto opened = open();
    lock.lock();
    in_flight_.erase(key);
    state_->live -= reserved;
    if (!opened.ok()) {
      state_->changed.notify_all();
      return std::move(opened).take_error();
    }
    std::shared_ptr<const V> shared;
    if (weight_) {
      uint64_t weight = weight_(opened.value());
      auto state = state_;
      shared = std::shared_ptr<const V>(new V(std::move(opened).value()), [state, weight](const V* value) {
        delete value;
        if (weight >= k_large_value_bytes) platform::return_free_memory();
        std::lock_guard lock(state->mutex);
        state->live -= weight;
        state->changed.notify_all();
      });
      add_live(weight);
      // An estimate that fell short: unread older values make up the difference.
      while (state_->live > byte_limit_) {
        auto gone = core_.take_oldest_if(unread);
        if (!gone) break;
        released.push_back(std::move(*gone));
      }
    } else {
      shared = std::make_shared<const V>(std::move(opened).value());
    }
    if (core_.size() >= core_.limit()) {
      if (auto gone = core_.take_oldest_if([](const auto&) { return true; })) released.push_back(std::move(*gone));
    }
    core_.insert(key, shared);
    state_->changed.notify_all();
    auto handed = hand_out(std::move(shared));
    lock.unlock();
    return handed;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t live = 0;
    uint64_t peak = 0;
  };

  static bool unread(const std::shared_ptr<const V>& value) { return value.use_count() == 1; }

  void add_live(uint64_t bytes) {
    state_->live += bytes;
    state_->peak = std::max(state_->peak, state_->live);
  }

  // With a weight, what a reader gets is its own hold on the cached value: letting go of it wakes
  // the opens that wait for room.
  std::shared_ptr<const V> hand_out(std::shared_ptr<const V> held) {
    if (!weight_) return held;
    const V* value = held.get();
    auto state = state_;
    return std::shared_ptr<const V>(value, [held = std::move(held), state](const V*) mutable {
      held.reset();
      std::lock_guard lock(state->mutex);
      state->changed.notify_all();
    });
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  LruCore<std::shared_ptr<const V>> core_;
  std::set<std::string, std::less<>> in_flight_;
  uint64_t byte_limit_ = 0;
  Weight weight_;
};

using SharedPackReaderCache = SharedOpenCache<pack::reader::OpenedPack>;

PackReaderCache new_pack_reader_cache(uint64_t capacity);
engine_error::Result<const pack::reader::OpenedPack*> cached_pack_reader(
    PackReaderCache& cache, const store::RepositoryStore& store, std::string_view pack_id);

SharedPackReaderCache new_shared_pack_reader_cache(uint64_t capacity);
// Bounded in bytes as well: a pack held in memory weighs its plaintext, a pack read in place
// almost nothing; a pack about to be read whole is estimated by its stored size (which its
// reading holds at most, as it is unsealed in place).
SharedPackReaderCache new_shared_pack_reader_cache(uint64_t capacity, uint64_t byte_limit);
engine_error::Result<std::shared_ptr<const pack::reader::OpenedPack>> shared_pack_reader(
    SharedPackReaderCache& cache, const store::RepositoryStore& store, std::string_view pack_id);
// The same for readers that find each blob at the location the index gives (bounded by the pack's
// body), never in the trailer's list: the pack comes without its `entries`, so a cache it fills
// serves only such readers.
engine_error::Result<std::shared_ptr<const pack::reader::OpenedPack>> shared_pack_blob_reader(
    SharedPackReaderCache& cache, const store::RepositoryStore& store, std::string_view pack_id);
// Told of every open the cache makes, on the opening thread, before the pack is handed to
// anyone: what opening `pack_id` gave (the pack or the refusal).
using PackOpened = std::function<void(std::string_view pack_id,
                                      const engine_error::Result<pack::reader::OpenedPack>& opened)>;
engine_error::Result<std::shared_ptr<const pack::reader::OpenedPack>> shared_pack_reader(
    SharedPackReaderCache& cache, const store::RepositoryStore& store, std::string_view pack_id,
    const PackOpened& opened);

}  // namespace qs::blob_store::pack_reader_cache
