// KeyedIntMap and KeyedIntSet: the one map and set keyed by an integer that a document, a
// repository or a target supplies (block ordinals, sequence numbers, device numbers), placed by
// this process's keyed hash like every text key (keyed_text.h). The standard library's hash of an
// integer is the integer itself: keys that are all multiples of the bucket count a table picks
// land in one bucket, and every insertion and lookup walks all of them (an image capture of
// 100,000 such block ordinals took verify 53 times as long as ordinals 0 to 99,999).
//
// The rule, the same as for texts: every hash table keyed by an integer read from outside input
// uses these types (or a util::FlatTable placed by hashing::keyed_hash64); only numbers this
// program hands out itself (its own entry indices, the ids of its interned texts, in the order it
// makes them) may be placed by the standard hash or util::FlatTable::mix.
//
// The order in which a table is walked is this process's own and changes from run to run:
// whatever is shown or decided from a walk is sorted, or taken in an order kept beside the table.
// The usual rules of the standard containers: a const one may be read from several threads at
// once.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "hashing/keyed_hash.h"

namespace qs::hashing {

struct KeyedIntHash {
  template <std::integral Key>
  size_t operator()(Key key) const noexcept {
    const auto value = static_cast<uint64_t>(key);
    std::array<uint8_t, sizeof value> bytes;
    std::memcpy(bytes.data(), &value, sizeof value);
    return static_cast<size_t>(keyed_hash64(std::span<const uint8_t>(bytes)));
  }
};

template <std::integral Key, class Value>
using KeyedIntMap = std::unordered_map<Key, Value, KeyedIntHash>;
template <std::integral Key>
using KeyedIntSet = std::unordered_set<Key, KeyedIntHash>;

}  // namespace qs::hashing
