// FlatTable: the one open-addressed hash table under the engine's compact forms. It holds neither
// keys nor values, only numbers: its owner keeps its entries in an array of its own, in whatever
// compact form suits it, and the table leads from a key's hash to the numbers of the entries
// stored under it. Each slot is 4 bytes: 0 when empty, else 1 + the entry's number in its low
// bits and, in the bits the number leaves free, the low bits of the entry's hash (a
// fingerprint), so that a probe asks the owner about an entry only when the fingerprint matches.
//
// Why a table of our own: a node-based map costs a node and a pointer per key, several times the
// 4 to 16 bytes a compact entry is, and keeps its own copy of every key; the entries here are
// often read through a reference into what their owner already holds (a chunk's hash in the
// snapshot's entries), which no map of keys can do.
//
// One rule for every owner: linear probing from the home slot the hash's high bits give, scaled
// onto a table of any size (a table made for a known count is not up to twice as large as needed);
// at most four fifths full; growing at least doubles; erasing shifts the rest of the run back, so
// no slot is ever a tombstone. Numbers are the owner's, dense from 0: an entry's number stays
// below the count the table was sized for.
//
// The owner's hash must spread over all 64 bits. A number made here (an id, a count) goes
// through mix(); a key a document supplies (a name, a path, a blob id) is hashed with this
// process's keyed hash (hashing::keyed_hash64), because mix() is public and a crafted document
// could aim every key at one slot.
//
// The rule for every hash table of the engine keyed by text, this one or another: it places its
// keys by this process's keyed hash, never by the standard library's, whose function is public
// and whose colliding texts are easy to compute (a snapshot of 80,000 folders so named took 65
// times as long to read). A compact form puts its texts on this table placed by
// hashing::keyed_hash64; everything else uses hashing::KeyedTextMap and KeyedTextSet, the one
// map and set keyed by text.
//
// Threads: a finished table may be read from several threads at once; changing it is one thread's
// work.
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace qs::util {

class FlatTable {
 public:
  static constexpr uint32_t k_none = std::numeric_limits<uint32_t>::max();
  // The most entries a table holds.
  static constexpr size_t k_max_entries = std::numeric_limits<uint32_t>::max() / 5 * 4 - 1;

  // The finalizer of MurmurHash3: every bit of `h` reaches every bit of the answer.
  static constexpr uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
  }

  // Where a key is or would go: its entry's number and slot, or (entry k_none) the empty slot
  // where fill puts it.
  struct Spot {
    size_t slot = 0;
    uint32_t entry = k_none;
    uint32_t fingerprint = 0;
  };

  size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  size_t slot_count() const { return slots_.size(); }
  // How many entries the table holds before it grows.
  size_t capacity() const { return slots_.size() * 4 / 5; }

  // The first entry stored under `hash` for which same(number) holds; k_none when none does.
  template <class Same>
  uint32_t find(uint64_t hash, Same&& same) const {
    if (slots_.empty()) return k_none;
    return locate(hash, same).entry;
  }

  // Room for `count` entries in all; hash_of(number) gives a stored entry's hash again.
  template <class HashOf>
  void reserve(size_t count, HashOf&& hash_of) {
    if (count > capacity()) rebuild_for(std::max(count, std::min(capacity() * 2, k_max_entries)), used_, hash_of);
  }

  // The spot of the entry stored under `hash` that `same` accepts, or the empty slot where it
  // would go. Call make_room first when it is to be filled.
  template <class Same>
  Spot locate(uint64_t hash, Same&& same) const {
    Spot spot{home(hash), k_none, fingerprint(hash)};
    for (;; spot.slot = next(spot.slot)) {
      const uint32_t slot = slots_[spot.slot];
      if (slot == 0) return spot;
      if ((slot & ~index_mask_) == spot.fingerprint && same(entry_in(slot))) {
        spot.entry = entry_in(slot);
        return spot;
      }
    }
  }
  // Room for one more entry, so that the spot a locate gives next may be filled.
  template <class HashOf>
  void make_room(HashOf&& hash_of) {
    reserve(used_ + 1, hash_of);
  }
  // Stores entry `number` at the empty slot of `spot`.
  void fill(const Spot& spot, uint32_t number) {
    slots_[spot.slot] = spot.fingerprint | (number + 1);
    ++used_;
  }

  // Stores entry `number` under `hash`, beside any other entry stored under it.
  template <class HashOf>
  void insert(uint64_t hash, uint32_t number, HashOf&& hash_of) {
    make_room(hash_of);
    fill(locate(hash, [](uint32_t) { return false; }), number);
  }

  // Forgets entry `number`, stored under `hash`; answers whether it was stored.
  template <class HashOf>
  bool erase(uint64_t hash, uint32_t number, HashOf&& hash_of) {
    if (slots_.empty()) return false;
    size_t hole = locate(hash, [number](uint32_t entry) { return entry == number; }).slot;
    if (slots_[hole] == 0) return false;
    // Each later entry of the run moves into the hole unless the hole lies before its home.
    slots_[hole] = 0;
    for (size_t at = next(hole); slots_[at] != 0; at = next(at)) {
      const size_t at_home = home(hash_of(entry_in(slots_[at])));
      const bool stays = hole <= at ? (at_home > hole && at_home <= at) : (at_home > hole || at_home <= at);
      if (stays) continue;
      slots_[hole] = slots_[at];
      slots_[at] = 0;
      hole = at;
    }
    --used_;
    return true;
  }

  // Entry `from`, stored under `hash`, is numbered `to` from now on.
  void renumber(uint64_t hash, uint32_t from, uint32_t to) {
    uint32_t& slot = slots_[locate(hash, [from](uint32_t entry) { return entry == from; }).slot];
    slot = (slot & ~index_mask_) | (to + 1);
  }

  // Forgets every entry, then stores entries 0 to count - 1, with room for `room` in all.
  template <class HashOf>
  void rebuild(size_t count, HashOf&& hash_of, size_t room = 0) {
    rebuild_for(std::max(count, room), count, hash_of);
  }

 private:
  static constexpr size_t k_min_slots = 16;

  size_t home(uint64_t hash) const {
    return static_cast<size_t>((static_cast<unsigned __int128>(hash) * slots_.size()) >> 64);
  }
  uint32_t fingerprint(uint64_t hash) const {
    return index_bits_ >= 32 ? 0 : static_cast<uint32_t>(hash) << index_bits_;
  }
  size_t next(size_t at) const { return at + 1 == slots_.size() ? 0 : at + 1; }
  uint32_t entry_in(uint32_t slot) const { return (slot & index_mask_) - 1; }

  template <class HashOf>
  void rebuild_for(size_t wanted, size_t count, HashOf& hash_of) {
    // Every number and the empty slot that ends each run must be told apart in 32 bits: at most
    // k_max_entries. A precondition, not an error: every count an owner asks room for is of
    // entries it already holds in memory or is about to, and that many would take the slots'
    // 16 GiB before the owner's entries, far beyond what a machine running this program has.
    assert(wanted <= k_max_entries);
    const size_t slot_count = std::max(k_min_slots, (wanted * 5 + 3) / 4);
    slots_.assign(slot_count, 0);
    index_bits_ = static_cast<unsigned>(std::bit_width(slot_count));
    index_mask_ = index_bits_ >= 32 ? std::numeric_limits<uint32_t>::max() : (1u << index_bits_) - 1;
    used_ = 0;
    for (size_t i = 0; i < count; ++i) {
      const auto number = static_cast<uint32_t>(i);
      const uint64_t hash = hash_of(number);
      Spot spot{home(hash), k_none, fingerprint(hash)};
      while (slots_[spot.slot] != 0) spot.slot = next(spot.slot);
      fill(spot, number);
    }
  }

  std::vector<uint32_t> slots_;
  uint32_t index_mask_ = 0;
  unsigned index_bits_ = 0;
  size_t used_ = 0;
};

}  // namespace qs::util
