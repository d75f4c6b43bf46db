// Authenticated-encryption envelopes of an encrypted repository (XChaCha20-Poly1305, 24-byte
// nonce, 16-byte tag, 32-byte key):
//   SealedBuffer : "PCE1", version byte 1, nonce, ciphertext, tag  (plaintext + 45 bytes)
//   SealedSegment: nonce, ciphertext, tag                            (plaintext + 40 bytes)
// The associated data is supplied by the caller and never stored: opening with other
// associated data fails exactly like a wrong key. Which key and label belong to which object is
// the callers' business.
//
// Opening derives a subkey with HChaCha20 (libsodium) and authenticates and decrypts with the
// IETF ChaCha20-Poly1305 of OpenSSL, which is several times faster here; the subkey is wiped
// before the call returns. Sealing stays with libsodium.
//
// All functions are stateless and safe from any number of threads. Inputs are borrowed (but for
// the in-place opening, which takes its buffer); each result is a buffer owned by the caller. The
// key is copied into a working copy that is wiped before the call returns, on failure paths too.
// No partial plaintext is ever returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine_error/result.h"

namespace qs::crypto::sealed_file {

using Key = std::span<const uint8_t, 32>;

inline std::span<const uint8_t> aad_bytes(std::string_view label) {
  return {reinterpret_cast<const uint8_t*>(label.data()), label.size()};
}

inline constexpr size_t k_ietf_nonce_len = 12;

// IETF ChaCha20-Poly1305 decryption (OpenSSL EVP): writes ciphertext.size() bytes to `plaintext`
// and answers whether the tag authenticated them; on false the written bytes must be discarded.
bool open_ietf_chacha20_poly1305(std::span<const uint8_t, 32> subkey, std::span<const uint8_t, k_ietf_nonce_len> nonce,
                                 std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext,
                                 std::span<const uint8_t, 16> tag, uint8_t* plaintext);

// Seals `plaintext` into a SealedBuffer under a fresh random nonce.
engine_error::Result<std::vector<uint8_t>> seal_buffer(Key key, std::span<const uint8_t> aad,
                                                       std::span<const uint8_t> plaintext);
// Opens a SealedBuffer; the errors are the header checks in order, then one text for every
// authentication failure.
engine_error::Result<std::vector<uint8_t>> open_sealed_buffer(Key key, std::span<const uint8_t> aad,
                                                              std::span<const uint8_t> sealed);

// The same, decrypting in the sealed buffer itself, so that a large object (a pack sealed as a
// whole) never has its ciphertext and its plaintext in memory at once. On failure the buffer is
// wiped and released.
engine_error::Result<std::vector<uint8_t>> open_sealed_buffer_in_place(Key key,
                                                                       std::span<const uint8_t> aad,
                                                                       std::vector<uint8_t> sealed);
inline engine_error::Result<std::vector<uint8_t>> open_sealed_buffer_in_place(
    Key key, std::string_view aad, std::vector<uint8_t> sealed) {
  return open_sealed_buffer_in_place(key, aad_bytes(aad), std::move(sealed));
}

// The same in a buffer the caller keeps (a pooled one): the plaintext is decrypted where the
// ciphertext was and answered as the part of `sealed` that holds it, so no byte is moved. On
// failure that part is wiped.
engine_error::Result<std::span<uint8_t>> open_sealed_span_in_place(Key key, std::span<const uint8_t> aad,
                                                                   std::span<uint8_t> sealed);

// Seals `plaintext` into a SealedSegment (the pieces of a format-3 pack) under a fresh nonce.
engine_error::Result<std::vector<uint8_t>> seal_segment(Key key, std::span<const uint8_t> aad,
                                                        std::span<const uint8_t> plaintext);
// Opens a SealedSegment.
engine_error::Result<std::vector<uint8_t>> open_sealed_segment(Key key,
                                                               std::span<const uint8_t> aad,
                                                               std::span<const uint8_t> segment);

// The same operations with a text label as associated data.
inline engine_error::Result<std::vector<uint8_t>> seal_buffer(Key key, std::string_view aad,
                                                              std::span<const uint8_t> plaintext) {
  return seal_buffer(key, aad_bytes(aad), plaintext);
}
inline engine_error::Result<std::vector<uint8_t>> open_sealed_buffer(
    Key key, std::string_view aad, std::span<const uint8_t> sealed) {
  return open_sealed_buffer(key, aad_bytes(aad), sealed);
}
inline engine_error::Result<std::vector<uint8_t>> seal_segment(Key key, std::string_view aad,
                                                               std::span<const uint8_t> plaintext) {
  return seal_segment(key, aad_bytes(aad), plaintext);
}
inline engine_error::Result<std::vector<uint8_t>> open_sealed_segment(
    Key key, std::string_view aad, std::span<const uint8_t> segment) {
  return open_sealed_segment(key, aad_bytes(aad), segment);
}

}  // namespace qs::crypto::sealed_file
