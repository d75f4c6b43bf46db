// BlobKeyTable: the wiring under every compact set or map of blob ids (the pack index's locations
// and wanted keys, verification's referenced ids), written once. An id that is a BlobKey is held
// in the owner's own entries, numbered from 0 in the order they were added, in whatever compact
// form suits the owner (the 32 bytes themselves, a 4-byte reference into keys its caller already
// holds, a packed location beside it); a util::FlatTable placed by key_hash leads from a key to
// its entry's number, and asks the owner for an entry's key only when the bits of the hash a slot
// keeps match. An id that is not a key is kept apart as its text (OddBlobIds, with a Value when
// the owner is a map), so that every lookup by text answers as it would in a set of texts.
//
// The owner derives from BlobKeyTable<Owner, Value> and gives each entry's key through a member
// `const BlobKey& key_at(uint32_t entry) const`. The table holds no pointer to its owner, so an
// owner copies and moves as a value. The owner keeps one entry per key the table holds, in the
// table's numbering: add_entry numbers a new entry by the keys held so far.
//
// Threads: a finished owner may be read from several threads at once; adding is one thread's work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "hashing/blob_id.h"
#include "hashing/odd_blob_ids.h"
#include "util/flat_table.h"

namespace qs::hashing {

template <class Owner, class Value = NoValue>
class BlobKeyTable {
 public:
  // How keys are placed in the table; tests put the unkeyed blob_key_mix here, before the first
  // key, to make two keys meet.
  BlobKeyHash key_hash = &blob_key_hash;

  // The ids held, as keys and as texts.
  size_t size() const { return table_.size() + texts_.size(); }
  bool empty() const { return size() == 0; }
  bool contains(const BlobKey& key) const { return entry_of(key) != k_none; }
  bool contains(std::string_view id) const {
    if (std::optional<BlobKey> key = parse_blob_key(id)) return contains(*key);
    return texts_.contains(id);
  }

 protected:
  static constexpr uint32_t k_none = util::FlatTable::k_none;

  // The number of the entry holding `key`, or k_none.
  uint32_t entry_of(const BlobKey& key) const { return table_.find(key_hash(key), same(key)); }
  // Adds `key` unless an entry holds it: store() then appends the owner's entry for it, numbered
  // by the keys held before. Answers the number of the entry holding the key and whether it was
  // added.
  template <class Store>
  std::pair<uint32_t, bool> add_entry(const BlobKey& key, Store&& store) {
    table_.make_room(hash_of());
    const util::FlatTable::Spot spot = table_.locate(key_hash(key), same(key));
    if (spot.entry != k_none) return {spot.entry, false};
    const auto entry = static_cast<uint32_t>(table_.size());
    store();
    table_.fill(spot, entry);
    return {entry, true};
  }
  // Room for `count` entries in all.
  void reserve_entries(size_t count) { table_.reserve(count, hash_of()); }
  // After the owner replaced its entries: the table over entries 0 to count - 1.
  void rebuild_entries(size_t count) { table_.rebuild(count, hash_of()); }
  // Forgets entry `entry`, which holds `key`; the owner then moves its last entry into the gap
  // (renumber_entry) and drops the last.
  void erase_entry(const BlobKey& key, uint32_t entry) { table_.erase(key_hash(key), entry, hash_of()); }
  void renumber_entry(uint32_t from, uint32_t to) { table_.renumber(key_hash(owner().key_at(from)), from, to); }

  OddBlobIds<Value> texts_;  // the ids that are not keys

 private:
  const Owner& owner() const { return static_cast<const Owner&>(*this); }
  auto hash_of() const {
    return [this](uint32_t entry) { return key_hash(owner().key_at(entry)); };
  }
  auto same(const BlobKey& key) const {
    return [this, &key](uint32_t entry) { return owner().key_at(entry) == key; };
  }

  util::FlatTable table_;  // over the owner's entries
};

}  // namespace qs::hashing
