#include "pack_index/blob_location.h"

#include <cstring>

#include "util/text.h"

namespace qs::pack_index {

namespace {

constexpr size_t k_min_slots = 16;

}  // namespace

std::optional<BlobKey> parse_blob_key(std::string_view text) {
  BlobKey key{};
  if (!util::text::lower_hex_into(text, key)) return std::nullopt;
  return key;
}

std::string blob_key_text(const BlobKey& key) { return util::text::to_hex(key); }

namespace {

// Every bit of every byte reaches the slot's bits: blob hashes are uniform, but keys written by
// hand differ in a few bits only.
uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

size_t BlobLocationMap::home_of(const BlobKey& key, size_t mask) {
  uint64_t words[4];
  std::memcpy(words, key.data(), sizeof words);
  return static_cast<size_t>(mix(words[0] ^ mix(words[1] ^ mix(words[2] ^ mix(words[3]))))) & mask;
}

size_t BlobLocationMap::slot_of(const BlobKey& key) const {
  const size_t mask = slots_.size() - 1;
  for (size_t at = home_of(key, mask);; at = (at + 1) & mask) {
    uint32_t slot = slots_[at];
    if (slot == 0 || entries_[slot - 1].key == key) return at;
  }
}

void BlobLocationMap::rebuild_slots(size_t wanted) {
  size_t count = k_min_slots;
  while (count / 4 * 3 < wanted) count *= 2;
  slots_.assign(count, 0);
  const size_t mask = count - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    size_t at = home_of(entries_[i].key, mask);
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = static_cast<uint32_t>(i + 1);
  }
}

void BlobLocationMap::reserve_more(size_t extra) {
  size_t wanted = entries_.size() + extra;
  if (wanted <= slots_.size() / 4 * 3) return;
  // At least doubling, so that a reservation per record of a large index costs no more than
  // growing one entry at a time.
  rebuild_slots(std::max(wanted, slots_.size() / 4 * 3 * 2));
}

const BlobLocation* BlobLocationMap::find(const BlobKey& hash) const {
  if (slots_.empty()) return nullptr;
  uint32_t slot = slots_[slot_of(hash)];
  return slot == 0 ? nullptr : &entries_[slot - 1].location;
}

BlobLocation* BlobLocationMap::find_mut(const BlobKey& key) {
  return const_cast<BlobLocation*>(std::as_const(*this).find(key));
}

const BlobLocation* BlobLocationMap::find(std::string_view hash) const {
  if (std::optional<BlobKey> key = parse_blob_key(hash)) return find(*key);
  auto it = texts_.find(hash);
  return it == texts_.end() ? nullptr : &it->second;
}

bool BlobLocationMap::insert_if_absent(const BlobKey& hash, BlobLocation location) {
  if (entries_.size() + 1 > slots_.size() / 4 * 3) reserve_more(1);
  size_t at = slot_of(hash);
  if (slots_[at] != 0) return false;
  entries_.push_back(Entry{hash, std::move(location)});
  slots_[at] = static_cast<uint32_t>(entries_.size());
  return true;
}

bool BlobLocationMap::insert_if_absent(std::string_view hash, BlobLocation location) {
  if (std::optional<BlobKey> key = parse_blob_key(hash)) return insert_if_absent(*key, std::move(location));
  if (texts_.find(hash) != texts_.end()) return false;
  texts_.emplace(std::string(hash), std::move(location));
  return true;
}

void BlobLocationMap::insert_or_replace(std::string_view hash, BlobLocation location) {
  if (std::optional<BlobKey> key = parse_blob_key(hash)) {
    if (BlobLocation* held = slots_.empty() ? nullptr : find_mut(*key)) {
      *held = std::move(location);
    } else {
      insert_if_absent(*key, std::move(location));
    }
    return;
  }
  auto it = texts_.find(hash);
  if (it != texts_.end()) {
    it->second = std::move(location);
  } else {
    texts_.emplace(std::string(hash), std::move(location));
  }
}

size_t BlobLocationMap::erase(std::string_view hash) {
  std::optional<BlobKey> key = parse_blob_key(hash);
  if (!key) return texts_.erase(std::string(hash));
  if (slots_.empty()) return 0;
  const size_t mask = slots_.size() - 1;
  size_t hole = slot_of(*key);
  if (slots_[hole] == 0) return 0;
  const size_t index = slots_[hole] - 1;
  // Backward-shift deletion keeps every probe run unbroken without tombstones.
  slots_[hole] = 0;
  for (size_t next = (hole + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
    size_t home = home_of(entries_[slots_[next] - 1].key, mask);
    bool stays = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    slots_[next] = 0;
    hole = next;
  }
  // The last entry takes the erased one's place, so that the entries stay without gaps.
  const size_t last = entries_.size() - 1;
  if (index != last) {
    slots_[slot_of(entries_[last].key)] = static_cast<uint32_t>(index + 1);
    entries_[index] = std::move(entries_[last]);
  }
  entries_.pop_back();
  return 1;
}

}  // namespace qs::pack_index
