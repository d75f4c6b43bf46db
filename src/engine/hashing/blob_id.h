// BlobId: a blob's id as the engine keeps it. A real id is the BLAKE3 digest of the blob, written
// as 64 lower-case hexadecimal characters; it is kept as the 32 bytes that text stands for. Any
// other text (upper case, another length, no id at all) is kept as that text, so that every id
// handed back, and every message and every lookup made with it, is the one the document held.
// key() is the one way to ask which form an id is in.
//
// The free functions are the same conversions for compact forms that keep the 32 bytes (BlobKey)
// in arrays of their own, and the hash those forms place keys by in a util::FlatTable.
//
// Values; a const one may be read from any number of threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace qs::hashing {

// The bytes of a blob id.
using BlobKey = std::array<uint8_t, 32>;

// The bytes of a 64-character lower-case hexadecimal text; nothing for any other text.
std::optional<BlobKey> parse_blob_key(std::string_view text);
// Whether parse_blob_key would give the text's bytes, without making them.
bool is_blob_key_text(std::string_view text);
// The 64-character lower-case hexadecimal text of a key.
std::string blob_key_text(const BlobKey& key);
// The same into `out`, reusing its storage.
void blob_key_text_into(const BlobKey& key, std::string& out);
// The hash a util::FlatTable of keys places a key by: every byte under this process's random key
// (keyed_hash64). Blob ids come from documents, and a document may be crafted: under a public
// function, ids made to share one value would pile into one run of slots, and every lookup would
// walk all of them.
uint64_t blob_key_hash(const BlobKey& key);
// The same mixing without a key, so that two keys can be made to meet: for tests of what a table
// does when hashes agree, through a table's hash seam.
uint64_t blob_key_mix(const BlobKey& key);
// How a table of keys hashes them.
using BlobKeyHash = uint64_t (*)(const BlobKey&);

class BlobId {
 public:
  // The empty text.
  BlobId() : text_(std::make_unique<std::string>()) {}
  BlobId(std::string_view text);  // NOLINT: an id stands wherever its text did
  BlobId(const std::string& text) : BlobId(std::string_view(text)) {}  // NOLINT
  BlobId(const char* text) : BlobId(std::string_view(text)) {}  // NOLINT
  explicit BlobId(const BlobKey& key) : key_(key) {}
  BlobId(const BlobId& o);
  BlobId& operator=(const BlobId& o);
  BlobId(BlobId&&) noexcept = default;
  BlobId& operator=(BlobId&&) noexcept = default;

  // The bytes, when the id is kept as bytes; null when it is kept as its text.
  const BlobKey* key() const { return text_ ? nullptr : &key_; }
  std::string text() const;

  friend bool operator==(const BlobId& a, std::string_view b);
  friend bool operator==(const BlobId& a, const std::string& b) { return a == std::string_view(b); }
  friend bool operator==(const BlobId& a, const BlobId& b) {
    return a.text_ || b.text_ ? a == std::string_view(b.text()) : a.key_ == b.key_;
  }
  friend std::ostream& operator<<(std::ostream& out, const BlobId& id) { return out << id.text(); }

 private:
  // 40 bytes: the key, and the text only for an id that is not a key's.
  BlobKey key_{};
  std::unique_ptr<std::string> text_;
};
static_assert(sizeof(BlobId) == 40);

}  // namespace qs::hashing
