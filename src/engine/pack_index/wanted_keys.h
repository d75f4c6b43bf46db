// WantedKeys: the set of blob hashes a restore asks the pack index to place. It is asked about
// every blob of every index shard and is alive beside everything else a restore holds before
// the files are written, so it keeps no text per key: a key is a 4-byte reference into a
// BlobKeySource the caller already holds (or into the set's own copies of keys given as text),
// under the table every compact set of blob ids shares (hashing::BlobKeyTable), whose slots keep
// bits of the key's hash, so that a lookup reads a key only when those bits match: 9 to 18 bytes
// a key. A key given as any other text than 64 lower-case hexadecimal digits is kept as that
// text, apart, so that every lookup by text answers as it would in a set of texts.
//
// A finished set may be read from several threads at once; adding is one thread's work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "hashing/blob_key_table.h"
#include "hashing/odd_blob_ids.h"
#include "pack_index/blob_location.h"
#include "pack_index/shard.h"

namespace qs::pack_index {

class WantedKeys : public hashing::BlobKeyTable<WantedKeys> {
 public:
  WantedKeys() = default;
  // Keys added by reference are read through `source`, which must outlive the set.
  explicit WantedKeys(const BlobKeySource* source) : source_(source) {}
  WantedKeys(std::initializer_list<std::string_view> hashes) {
    for (std::string_view hash : hashes) add(hash);
  }

  // Adds the key the source holds at `reference`, unless the set has it.
  void add_reference(uint32_t reference);
  // Adds a key given as text, unless the set has it.
  void add(std::string_view hash);
  void add(const BlobKey& key);

  // A key as the set holds it: whether it does, and whether by a reference into the source.
  struct Found {
    bool found = false;
    bool referred = false;
    uint32_t reference = 0;
  };
  Found find(std::string_view hash) const;
  const BlobKeySource* source() const { return source_; }

  // Calls fn(const BlobKey&) for every key held as bytes, in the order they were added; stops
  // when fn answers false.
  template <class Fn>
  void for_each_key(Fn fn) const {
    for (uint32_t reference : references_) {
      if (!fn(key_of(reference))) return;
    }
  }
  // Calls fn(std::string_view) with the text of every key, those held as bytes first, in the
  // order they were added; the text lasts for the call only.
  template <class Fn>
  void for_each_text(Fn fn) const {
    std::string text;
    for (uint32_t reference : references_) {
      blob_key_text_into(key_of(reference), text);
      fn(std::string_view(text));
    }
    for (const std::string& hash : texts_) fn(std::string_view(hash));
  }
  // The keys kept as texts.
  const hashing::OddBlobIds<>& texts() const { return texts_; }

 private:
  friend class hashing::BlobKeyTable<WantedKeys>;
  // A key's reference: into the source, or with k_owned, an index into `keys_`.
  static constexpr uint32_t k_owned = 1u << 31;

  const BlobKey& key_of(uint32_t reference) const {
    return (reference & k_owned) != 0 ? keys_[reference & ~k_owned] : source_->blob_key(reference);
  }
  const BlobKey& key_at(uint32_t entry) const { return key_of(references_[entry]); }
  // Adds `reference`, whose key is `key`, unless the set has the key.
  void add_key(const BlobKey& key, uint32_t reference);

  const BlobKeySource* source_ = nullptr;
  std::vector<uint32_t> references_;  // one per key held as bytes, in the table's numbering
  std::deque<BlobKey> keys_;  // the keys given as texts or bytes
};

}  // namespace qs::pack_index
