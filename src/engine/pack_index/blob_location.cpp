#include "pack_index/blob_location.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "util/text.h"

namespace qs::pack_index {

namespace {

constexpr size_t k_min_slots = 16;
// What a frame adds to the blob it holds.
constexpr uint64_t k_frame_overhead = 40;

using records::repo_records::BlobCompression;

}  // namespace

std::optional<BlobKey> parse_blob_key(std::string_view text) {
  BlobKey key{};
  if (!util::text::lower_hex_into(text, key)) return std::nullopt;
  return key;
}

std::string blob_key_text(const BlobKey& key) { return util::text::to_hex(key); }

void blob_key_text_into(const BlobKey& key, std::string& out) { util::text::to_hex_into(key, out); }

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

uint64_t blob_key_hash(const BlobKey& key) {
  uint64_t words[4];
  std::memcpy(words, key.data(), sizeof words);
  return mix(words[0] ^ mix(words[1] ^ mix(words[2] ^ mix(words[3]))));
}

BlobLocationMap::Probe BlobLocationMap::probe_of(const BlobKey& key) const {
  const uint64_t h = blob_key_hash(key);
  // The high bits place the key (a multiply maps them onto a table of any size); the low bits
  // left beside the index make the fingerprint.
  const size_t home = static_cast<size_t>((static_cast<unsigned __int128>(h) * slots_.size()) >> 64);
  const uint32_t fingerprint = index_bits_ >= 32 ? 0 : static_cast<uint32_t>(h) << index_bits_;
  return {home, fingerprint};
}

size_t BlobLocationMap::slot_of(const BlobKey& key, const Probe& probe) const {
  for (size_t at = probe.home;; at = next_slot(at)) {
    uint32_t slot = slots_[at];
    if (slot == 0) return at;
    if ((slot & ~index_mask_) == probe.fingerprint && key_of(entries_[entry_in(slot)]) == key) return at;
  }
}

void BlobLocationMap::rebuild_slots(size_t wanted) {
  // Every entry and the empty slot that ends each probe run must be numbered in 32 bits.
  if (wanted >= std::numeric_limits<uint32_t>::max() / 5 * 4) {
    throw std::length_error("blob location map: too many entries");
  }
  const size_t count = std::max(k_min_slots, (wanted * 5 + 3) / 4);
  slots_.assign(count, 0);
  index_bits_ = static_cast<unsigned>(std::bit_width(count));
  index_mask_ = index_bits_ >= 32 ? std::numeric_limits<uint32_t>::max() : (1u << index_bits_) - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Probe probe = probe_of(key_of(entries_[i]));
    size_t at = probe.home;
    while (slots_[at] != 0) at = next_slot(at);
    slots_[at] = probe.fingerprint | static_cast<uint32_t>(i + 1);
  }
}

void BlobLocationMap::reserve_more(size_t extra) {
  size_t wanted = entries_.size() + extra;
  if (wanted <= capacity()) return;
  // At least doubling, so that a reservation per record of a large index costs no more than
  // growing one entry at a time.
  rebuild_slots(std::max(wanted, capacity() * 2));
}

void BlobLocationMap::keep_entries(const std::vector<bool>& erased) {
  std::deque<Packed> kept;
  std::deque<OwnedKey> keys;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (erased[i]) continue;
    Packed entry = entries_[i];
    if ((entry.key & k_owned) != 0) {
      entry.key = k_owned | static_cast<uint32_t>(keys.size());
      keys.push_back(keys_[entries_[i].key & ~k_owned]);
    }
    kept.push_back(entry);
  }
  entries_ = std::move(kept);
  keys_ = std::move(keys);
  rebuild_slots(entries_.size());
}

uint32_t BlobLocationMap::own_key(const BlobKey& key, uint32_t uncompressed_len) {
  if (keys_.size() >= k_owned) throw std::length_error("blob location map: too many keys");
  keys_.push_back({key, uncompressed_len});
  return k_owned | static_cast<uint32_t>(keys_.size() - 1);
}

bool BlobLocationMap::refer(const BlobKeySource& source, uint32_t reference) {
  if (reference >= k_owned || (source_ != nullptr && source_ != &source) || slots_.empty()) return false;
  const uint32_t slot = slots_[slot_of(source.blob_key(reference))];
  if (slot == 0) return false;
  Packed& entry = entries_[entry_in(slot)];
  if ((entry.key & k_owned) == 0) return true;
  // A wide location keeps its own length.
  if ((entry.tag & k_wide) == 0 && keys_[entry.key & ~k_owned].uncompressed_len != source.blob_len(reference)) {
    return false;
  }
  source_ = &source;
  entry.key = reference;
  return true;
}

