#include "pack_index/wanted_keys.h"

#include <optional>
#include <cassert>

namespace qs::pack_index {

void WantedKeys::add_key(const BlobKey& key, uint32_t reference) {
  add_entry(key, [&] {
    if ((reference & k_owned) != 0) {
      // 2^31 keys of 32 bytes would take 64 GiB: a set never holds that many (a precondition).
      assert(keys_.size() < k_owned);
      keys_.push_back(key);
      reference = k_owned | static_cast<uint32_t>(keys_.size() - 1);
    }
    references_.push_back(reference);
  });
}

void WantedKeys::add_reference(uint32_t reference) {
  const BlobKey& key = source_->blob_key(reference);
  // A reference that cannot be told from the set's own is held as a copy.
  if (reference >= k_owned) return add(key);
  add_key(key, reference);
}

void WantedKeys::add(const BlobKey& key) { add_key(key, k_owned); }

void WantedKeys::add(std::string_view hash) {
  if (std::optional<BlobKey> key = parse_blob_key(hash)) return add(*key);
  texts_.add(hash);
}

WantedKeys::Found WantedKeys::find(std::string_view hash) const {
  if (std::optional<BlobKey> key = parse_blob_key(hash)) {
    const uint32_t at = entry_of(*key);
    if (at == k_none) return {};
    const uint32_t reference = references_[at];
    return {true, (reference & k_owned) == 0, reference};
  }
  return {texts_.contains(hash), false, 0};
}

}  // namespace qs::pack_index
