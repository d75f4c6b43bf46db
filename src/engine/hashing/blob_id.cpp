/*
 * Converts blob ids between hexadecimal text and 32 bytes, and keeps a BlobId in one of two forms:
 * text_ is null while key_ holds the id, and set when the text is not a key's. Copying, text() and
 * comparison branch on that pointer.
 */
#include "hashing/blob_id.h"

#include <cstring>

#include "hashing/keyed_hash.h"
#include "util/flat_table.h"
#include "util/text.h"

namespace qs::hashing {

std::optional<BlobKey> parse_blob_key(std::string_view text) {
  BlobKey key{};
  if (!util::text::lower_hex_into(text, key)) return std::nullopt;
  return key;
}

bool is_blob_key_text(std::string_view text) { return util::text::is_lower_hex(text, 2 * sizeof(BlobKey)); }

std::string blob_key_text(const BlobKey& key) { return util::text::to_hex(key); }

void blob_key_text_into(const BlobKey& key, std::string& out) { util::text::to_hex_into(key, out); }

uint64_t blob_key_hash(const BlobKey& key) { return keyed_hash64(key); }

uint64_t blob_key_mix(const BlobKey& key) {
  // Every bit of every byte reaches the slot's bits: keys written by hand differ in a few bits only.
  using util::FlatTable;
  uint64_t words[4];
  std::memcpy(words, key.data(), sizeof words);
  // Nested so that word order counts: words[3] passes through four rounds of mix, words[0] through
  // one.
  return FlatTable::mix(words[0] ^ FlatTable::mix(words[1] ^ FlatTable::mix(words[2] ^ FlatTable::mix(words[3]))));
}

BlobId::BlobId(std::string_view text) {
  if (std::optional<BlobKey> key = parse_blob_key(text)) {
    key_ = *key;
  } else {
    text_ = std::make_unique<std::string>(text);
  }
}

BlobId::BlobId(const BlobId& o) : key_(o.key_), text_(o.text_ ? std::make_unique<std::string>(*o.text_) : nullptr) {}

BlobId& BlobId::operator=(const BlobId& o) {
  // The copy is made before anything is replaced, so a failed allocation leaves this id unchanged.
  if (this != &o) *this = BlobId(o);
  return *this;
}

std::string BlobId::text() const { return text_ ? *text_ : blob_key_text(key_); }

bool operator==(const BlobId& a, std::string_view b) {
  if (a.text_) return std::string_view(*a.text_) == b;
  std::optional<BlobKey> key = parse_blob_key(b);
  // Text that does not parse never equals an id kept as bytes.
  return key && *key == a.key_;
}

}  // namespace qs::hashing