void BlobLocationMap::drop_referred_copies() {
  std::deque<OwnedKey> keys;
  for (Packed& entry : entries_) {
    if ((entry.key & k_owned) == 0) continue;
    keys.push_back(keys_[entry.key & ~k_owned]);
    entry.key = k_owned | static_cast<uint32_t>(keys.size() - 1);
  }
  keys_ = std::move(keys);
}

uint32_t BlobLocationMap::pack_index(const std::shared_ptr<const std::string>& pack_id) {
  if (pack_id.get() == last_pack_) return last_pack_index_;
  auto [it, added] = pack_indexes_.try_emplace(std::string_view(*pack_id), static_cast<uint32_t>(packs_.size()));
  if (added) packs_.push_back(pack_id);
  last_pack_ = packs_[it->second].get();
  last_pack_index_ = it->second;
  return it->second;
}

void BlobLocationMap::pack_into(Packed& entry, const BlobLocation& l) {
  constexpr uint64_t k_u32 = std::numeric_limits<uint32_t>::max();
  const bool framed = l.frame_len != 0;
  // A framed blob starts its frame at offset 0 and its frame is the blob plus the framing, so
  // one 32-bit position and the length say everything.
  const uint64_t at = framed ? l.frame_file_offset : l.offset;
  const bool fits = l.pack_id && at <= k_u32 && l.len <= k_u32 && l.uncompressed_len <= k_u32 &&
                    (framed ? l.offset == 0 && l.len <= k_u32 - k_frame_overhead &&
                                  l.frame_len == l.len + k_frame_overhead
                            : l.frame_file_offset == 0) &&
                    (l.compression == BlobCompression::None || l.compression == BlobCompression::Zstd) &&
                    packs_.size() <= k_index_mask;
  if (fits) {
    const uint32_t index = pack_index(l.pack_id);
    if (index <= k_index_mask) {
      const auto uncompressed_len = static_cast<uint32_t>(l.uncompressed_len);
      if ((entry.key & k_owned) != 0) {
        keys_[entry.key & ~k_owned].uncompressed_len = uncompressed_len;
      } else if (source_->blob_len(entry.key) != uncompressed_len) {
        entry.key = own_key(source_->blob_key(entry.key), uncompressed_len);
      }
      entry.tag = index | (framed ? k_framed : 0) | (l.compression == BlobCompression::Zstd ? k_zstd : 0);
      entry.at = static_cast<uint32_t>(at);
      entry.len = static_cast<uint32_t>(l.len);
      return;
    }
  }
  if (wide_.size() > k_index_mask) throw std::length_error("blob location map: too many wide locations");
  entry.tag = k_wide | static_cast<uint32_t>(wide_.size());
  entry.at = entry.len = 0;
  wide_.push_back(l);
}

BlobLocation BlobLocationMap::location_of(const Packed& entry) const {
  if ((entry.tag & k_wide) != 0) return wide_[entry.tag & k_index_mask];
  BlobLocation l;
  l.pack_id = packs_[entry.tag & k_index_mask];
  l.len = entry.len;
  l.uncompressed_len =
      (entry.key & k_owned) != 0 ? keys_[entry.key & ~k_owned].uncompressed_len : source_->blob_len(entry.key);
  if ((entry.tag & k_framed) != 0) {
    l.frame_file_offset = entry.at;
    l.frame_len = l.len + k_frame_overhead;
  } else {
    l.offset = entry.at;
  }
  l.compression = (entry.tag & k_zstd) != 0 ? BlobCompression::Zstd : BlobCompression::None;
  return l;
}

FoundLocation BlobLocationMap::find(const BlobKey& hash) const {
  if (slots_.empty()) return nullptr;
  uint32_t slot = slots_[slot_of(hash)];
  if (slot == 0) return nullptr;
  return FoundLocation(location_of(entries_[entry_in(slot)]), entry_in(slot));
}

bool BlobLocationMap::contains(const BlobKey& hash) const {
  return !slots_.empty() && slots_[slot_of(hash)] != 0;
}

