// Where a blob lives (BlobLocation) and the map from blob hash to location (BlobLocationMap).
// The durable pack index, the optional index database and the rebuild from the packs all fill
// the same map with the same rule: the first location met for a hash stays.
//
// A location's pack id text is shared, by reference counting, by every location made from the
// same pack or index record. A finished map is read-only and may be read from any number of
// threads at once; filling it is one thread's work.
//
// The map is keyed by the 32 bytes a lower-case hexadecimal hash text stands for, not by the
// text, and holds each location in a compact form rather than as a BlobLocation: a restore of
// millions of chunks holds one entry per chunk, and a text key with its node and a whole record
// cost about twice the bytes. A lookup hands out a copy (FoundLocation). A key given as any other
// text (upper case, another length) is kept as that text, apart, so that every lookup by text
// answers as it would in a map of texts. The table, and the side store of such texts, are the ones
// every compact set of blob ids shares (hashing::BlobKeyTable). Erasing may move another entry.
//
// Where the caller already holds the keys (a restore holds every chunk hash of its snapshot, with
// the length it expects of each chunk), an entry may read its key and its uncompressed length
// there through a 4-byte reference (refer) instead of holding its own copies: 16 bytes an entry
// and about 5 for its slot, against 52 with the copies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_error/result.h"
#include "hashing/blob_id.h"
#include "hashing/blob_key_table.h"
#include "hashing/keyed_text.h"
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

// A blob hash as its bytes, and the conversions and table hash of hashing::BlobId.
using hashing::BlobKey;
using hashing::blob_key_hash;
using hashing::blob_key_text;
using hashing::blob_key_text_into;
using hashing::parse_blob_key;

// A location as the map answers it: a copy made from the map's compact entry, read like the
// pointer a lookup used to give (null when the hash is not a key). `entry` names the map's entry it
// was made from, so that a set of entries can be kept as numbers; it means nothing once the map
// erases.
class FoundLocation {
 public:
  static constexpr size_t k_no_entry = static_cast<size_t>(-1);

  FoundLocation() = default;
  FoundLocation(std::nullptr_t) {}  // NOLINT: stands where a null pointer did
  FoundLocation(BlobLocation location, size_t entry)
      : location_(std::move(location)), found_(true), entry_(entry) {}

  explicit operator bool() const { return found_; }
  const BlobLocation& operator*() const { return location_; }
  const BlobLocation* operator->() const { return &location_; }
  friend bool operator==(const FoundLocation& found, std::nullptr_t) { return !found.found_; }
  // The same entry of the same map (or both absent).
  friend bool operator==(const FoundLocation& a, const FoundLocation& b) {
    return a.found_ == b.found_ && (!a.found_ || a.location_ == b.location_) && a.entry_ == b.entry_;
  }
  // The map's entry, or k_no_entry for a key kept as text or a miss.
  size_t entry() const { return entry_; }

 private:
  // A miss holds an empty location rather than none at all: every copy of a found location then
  // copies initialised fields, which the optimiser can see, where a std::optional's copy of a
  // disengaged value made g++ warn of fields "used uninitialized" at every lookup.
  BlobLocation location_;
  bool found_ = false;
  size_t entry_ = k_no_entry;
};

// Keys a map may read instead of holding its own copies, each by a reference number, with the
// uncompressed length their holder expects of the blob. What a reference names must not change
// while a map reads it, and the source outlives every map (and copy of a map) it was handed to.
// Read from several threads at once when the map is.
class BlobKeySource {
 public:
  virtual ~BlobKeySource() = default;
  virtual const BlobKey& blob_key(uint32_t reference) const = 0;
  virtual uint32_t blob_len(uint32_t reference) const = 0;
};

class BlobLocationMap : public hashing::BlobKeyTable<BlobLocationMap, BlobLocation> {
  // One entry per key held as bytes: 16 bytes. The key is a reference into `source_`, which also
  // gives the uncompressed length, or (with k_owned) an index into `keys_`, which holds both. The
  // pack id is an index into `packs_`; lengths and the offset are 32 bits, which every blob (at
  // most a few MiB) and every pack written in practice fit. A location that does not fit (a
  // larger offset, a frame that is not the blob plus its framing, no pack id) is kept whole in
  // `wide_`, and the entry holds its index there.
  struct Packed {
    uint32_t key;
    uint32_t tag;  // pack or wide index, and the flags below
    uint32_t at;   // offset, or frame file offset when framed
    uint32_t len;
  };
  static_assert(sizeof(Packed) == 16);
  struct OwnedKey {
    BlobKey key;
    uint32_t uncompressed_len;
  };
  static constexpr uint32_t k_owned = 1u << 31;  // in Packed::key
  static constexpr uint32_t k_wide = 1u << 31;   // in Packed::tag, as the two below
  static constexpr uint32_t k_zstd = 1u << 30;
  static constexpr uint32_t k_framed = 1u << 29;
  static constexpr uint32_t k_index_mask = k_framed - 1;

