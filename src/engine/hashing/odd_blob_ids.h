// OddBlobIds: the blob ids a compact form of BlobKeys cannot hold as keys, kept apart as their
// texts. Every compact set or map of blob ids (the pack index's locations and wanted keys,
// verification's referenced ids, a restore's chunk lists) holds its ids as 32-byte keys and asks
// parse_blob_key which ids are keys; the few that are not (upper case, another length, no id at
// all: BlobId's rule) go here, so that every lookup by text answers as it would in a set of texts.
// Each text may carry a value (a location, say); with none, this is a set. BlobKeyTable wires one
// beside the table of keys.
//
// Texts are kept in the order they were added, under a util::FlatTable placed by this process's
// keyed hash (they come from documents). Erasing is by rebuilding: such ids are rare.
//
// Values; a const one may be read from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hashing/keyed_hash.h"
#include "util/flat_table.h"

namespace qs::hashing {

// The value of an id of an OddBlobIds that is a set.
struct NoValue {
  bool operator==(const NoValue&) const = default;
};

template <class Value = NoValue>
class OddBlobIds {
 public:
  using const_iterator = std::vector<std::string>::const_iterator;

  // Adds `text` with `value` unless it is held; answers its number and whether it was added.
  std::pair<size_t, bool> add(std::string_view text, Value value = {}) {
    table_.make_room(hash_of());
    const util::FlatTable::Spot spot = table_.locate(hash(text), same(text));
    if (spot.entry != util::FlatTable::k_none) return {spot.entry, false};
    table_.fill(spot, static_cast<uint32_t>(texts_.size()));
    texts_.emplace_back(text);
    values_.push_back(std::move(value));
    return {texts_.size() - 1, true};
  }
  // Adds or replaces the value of `text`.
  void set(std::string_view text, Value value) {
    auto [at, added] = add(text);
    values_[at] = std::move(value);
  }

  // The number of `text`, or nothing.
  std::optional<size_t> find(std::string_view text) const {
    // Most sets hold no such id: their lookups skip the hash.
    if (texts_.empty()) return std::nullopt;
    const uint32_t at = table_.find(hash(text), same(text));
    if (at == util::FlatTable::k_none) return std::nullopt;
    return at;
  }
  bool contains(std::string_view text) const { return find(text).has_value(); }
  const std::string& text(size_t at) const { return texts_[at]; }
  const Value& value(size_t at) const { return values_[at]; }

  size_t size() const { return texts_.size(); }
  bool empty() const { return texts_.empty(); }
  // The texts, in the order they were added.
  const_iterator begin() const { return texts_.begin(); }
  const_iterator end() const { return texts_.end(); }

  size_t erase(std::string_view text) {
    const std::optional<size_t> at = find(text);
    if (!at) return 0;
    texts_.erase(texts_.begin() + static_cast<std::ptrdiff_t>(*at));
    values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(*at));
    rebuild();
    return 1;
  }
  // Erases every id for which pred(text, value) holds; the others keep their order.
  template <class Pred>
  void erase_if(Pred pred) {
    size_t kept = 0;
    for (size_t i = 0; i < texts_.size(); ++i) {
      if (pred(texts_[i], values_[i])) continue;
      if (kept != i) {
        texts_[kept] = std::move(texts_[i]);
        values_[kept] = std::move(values_[i]);
      }
      ++kept;
    }
    if (kept != texts_.size()) truncate(kept);
  }
  // Forgets every id after the first `count` added.
  void truncate(size_t count) {
    if (count >= texts_.size()) return;
    texts_.resize(count);
    values_.resize(count);
    rebuild();
  }

 private:
  static uint64_t hash(std::string_view text) {
    return keyed_hash64(text);
  }
  auto hash_of() const {
    return [this](uint32_t at) { return hash(texts_[at]); };
  }
  auto same(std::string_view text) const {
    return [this, text](uint32_t at) { return texts_[at] == text; };
  }
  void rebuild() { table_.rebuild(texts_.size(), hash_of()); }

  std::vector<std::string> texts_;
  std::vector<Value> values_;
  util::FlatTable table_;  // over the numbers of texts_
};

}  // namespace qs::hashing