FoundLocation BlobLocationMap::find(std::string_view hash) const {
  if (std::optional<BlobKey> key = parse_blob_key(hash)) return find(*key);
  auto it = texts_.find(hash);
  return it == texts_.end() ? FoundLocation() : FoundLocation(it->second, FoundLocation::k_no_entry);
}

bool BlobLocationMap::contains(std::string_view hash) const {
  if (std::optional<BlobKey> key = parse_blob_key(hash)) return contains(*key);
  return texts_.find(hash) != texts_.end();
}

bool BlobLocationMap::insert_if_absent(const BlobKey& hash, const BlobLocation& location) {
  if (entries_.size() + 1 > capacity()) reserve_more(1);
  const Probe probe = probe_of(hash);
  size_t at = slot_of(hash, probe);
  if (slots_[at] != 0) return false;
  const uint32_t key = own_key(hash, 0);
  Packed& entry = entries_.emplace_back();
  entry.key = key;
  pack_into(entry, location);
  slots_[at] = probe.fingerprint | static_cast<uint32_t>(entries_.size());
  return true;
}

bool BlobLocationMap::insert_referred_if_absent(const BlobKeySource& source, uint32_t reference,
                                                const BlobLocation& location) {
  const BlobKey& hash = source.blob_key(reference);
  if (reference >= k_owned || (source_ != nullptr && source_ != &source)) return insert_if_absent(hash, location);
  if (entries_.size() + 1 > capacity()) reserve_more(1);
  const Probe probe = probe_of(hash);
  size_t at = slot_of(hash, probe);
  if (slots_[at] != 0) return false;
  source_ = &source;
  Packed& entry = entries_.emplace_back();
  entry.key = reference;
  pack_into(entry, location);  // takes a copy of the key when the source expects another length
  slots_[at] = probe.fingerprint | static_cast<uint32_t>(entries_.size());
  return true;
}

bool BlobLocationMap::insert_if_absent(std::string_view hash, const BlobLocation& location) {
  if (std::optional<BlobKey> key = parse_blob_key(hash)) return insert_if_absent(*key, location);
  if (texts_.find(hash) != texts_.end()) return false;
  texts_.emplace(std::string(hash), location);
  return true;
}

void BlobLocationMap::insert_or_replace(std::string_view hash, const BlobLocation& location) {
  if (std::optional<BlobKey> key = parse_blob_key(hash)) {
    uint32_t slot = slots_.empty() ? 0 : slots_[slot_of(*key)];
    if (slot != 0) {
      pack_into(entries_[entry_in(slot)], location);
    } else {
      insert_if_absent(*key, location);
    }
    return;
  }
  auto it = texts_.find(hash);
  if (it != texts_.end()) {
    it->second = location;
  } else {
    texts_.emplace(std::string(hash), location);
  }
}

size_t BlobLocationMap::erase(std::string_view hash) {
  std::optional<BlobKey> key = parse_blob_key(hash);
  if (!key) return texts_.erase(std::string(hash));
  if (slots_.empty()) return 0;
  size_t hole = slot_of(*key);
  if (slots_[hole] == 0) return 0;
  const size_t index = entry_in(slots_[hole]);
  // Backward-shift deletion keeps every probe run unbroken without tombstones.
  slots_[hole] = 0;
  for (size_t next = next_slot(hole); slots_[next] != 0; next = next_slot(next)) {
    size_t home = probe_of(key_of(entries_[entry_in(slots_[next])])).home;
    bool stays = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    slots_[next] = 0;
    hole = next;
  }
  // The last key held takes the erased one's place, and so does the last entry, so that both
  // stay without gaps.
  if (const uint32_t erased_key = entries_[index].key; (erased_key & k_owned) != 0) {
    const uint32_t last_key = static_cast<uint32_t>(keys_.size() - 1);
    if ((erased_key & ~k_owned) != last_key) {
      const OwnedKey moved = keys_.back();
      entries_[entry_in(slots_[slot_of(moved.key)])].key = erased_key;
      keys_[erased_key & ~k_owned] = moved;
    }
    keys_.pop_back();
  }
  const size_t last = entries_.size() - 1;
  if (index != last) {
    uint32_t& slot = slots_[slot_of(key_of(entries_[last]))];
    slot = (slot & ~index_mask_) | static_cast<uint32_t>(index + 1);
    entries_[index] = entries_[last];
  }
  entries_.pop_back();
  return 1;
}

}  // namespace qs::pack_index
