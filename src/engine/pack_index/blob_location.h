// Where a blob lives (BlobLocation) and the map from blob hash to location (BlobLocationMap).
// The durable pack index, the optional index database and the rebuild from the packs all fill
// the same map with the same rule: the first location met for a hash stays.
//
// A location's pack id text is shared, by reference counting, by every location made from the
// same pack or index record. A finished map is read-only and may be read from any number of
// threads at once; filling it is one thread's work.
//
// The map is keyed by the 32 bytes a lower-case hexadecimal hash text stands for, not by the
// text: a restore of millions of chunks holds one entry per chunk, and a text key with its node
// cost well over twice the bytes of the location itself. A key given as any other text (upper
// case, another length) is kept as that text, apart, so that every lookup by text answers as it
// would in a map of texts. A location's address stays valid while the map grows; erasing may
// move another entry.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

// The bytes of a blob hash.
using BlobKey = std::array<uint8_t, 32>;

// The bytes of a 64-character lower-case hexadecimal text; nothing for any other text.
std::optional<BlobKey> parse_blob_key(std::string_view text);
// The 64-character lower-case hexadecimal text of a key.
std::string blob_key_text(const BlobKey& key);

class BlobLocationMap {
  struct Entry {
    BlobKey key;
    BlobLocation location;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using TextMap = std::unordered_map<std::string, BlobLocation, TextHash, std::equal_to<>>;

 public:
  // Adds the pair only when the hash is not yet a key; answers whether it was added.
  bool insert_if_absent(std::string_view hash, BlobLocation location);
  bool insert_if_absent(const BlobKey& hash, BlobLocation location);
  // Adds or replaces (the batched index-database lookup only).
  void insert_or_replace(std::string_view hash, BlobLocation location);
  void reserve_more(size_t extra);
  const BlobLocation* find(std::string_view hash) const;
  const BlobLocation* find(const BlobKey& hash) const;
  bool contains(std::string_view hash) const { return find(hash) != nullptr; }
  bool contains(const BlobKey& hash) const { return find(hash) != nullptr; }
  size_t erase(std::string_view hash);
  // Erases every pair for which pred(hash text, location) holds.
  template <class Pred>
  void erase_if(Pred pred) {
    std::vector<bool> erased(entries_.size());
    bool any = false;
    for (size_t i = 0; i < entries_.size(); ++i) {
      erased[i] = pred(blob_key_text(entries_[i].key), std::as_const(entries_[i].location));
      any = any || erased[i];
    }
    if (any) {
      std::deque<Entry> kept;
      for (size_t i = 0; i < entries_.size(); ++i) {
        if (!erased[i]) kept.push_back(std::move(entries_[i]));
      }
      entries_ = std::move(kept);
      rebuild_slots(entries_.size());
    }
    std::erase_if(texts_, [&](const auto& kv) { return pred(kv.first, kv.second); });
  }
  size_t size() const { return entries_.size() + texts_.size(); }
  bool empty() const { return size() == 0; }

  // Pairs of (hash text, location): the keys held as bytes in the order they were added, then
  // the others.
  class const_iterator {
   public:
    using value_type = std::pair<std::string, const BlobLocation&>;
    using difference_type = std::ptrdiff_t;

    value_type operator*() const {
      if (entry_ != map_->entries_.end()) return {blob_key_text(entry_->key), entry_->location};
      return {text_->first, text_->second};
    }
    const_iterator& operator++() {
      if (entry_ != map_->entries_.end()) {
        ++entry_;
      } else {
        ++text_;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const const_iterator& o) const { return entry_ == o.entry_ && text_ == o.text_; }

   private:
    friend class BlobLocationMap;
    const_iterator(const BlobLocationMap* map, std::deque<Entry>::const_iterator entry, TextMap::const_iterator text)
        : map_(map), entry_(entry), text_(text) {}
    const BlobLocationMap* map_;
    std::deque<Entry>::const_iterator entry_;
    TextMap::const_iterator text_;
  };
  const_iterator begin() const { return {this, entries_.begin(), texts_.begin()}; }
  const_iterator end() const { return {this, entries_.end(), texts_.end()}; }

 private:
  // Open addressing with linear probing over `slots_`, each 0 (empty) or 1 + an index into
  // `entries_`; the table is at most three quarters full.
  static size_t home_of(const BlobKey& key, size_t mask);
  size_t slot_of(const BlobKey& key) const;  // the key's slot, or the empty slot where it would go
  BlobLocation* find_mut(const BlobKey& key);
  void rebuild_slots(size_t wanted);

  std::deque<Entry> entries_;
  std::vector<uint32_t> slots_;
  TextMap texts_;
};

}  // namespace qs::pack_index
