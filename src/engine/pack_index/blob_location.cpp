#include "pack_index/blob_location.h"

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

void blob_key_text_into(const BlobKey& key, std::string& out) {
  static constexpr char k_digits[] = "0123456789abcdef";
  out.resize(key.size() * 2);
  for (size_t i = 0; i < key.size(); ++i) {
    out[2 * i] = k_digits[key[i] >> 4];
    out[2 * i + 1] = k_digits[key[i] & 0xf];
  }
}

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

size_t BlobLocationMap::home_of(const BlobKey& key, size_t mask) {
  return static_cast<size_t>(blob_key_hash(key)) & mask;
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
      entry.tag = index | (framed ? k_framed : 0) | (l.compression == BlobCompression::Zstd ? k_zstd : 0);
      entry.at = static_cast<uint32_t>(at);
      entry.len = static_cast<uint32_t>(l.len);
      entry.uncompressed_len = static_cast<uint32_t>(l.uncompressed_len);
      return;
    }
  }
  if (wide_.size() > k_index_mask) throw std::length_error("blob location map: too many wide locations");
  entry.tag = k_wide | static_cast<uint32_t>(wide_.size());
  entry.at = entry.len = entry.uncompressed_len = 0;
  wide_.push_back(l);
}

BlobLocation BlobLocationMap::location_of(const Packed& entry) const {
  if ((entry.tag & k_wide) != 0) return wide_[entry.tag & k_index_mask];
  BlobLocation l;
  l.pack_id = packs_[entry.tag & k_index_mask];
  l.len = entry.len;
  l.uncompressed_len = entry.uncompressed_len;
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
  return FoundLocation(location_of(entries_[slot - 1]), slot - 1);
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
  if (entries_.size() + 1 > slots_.size() / 4 * 3) reserve_more(1);
  size_t at = slot_of(hash);
  if (slots_[at] != 0) return false;
  Packed& entry = entries_.emplace_back();
  entry.key = hash;
  pack_into(entry, location);
  slots_[at] = static_cast<uint32_t>(entries_.size());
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
      pack_into(entries_[slot - 1], location);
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
    entries_[index] = entries_[last];
  }
  entries_.pop_back();
  return 1;
}

}  // namespace qs::pack_index
