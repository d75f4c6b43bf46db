// WantedKeys: the set of blob hashes a restore asks the pack index to place. It is asked about
// every blob of every index shard and is alive beside everything else a restore holds before
// the files are written, so it keeps no text per key: a key is a 4-byte reference into a
// BlobKeySource the caller already holds (or into the set's own copies of keys given as text),
// and its slot holds 32 bits of the key's hash, so that a lookup reads a key only when those
// bits match: 8 bytes a slot, 10 to 20 bytes a key. A key given as any other text than 64
// lower-case hexadecimal digits is kept as that text, apart, so that every lookup by text
// answers as it would in a set of texts.
//
// A finished set may be read from several threads at once; adding is one thread's work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "pack_index/blob_location.h"
#include "pack_index/shard.h"

namespace qs::pack_index {

class WantedKeys {
 public:
  // Keys added by reference are read through `source`, which must outlive the set.
  explicit WantedKeys(const BlobKeySource* source = nullptr) : source_(source) {}

  // Adds the key the source holds at `reference`, unless the set has it.
  void add_reference(uint32_t reference);
  // Adds a key given as text, unless the set has it.
  void add(std::string_view hash);
  void add(const BlobKey& key);

  // A key as the set holds it: whether it does, and whether by a reference into the source.
  struct Found {
    bool found = false;
    bool referred = false;
    uint32_t reference = 0;
  };
  Found find(std::string_view hash) const;
  const BlobKeySource* source() const { return source_; }

  bool contains(std::string_view hash) const { return find(hash).found; }
  bool contains(const BlobKey& key) const;
  size_t size() const { return used_ + texts_.size(); }
  bool empty() const { return size() == 0; }

  // Calls fn(const BlobKey&) for every key held as bytes, in no set order; stops when fn
  // answers false.
  template <class Fn>
  void for_each_key(Fn fn) const {
    for (uint64_t slot : slots_) {
      if (slot != 0 && !fn(key_of(static_cast<uint32_t>(slot)))) return;
    }
  }
  // The keys kept as texts.
  const HashSet& texts() const { return texts_; }

 private:
  // Each slot is 0 (empty) or, in its low 32 bits, 1 + a reference (with k_owned, an index into
  // `keys_`) and, in its high 32 bits, the low bits of the key's hash. The table is at most four
  // fifths full and probed linearly from the place the hash's high bits give.
  static constexpr uint32_t k_owned = 1u << 31;

  const BlobKey& key_of(uint32_t slot_low) const {
    const uint32_t reference = slot_low - 1;
    return (reference & k_owned) != 0 ? keys_[reference & ~k_owned] : source_->blob_key(reference);
  }
  size_t home_of(uint64_t hash) const {
    return static_cast<size_t>((static_cast<unsigned __int128>(hash) * slots_.size()) >> 64);
  }
  // The slot holding the key, or the empty slot where it would go (the table must not be empty).
  size_t slot_of(const BlobKey& key, uint64_t hash) const;
  void grow();

  const BlobKeySource* source_;
  std::vector<uint64_t> slots_;
  size_t used_ = 0;
  std::deque<BlobKey> keys_;  // the keys given as texts or bytes
  HashSet texts_;
};

}  // namespace qs::pack_index
