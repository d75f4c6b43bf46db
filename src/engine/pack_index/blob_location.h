// Where a blob lives (BlobLocation) and the map from blob hash to location (BlobLocationMap).
// The durable pack index, the optional index database and the rebuild from the packs all fill
// the same map with the same rule: the first location met for a hash stays.
//
// A location's pack id text is shared, by reference counting, by every location made from the
// same pack or index record. A finished map is read-only and may be read from any number of
// threads at once; filling it is one thread's work.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine_error/result.h"
#include "records/repo/pack_records.h"

namespace qs::pack_index {

struct BlobLocation {
  std::shared_ptr<const std::string> pack_id;
  uint64_t offset = 0;
  uint64_t len = 0;
  uint64_t uncompressed_len = 0;
  uint64_t frame_file_offset = 0;
  uint64_t frame_len = 0;  // 0: a blob of a format-1 pack, without a frame
  records::repo_records::BlobCompression compression = records::repo_records::BlobCompression::None;

  bool operator==(const BlobLocation& o) const {
    return (pack_id && o.pack_id ? *pack_id == *o.pack_id : pack_id == o.pack_id) && offset == o.offset &&
           len == o.len && uncompressed_len == o.uncompressed_len && frame_file_offset == o.frame_file_offset &&
           frame_len == o.frame_len && compression == o.compression;
  }
};

class BlobLocationMap {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, BlobLocation, Hash, std::equal_to<>>;

 public:
  // Adds the pair only when the hash is not yet a key; answers whether it was added.
  bool insert_if_absent(std::string_view hash, BlobLocation location) {
    if (map_.find(hash) != map_.end()) return false;
    map_.emplace(std::string(hash), std::move(location));
    return true;
  }
  // Adds or replaces (the batched index-database lookup only).
  void insert_or_replace(std::string_view hash, BlobLocation location) {
    auto it = map_.find(hash);
    if (it != map_.end()) {
      it->second = std::move(location);
    } else {
      map_.emplace(std::string(hash), std::move(location));
    }
  }
  void reserve_more(size_t extra) { map_.reserve(map_.size() + extra); }
  const BlobLocation* find(std::string_view hash) const {
    auto it = map_.find(hash);
    return it == map_.end() ? nullptr : &it->second;
  }
  bool contains(std::string_view hash) const { return map_.find(hash) != map_.end(); }
  size_t erase(std::string_view hash) {
    auto it = map_.find(hash);
    if (it == map_.end()) return 0;
    map_.erase(it);
    return 1;
  }
  template <class Pred>
  void erase_if(Pred pred) {
    std::erase_if(map_, [&](const auto& kv) { return pred(kv.first, kv.second); });
  }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

 private:
  Map map_;
};

}  // namespace qs::pack_index
