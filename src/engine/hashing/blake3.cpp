/*
 * Wraps the BLAKE3 library's incremental state: a constructor or factory picks the mode, update
 * feeds bytes and finalize reads the digest. The one-shot functions run the same sequence on a
 * local unkeyed hasher, so both routes agree on equal bytes.
 */
#include "hashing/blake3.h"

#include "util/text.h"

namespace qs::hashing {

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(&hasher_); }

Blake3Hasher Blake3Hasher::keyed(std::span<const uint8_t, 32> key) {
  Blake3Hasher h;
  blake3_hasher_init_keyed(&h.hasher_, key.data());
  return h;
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
  Blake3Hasher h;
  // The raw variant takes a length, so the view needs no terminating zero.
  blake3_hasher_init_derive_key_raw(&h.hasher_, context.data(), context.size());
  return h;
}

void Blake3Hasher::update(std::span<const uint8_t> bytes) { blake3_hasher_update(&hasher_, bytes.data(), bytes.size()); }
void Blake3Hasher::update(std::string_view bytes) { blake3_hasher_update(&hasher_, bytes.data(), bytes.size()); }

Digest Blake3Hasher::finalize() const {
  Digest d;
  // Leaves the state untouched: more bytes may follow, and a later call covers them too.
  blake3_hasher_finalize(&hasher_, d.data(), d.size());
  return d;
}

std::string Blake3Hasher::finalize_hex() const { return digest_hex(finalize()); }

Digest blake3(std::span<const uint8_t> bytes) {
  Blake3Hasher h;
  h.update(bytes);
  return h.finalize();
}

std::string blake3_hex(std::span<const uint8_t> bytes) { return digest_hex(blake3(bytes)); }
std::string blake3_hex(std::string_view bytes) {
  Blake3Hasher h;
  h.update(bytes);
  return h.finalize_hex();
}

std::string digest_hex(const Digest& digest) { return util::text::to_hex(digest); }

}  // namespace qs::hashing
