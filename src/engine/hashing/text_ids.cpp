/*
 * Numbers each distinct text by its index in texts_, with one table probe that finds it or yields
 * the slot to fill.
 */
#include "hashing/text_ids.h"

#include "hashing/keyed_hash.h"

namespace qs::hashing {

uint32_t TextIds::id_of(std::string_view text) {
  table_.make_room([this](uint32_t id) { return keyed_hash64(texts_[id]); });
  const util::FlatTable::Spot spot = table_.locate(keyed_hash64(text), [&](uint32_t id) { return texts_[id] == text; });
  if (spot.entry != util::FlatTable::k_none) return spot.entry;
  const auto id = static_cast<uint32_t>(texts_.size());
  // Keeps the arena's view, not the caller's.
  texts_.push_back(arena_.store(text));
  table_.fill(spot, id);
  return id;
}

}  // namespace qs::hashing
