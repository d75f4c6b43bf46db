// Small least-recently-used caches of opened packs, found by pack id, so that a restore or a
// verification opens each pack once for as long as it stays cached instead of once per chunk.
//
// - PackReaderCache: opened packs of format 1 for one thread; no lock. A reference it hands out
//   stays valid until the caller's next call on the same cache.
// - SharedPackReaderCache: opened packs shared by the workers of one restore. Callers get their
//   own reference-counted pack, so an evicted pack stays open until its last reader drops it.
// - range_restore::SegmentIndexCache: opened packs of format 3 (their decoded segment index), at
//   most 8, shared the same way.
//
// The shared caches take their own mutex only to look up, insert or evict; the costly open runs
// outside it, and at most one open per pack id is under way at a time (the other callers wait on
// the cache's condition variable). A failed open is not remembered.
#pragma once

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
#include <unordered_map>

#include "engine_error/result.h"
#include "pack/pack_v3.h"
#include "pack/reader.h"
#include "store/repository_store.h"

namespace qs::blob_store::pack_reader_cache {

// The recency queue and the map of one cache. Not thread-safe on its own.
template <class V>
class LruCore {
 public:
  explicit LruCore(size_t limit) : limit_(limit < 1 ? 1 : limit) {}

  size_t limit() const { return limit_; }
  size_t size() const { return map_.size(); }
  bool contains(std::string_view id) const { return map_.find(std::string(id)) != map_.end(); }
  V* find(std::string_view id) {
    auto it = map_.find(std::string(id));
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
  std::unordered_map<std::string, V> map_;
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

// A cache of reference-counted values shared by worker threads, bounded in count and, with a
// weight, in bytes: the least recently used values leave until the held weight fits (the newest
// one always stays).
template <class V>
class SharedOpenCache {
 public:
  using Weight = std::function<uint64_t(const V&)>;
  explicit SharedOpenCache(uint64_t capacity) : core_(static_cast<size_t>(capacity)) {}
  SharedOpenCache(uint64_t capacity, uint64_t byte_limit, Weight weight)
      : core_(static_cast<size_t>(capacity)), byte_limit_(byte_limit), weight_(std::move(weight)) {}
  SharedOpenCache(const SharedOpenCache&) = delete;
  SharedOpenCache& operator=(const SharedOpenCache&) = delete;

  size_t limit() const { return core_.limit(); }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return core_.size();
  }
  bool contains(std::string_view id) const {
    std::lock_guard lock(mutex_);
    return core_.contains(id);
  }

  engine_error::Result<std::shared_ptr<const V>> get_or_open(
      std::string_view id, const std::function<engine_error::Result<V>()>& open) {
    std::string key(id);
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (auto* found = core_.find(key)) {
          auto held = *found;
          core_.touch(key);
          return held;
        }
        if (!in_flight_.contains(key)) break;
        opened_.wait(lock);
      }
      in_flight_.insert(key);
    }
    auto opened = open();
    std::unique_lock lock(mutex_);
    in_flight_.erase(key);
    if (!opened.ok()) {
      opened_.notify_all();
      return std::move(opened).take_error();
    }
    auto shared = std::make_shared<const V>(std::move(opened).value());
    if (weight_) {
      uint64_t weight = weight_(*shared);
      while (core_.size() > 0 && held_bytes_ + weight > byte_limit_) {
        std::optional<std::string> gone = core_.pop_oldest();
        if (!gone) break;
        held_bytes_ -= weights_[*gone];
        weights_.erase(*gone);
      }
      held_bytes_ += weight;
      weights_[key] = weight;
    }
    if (core_.size() >= core_.limit()) {
      if (std::optional<std::string> gone = core_.pop_oldest(); gone && weight_) {
        held_bytes_ -= weights_[*gone];
        weights_.erase(*gone);
      }
    }
    core_.insert(key, shared);
    opened_.notify_all();
    return shared;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable opened_;
  LruCore<std::shared_ptr<const V>> core_;
  std::set<std::string, std::less<>> in_flight_;
  uint64_t byte_limit_ = 0;
  Weight weight_;
  uint64_t held_bytes_ = 0;
  std::unordered_map<std::string, uint64_t> weights_;
};

using SharedPackReaderCache = SharedOpenCache<pack::reader::OpenedPack>;

PackReaderCache new_pack_reader_cache(uint64_t capacity);
engine_error::Result<const pack::reader::OpenedPack*> cached_pack_reader(
    PackReaderCache& cache, const store::RepositoryStore& store, std::string_view pack_id);

SharedPackReaderCache new_shared_pack_reader_cache(uint64_t capacity);
// Bounded in bytes as well: a pack held in memory weighs its plaintext, a pack read in place
// almost nothing.
SharedPackReaderCache new_shared_pack_reader_cache(uint64_t capacity, uint64_t byte_limit);
engine_error::Result<std::shared_ptr<const pack::reader::OpenedPack>> shared_pack_reader(
    SharedPackReaderCache& cache, const store::RepositoryStore& store, std::string_view pack_id);

}  // namespace qs::blob_store::pack_reader_cache

namespace qs::blob_store::range_restore {

inline constexpr uint64_t k_segment_index_cache_limit = 8;

using SegmentIndexCache = pack_reader_cache::SharedOpenCache<pack::pack_v3::PackV3Reader>;

SegmentIndexCache new_segment_index_cache();
engine_error::Result<std::shared_ptr<const pack::pack_v3::PackV3Reader>> cached_segment_index(
    SegmentIndexCache& cache, const store::RepositoryStore& store, std::string_view pack_id);

}  // namespace qs::blob_store::range_restore
