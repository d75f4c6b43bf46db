/*
 * Stores blob locations as 16-byte entries and turns them back into full BlobLocation values on
 * lookup. A hash that parses as a BlobKey goes to `entries_`, whose numbers the inherited table
 * uses; any other text goes to `texts_`. pack_into and location_of are inverses and must change
 * together. An entry finds its key and uncompressed length either in `keys_` or through `source_`,
 * so code that moves keys or entries has to keep those numbers in step.
 */
#include "pack_index/blob_location.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <cassert>

#include "util/text.h"

namespace qs::pack_index {

namespace {

// What a frame adds to the blob it holds.
constexpr uint64_t k_frame_overhead = 40;

using records::repo_records::BlobCompression;

}  // namespace

void BlobLocationMap::reserve_more(size_t extra) { reserve_entries(entries_.size() + extra); }

// Only owned keys are renumbered, and copies that no kept entry uses are left behind. The tags
// stay valid because `packs_` and `wide_` are not compacted. Entry numbers do change, hence the
// rebuild at the end.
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
  rebuild_entries(entries_.size());
}

uint32_t BlobLocationMap::own_key(const BlobKey& key, uint32_t uncompressed_len) {
  // 2^31 keys of 36 bytes would take 72 GiB: a map never holds that many (a precondition).
  assert(keys_.size() < k_owned);
  keys_.push_back({key, uncompressed_len});
  // The top bit marks the number as an index into `keys_`: the first key gives 0x80000000, the
  // second 0x80000001.
  return k_owned | static_cast<uint32_t>(keys_.size() - 1);
}

bool BlobLocationMap::refer(const BlobKeySource& source, uint32_t reference) {
  // References share their 32 bits with the owned flag, so one of 2^31 or more cannot be stored.
  // An entry does not record which source it reads, so all must read the same one.
  if (reference >= k_owned || (source_ != nullptr && source_ != &source)) return false;
  const uint32_t at = entry_of(source.blob_key(reference));
  if (at == k_none) return false;
  Packed& entry = entries_[at];
  // Already read through the source, which the test above showed to be this one; the entry keeps
  // the reference it has.
  if ((entry.key & k_owned) == 0) return true;
  // A wide location keeps its own length.
  if ((entry.tag & k_wide) == 0 && keys_[entry.key & ~k_owned].uncompressed_len != source.blob_len(reference)) {
    return false;
  }
  source_ = &source;
  entry.key = reference;
  return true;
}

// Rebuilds `keys_` in entry order from the owned entries alone, giving each its new index.
// References into the source are untouched.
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
  // Compares addresses, not text. The remembered pointer is the one held in `packs_`, so it cannot
  // dangle; an equal id in another string object takes the slower lookup and gets the same index.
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
  // Whatever the compact form cannot give back exactly must fail here. A framed blob of length
  // 1000 fits only with frame length 1040 and offset 0, since location_of rebuilds both from that
  // rule. An unframed one with a frame offset is refused because that field would be lost. The
  // pack id is tested first, as pack_index dereferences it.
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
      // An owned key has its length beside it, which can be overwritten. A referred key takes its
      // length from the source, which the map cannot change, so a different length makes the entry
      // take its own copy of the key.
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
  // 2^29 wide locations (a pack offset over 4 GiB, say) would take 30 GiB here and their index
  // records ten times that to read: a map never holds that many (a precondition).
  assert(wide_.size() <= k_index_mask);
  // The other flags stay clear, because location_of returns the stored record whole and looks at
  // neither them nor the key's length.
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
  const uint32_t at = entry_of(hash);
  if (at == k_none) return nullptr;
  return FoundLocation(location_of(entries_[at]), at);
}

FoundLocation BlobLocationMap::find(std::string_view hash) const {
  // The inserts divide hashes by the same parse, so a parsable hash is looked for only among the
  // entries and a miss there is final.
  if (std::optional<BlobKey> key = parse_blob_key(hash)) return find(*key);
  const std::optional<size_t> at = texts_.find(hash);
  return at ? FoundLocation(texts_.value(*at), FoundLocation::k_no_entry) : FoundLocation();
}

bool BlobLocationMap::insert_if_absent(const BlobKey& hash, const BlobLocation& location) {
  return add_entry(hash, [&] {
    // The length 0 is a placeholder: pack_into fills in the real one, or keeps the location wide,
    // where the length held with the key is not read.
    const uint32_t key = own_key(hash, 0);
    Packed& entry = entries_.emplace_back();
    entry.key = key;
    pack_into(entry, location);
  }).second;
}

bool BlobLocationMap::insert_referred_if_absent(const BlobKeySource& source, uint32_t reference,
                                                const BlobLocation& location) {
  const BlobKey& hash = source.blob_key(reference);
  if (reference >= k_owned || (source_ != nullptr && source_ != &source)) return insert_if_absent(hash, location);
  return add_entry(hash, [&] {
    // Must be set before pack_into runs, which asks the source for the length it expects under
    // this reference.
    source_ = &source;
    Packed& entry = entries_.emplace_back();
    entry.key = reference;
    pack_into(entry, location);  // takes a copy of the key when the source expects another length
  }).second;
}

bool BlobLocationMap::insert_if_absent(std::string_view hash, const BlobLocation& location) {
  if (std::optional<BlobKey> key = parse_blob_key(hash)) return insert_if_absent(*key, location);
  return texts_.add(hash, location).second;
}

void BlobLocationMap::insert_or_replace(std::string_view hash, const BlobLocation& location) {
  if (std::optional<BlobKey> key = parse_blob_key(hash)) {
    if (const uint32_t at = entry_of(*key); at != k_none) {
      // The entry is rewritten where it stands, so its number and its place in the table stay the
      // same.
      pack_into(entries_[at], location);
    } else {
      insert_if_absent(*key, location);
    }
    return;
  }
  texts_.set(hash, location);
}

size_t BlobLocationMap::erase(std::string_view hash) {
  std::optional<BlobKey> key = parse_blob_key(hash);
  if (!key) return texts_.erase(hash);
  const uint32_t index = entry_of(*key);
  if (index == k_none) return 0;
  erase_entry(*key, index);
  // The last key held takes the erased one's place, and so does the last entry, so that both
  // stay without gaps.
  if (const uint32_t erased_key = entries_[index].key; (erased_key & k_owned) != 0) {
    const uint32_t last_key = static_cast<uint32_t>(keys_.size() - 1);
    if ((erased_key & ~k_owned) != last_key) {
      const OwnedKey moved = keys_.back();
      entries_[entry_of(moved.key)].key = erased_key;
      keys_[erased_key & ~k_owned] = moved;
    }
    keys_.pop_back();
  }
  const auto last = static_cast<uint32_t>(entries_.size() - 1);
  if (index != last) {
    // The table learns the new number while both entries still exist. Erasing entry 2 of 5 turns
    // entry 4 into entry 2, which is why entry numbers from earlier lookups lose their meaning.
    renumber_entry(last, index);
    entries_[index] = entries_[last];
  }
  entries_.pop_back();
  return 1;
}

}  // namespace qs::pack_index