 public:
  // Adds the pair only when the hash is not yet a key; answers whether it was added.
  bool insert_if_absent(std::string_view hash, const BlobLocation& location);
  bool insert_if_absent(const BlobKey& hash, const BlobLocation& location);
  // Adds or replaces (the batched index-database lookup only).
  void insert_or_replace(std::string_view hash, const BlobLocation& location);
  void reserve_more(size_t extra);
  FoundLocation find(std::string_view hash) const;
  FoundLocation find(const BlobKey& hash) const;
  size_t erase(std::string_view hash);
  // Erases every pair for which pred(hash text, location) holds.
  template <class Pred>
  void erase_if(Pred pred) {
    std::vector<bool> erased(entries_.size());
    bool any = false;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const BlobLocation location = location_of(entries_[i]);
      erased[i] = pred(blob_key_text(key_of(i)), location);
      any = any || erased[i];
    }
    if (any) keep_entries(erased);
    texts_.erase_if([&](const std::string& text, const BlobLocation& location) { return pred(text, location); });
  }
  // The key of an entry a lookup named (FoundLocation::entry).
  const BlobKey& key_of(size_t entry) const { return key_of(entries_[entry]); }

  // Lets the entry of the key `source` holds at `reference` read its key and uncompressed length
  // there from now on, when the map holds that key as bytes with that length; answers whether it
  // does now. A map reads from one source: a reference into another is refused, as is one of
  // k_owned or above. The copy the entry held is only given back by drop_referred_copies.
  bool refer(const BlobKeySource& source, uint32_t reference);
  // Adds the key `source` holds at `reference` with `location`, read through the reference from
  // the start (as refer would make it) unless the map reads from another source or the lengths
  // differ; only when the key is not yet a key; answers whether it was added.
  bool insert_referred_if_absent(const BlobKeySource& source, uint32_t reference, const BlobLocation& location);
  // Gives back the copies of the keys entries now read through a reference.
  void drop_referred_copies();
  // The keys held as bytes of the map's own (the others are read through references or texts).
  size_t keys_held() const { return keys_.size(); }

  // Pairs of (hash text, location): the keys held as bytes in the order they were added, then
  // the others.
  class const_iterator {
   public:
    using value_type = std::pair<std::string, BlobLocation>;
    using difference_type = std::ptrdiff_t;

    value_type operator*() const {
      if (entry_ != map_->entries_.size()) {
        return {blob_key_text(map_->key_of(entry_)), map_->location_of(map_->entries_[entry_])};
      }
      return {map_->texts_.text(text_), map_->texts_.value(text_)};
    }
    const_iterator& operator++() {
      if (entry_ != map_->entries_.size()) {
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
    const_iterator(const BlobLocationMap* map, size_t entry, size_t text)
        : map_(map), entry_(entry), text_(text) {}
    const BlobLocationMap* map_;
    size_t entry_;
    size_t text_;  // the number of a key kept as text
  };
  const_iterator begin() const { return {this, 0, 0}; }
  const_iterator end() const { return {this, entries_.size(), texts_.size()}; }

 private:
  friend class hashing::BlobKeyTable<BlobLocationMap, BlobLocation>;
  // The table asks for an entry's key, perhaps read through the source, only when the bits of its
  // hash its slot keeps match.
  const BlobKey& key_at(uint32_t entry) const { return key_of(entries_[entry]); }
  // Keeps the entries not marked, in their order, with their own keys; rebuilds the table.
  void keep_entries(const std::vector<bool>& erased);
  const BlobKey& key_of(const Packed& entry) const {
    return (entry.key & k_owned) != 0 ? keys_[entry.key & ~k_owned].key : source_->blob_key(entry.key);
  }
  uint32_t own_key(const BlobKey& key, uint32_t uncompressed_len);
  BlobLocation location_of(const Packed& entry) const;
  // The entry's fields for `location`; a referred entry whose source expects another length
  // takes its key back.
  void pack_into(Packed& entry, const BlobLocation& location);
  uint32_t pack_index(const std::shared_ptr<const std::string>& pack_id);

  std::deque<Packed> entries_;  // in the table's numbering
  std::deque<OwnedKey> keys_;  // the keys the map holds itself
  const BlobKeySource* source_ = nullptr;
  // Every pack id met, once; the last one met is looked up by address first, as the locations of
  // one index record arrive together.
  std::vector<std::shared_ptr<const std::string>> packs_;
  hashing::KeyedTextViewMap<uint32_t> pack_indexes_;
  const std::string* last_pack_ = nullptr;
  uint32_t last_pack_index_ = 0;
  std::deque<BlobLocation> wide_;
};

}  // namespace qs::pack_index
