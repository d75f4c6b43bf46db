#include "pack_index/wanted_keys.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace qs::pack_index {
namespace {

constexpr size_t k_min_slots = 16;

}  // namespace

size_t WantedKeys::slot_of(const BlobKey& key, uint64_t hash) const {
  const uint32_t fingerprint = static_cast<uint32_t>(hash);
  for (size_t at = home_of(hash);; at = at + 1 == slots_.size() ? 0 : at + 1) {
    const uint64_t slot = slots_[at];
    if (slot == 0) return at;
    if (static_cast<uint32_t>(slot >> 32) == fingerprint && key_of(static_cast<uint32_t>(slot)) == key) return at;
  }
}

void WantedKeys::grow() {
  const size_t count = std::max(k_min_slots, slots_.size() * 2);
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(count, 0);
  for (uint64_t slot : old) {
    if (slot == 0) continue;
    // The fingerprint holds only the hash's low bits: the place comes from the key again.
    size_t at = home_of(blob_key_hash(key_of(static_cast<uint32_t>(slot))));
    while (slots_[at] != 0) at = at + 1 == slots_.size() ? 0 : at + 1;
    slots_[at] = slot;
  }
}

void WantedKeys::add_reference(uint32_t reference) {
  const BlobKey& key = source_->blob_key(reference);
  // A reference that cannot be told from the set's own is held as a copy.
  if (reference >= k_owned - 1) return add(key);
  if ((used_ + 1) * 5 > slots_.size() * 4) grow();
  const uint64_t hash = blob_key_hash(key);
  const size_t at = slot_of(key, hash);
  if (slots_[at] != 0) return;
  slots_[at] = (hash << 32) | (reference + 1);
  ++used_;
}

void WantedKeys::add(const BlobKey& key) {
  if ((used_ + 1) * 5 > slots_.size() * 4) grow();
  const uint64_t hash = blob_key_hash(key);
  const size_t at = slot_of(key, hash);
  if (slots_[at] != 0) return;
  if (keys_.size() >= k_owned - 1) throw std::length_error("wanted keys: too many keys");
  keys_.push_back(key);
  slots_[at] = (hash << 32) | ((k_owned | static_cast<uint32_t>(keys_.size() - 1)) + 1);
  ++used_;
}

void WantedKeys::add(std::string_view hash) {
  if (std::optional<BlobKey> key = parse_blob_key(hash)) return add(*key);
  texts_.emplace(hash);
}

bool WantedKeys::contains(const BlobKey& key) const {
  if (slots_.empty()) return false;
  return slots_[slot_of(key, blob_key_hash(key))] != 0;
}

WantedKeys::Found WantedKeys::find(std::string_view hash) const {
  if (std::optional<BlobKey> key = parse_blob_key(hash)) {
    if (slots_.empty()) return {};
    const auto low = static_cast<uint32_t>(slots_[slot_of(*key, blob_key_hash(*key))]);
    if (low == 0) return {};
    const uint32_t reference = low - 1;
    return {true, (reference & k_owned) == 0, reference};
  }
  return {!texts_.empty() && texts_.find(hash) != texts_.end(), false, 0};
}

}  // namespace qs::pack_index
