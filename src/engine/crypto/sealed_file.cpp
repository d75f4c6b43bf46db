#include "crypto/sealed_file.h"

#include <sodium.h>

#include <cstring>

#include "crypto/constants.h"
#include "crypto/secret.h"
#include "crypto/sodium_ready.h"
#include "platform/platform.h"
#include "util/format.h"

namespace qs::sealed_file {

namespace {

namespace c = crypto::constants;

// Every sentence this module can say.
constexpr std::string_view k_rng_failed = "rng: {}";
constexpr std::string_view k_encrypt_failed = "aead encrypt failed";
constexpr std::string_view k_buffer_too_short = "sealed buffer too short";
constexpr std::string_view k_bad_magic = "bad sealed-file magic";
constexpr std::string_view k_bad_version = "unsupported sealed-file version {}";
constexpr std::string_view k_decrypt_failed = "aead decrypt failed (wrong key, tampered, or wrong aad)";
constexpr std::string_view k_segment_too_short = "sealed segment too short";

static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == c::k_key_len);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == c::k_nonce_len);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == c::k_tag_len);

EngineError rng_error(const EngineError& e) {
  const IoError* io = e.io_error();
  return EngineError::message(fmt(k_rng_failed, io != nullptr ? io->to_string() : e.to_string()));
}

// Encrypts `plaintext` into `out` at `offset`: nonce, then ciphertext and tag. `out` has room.
Result<void> seal_into(Key key, std::span<const uint8_t> aad, std::span<const uint8_t> plaintext,
                       std::vector<uint8_t>& out, size_t nonce_offset) {
  uint8_t* nonce = out.data() + nonce_offset;
  if (auto r = platform::fill_random({nonce, c::k_nonce_len}); !r.ok()) return rng_error(r.error());
  if (!crypto::sodium_ready()) return EngineError::message(std::string(k_encrypt_failed));
  crypto::SecretKey<32> working(key);
  unsigned long long written = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      nonce + c::k_nonce_len, &written, plaintext.data(), plaintext.size(), aad.data(), aad.size(),
      nullptr, nonce, working.data());
  if (rc != 0 || written != plaintext.size() + c::k_tag_len) {
    return EngineError::message(std::string(k_encrypt_failed));
  }
  return success();
}

// Decrypts ciphertext-with-tag under `nonce`; any failure, a missing tag included, is the one
// authentication text.
Result<std::vector<uint8_t>> open_after_nonce(Key key, std::span<const uint8_t> aad, const uint8_t* nonce,
                                              std::span<const uint8_t> ciphertext) {
  auto failed = [] { return EngineError::message(std::string(k_decrypt_failed)); };
  if (ciphertext.size() < c::k_tag_len || !crypto::sodium_ready()) return failed();
  std::vector<uint8_t> plain(ciphertext.size() - c::k_tag_len);
  crypto::SecretKey<32> working(key);
  unsigned long long got = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &got, nullptr, ciphertext.data(),
                                                      ciphertext.size(), aad.data(), aad.size(), nonce,
                                                      working.data());
  if (rc != 0 || got != plain.size()) {
    crypto::secure_wipe(plain.data(), plain.size());
    return failed();
  }
  return plain;
}

}  // namespace

Result<std::vector<uint8_t>> seal_buffer(Key key, std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
  std::vector<uint8_t> out(plaintext.size() + c::k_sealed_overhead);
  std::memcpy(out.data(), c::k_sealed_magic.data(), c::k_sealed_magic.size());
  out[4] = c::k_sealed_version;
  QS_CHECK(seal_into(key, aad, plaintext, out, 5));
  return out;
}

Result<std::vector<uint8_t>> open_sealed_buffer(Key key, std::span<const uint8_t> aad, std::span<const uint8_t> sealed) {
  if (sealed.size() < c::k_sealed_header_len) return EngineError::message(std::string(k_buffer_too_short));
  if (std::memcmp(sealed.data(), c::k_sealed_magic.data(), c::k_sealed_magic.size()) != 0) {
    return EngineError::message(std::string(k_bad_magic));
  }
  if (sealed[4] != c::k_sealed_version) return EngineError::message(fmt(k_bad_version, unsigned{sealed[4]}));
  return open_after_nonce(key, aad, sealed.data() + 5, sealed.subspan(c::k_sealed_header_len));
}

Result<std::vector<uint8_t>> seal_segment(Key key, std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
  std::vector<uint8_t> out(plaintext.size() + c::k_segment_overhead);
  QS_CHECK(seal_into(key, aad, plaintext, out, 0));
  return out;
}

Result<std::vector<uint8_t>> open_sealed_segment(Key key, std::span<const uint8_t> aad, std::span<const uint8_t> segment) {
  if (segment.size() < c::k_nonce_len) return EngineError::message(std::string(k_segment_too_short));
  return open_after_nonce(key, aad, segment.data(), segment.subspan(c::k_nonce_len));
}

}  // namespace qs::sealed_file
