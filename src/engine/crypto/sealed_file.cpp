/*
 * Seals and opens data with XChaCha20-Poly1305 in two layouts: a buffer with a magic and version
 * header, and a bare segment that starts at its nonce. Sealing goes through seal_into, which draws
 * a random nonce and encrypts with libsodium. Opening checks the layout, then goes through
 * open_after_nonce_into, which derives a subkey with libsodium's HChaCha20 and lets OpenSSL do the
 * decryption. The two sides must therefore agree on how the 24-byte nonce is split. The opening
 * variants differ in where the plaintext goes: a new vector, the given vector or the caller's own
 * span.
 */
#include "crypto/sealed_file.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "crypto/constants.h"
#include "crypto/secret.h"
#include "crypto/sodium_ready.h"
#include "platform/platform.h"
#include "util/format.h"

namespace qs::crypto::sealed_file {

namespace {

namespace c = crypto::constants;

// Every sentence this module can say.
namespace msg {
constexpr std::string_view rng_failed = "rng: {}";
constexpr std::string_view encrypt_failed = "aead encrypt failed";
constexpr std::string_view buffer_too_short = "sealed buffer too short";
constexpr std::string_view bad_magic = "bad sealed-file magic";
constexpr std::string_view bad_version = "unsupported sealed-file version {}";
constexpr std::string_view decrypt_failed = "aead decrypt failed (wrong key, tampered, or wrong aad)";
constexpr std::string_view segment_too_short = "sealed segment too short";
}  // namespace msg

// Output buffers are sized from the format's constants while the libraries write by their own
// sizes, so a mismatch has to stop the build.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == c::k_key_len);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == c::k_nonce_len);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == c::k_tag_len);
static_assert(crypto_core_hchacha20_INPUTBYTES == 16 && crypto_core_hchacha20_OUTPUTBYTES == c::k_key_len);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == k_ietf_nonce_len);

// Prefers the bare I/O text where the error carries one, and falls back to the error's full text
// otherwise.
engine_error::EngineError rng_error(const engine_error::EngineError& e) {
  const engine_error::IoError* io = e.io_error();
  return engine_error::EngineError::message(
      util::fmt(msg::rng_failed, io != nullptr ? io->to_string() : e.to_string()));
}

// Encrypts `plaintext` into `out` at `offset`: nonce, then ciphertext and tag. `out` has room.
engine_error::Result<void> seal_into(Key key, std::span<const uint8_t> aad,
                                     std::span<const uint8_t> plaintext, std::vector<uint8_t>& out,
                                     size_t nonce_offset) {
  uint8_t* nonce = out.data() + nonce_offset;
  // A new random nonce for each call, written straight into its place in the output because the
  // encryption below reads it from there. Sealing the same plaintext twice therefore gives
  // different bytes. At 24 bytes, random nonces are long enough that no counter has to be kept per
  // key.
  if (auto r = platform::fill_random({nonce, c::k_nonce_len}); !r.ok()) return rng_error(r.error());
  if (!crypto::sodium_ready())
    return engine_error::EngineError::message(std::string(msg::encrypt_failed));
  crypto::SecretKey<32> working(key);
  unsigned long long written = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      nonce + c::k_nonce_len, &written, plaintext.data(), plaintext.size(), aad.data(), aad.size(),
      nullptr, nonce, working.data());
  // The caller sized the buffer for exactly this many bytes, so any other length would leave a gap
  // that could never be opened.
  if (rc != 0 || written != plaintext.size() + c::k_tag_len) {
    return engine_error::EngineError::message(std::string(msg::encrypt_failed));
  }
  return engine_error::success();
}

// The ChaCha20-Poly1305 cipher of OpenSSL, fetched once: an implicit fetch on every
// initialisation would cost a provider lookup per opened segment.
const EVP_CIPHER* chacha20_poly1305() {
  // Initialising a local static is thread-safe, so threads that arrive together share one fetch.
  // If the fetch finds nothing, OpenSSL's built-in cipher object is used instead.
  static const EVP_CIPHER* const cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return fetched != nullptr ? fetched : EVP_chacha20_poly1305();
  }();
  return cipher;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// OpenSSL takes lengths as int: longer inputs go through in pieces of this size.
constexpr size_t k_evp_piece = size_t{1} << 30;

}  // namespace

// Decrypts with an explicit 12-byte nonce and reports success only after the tag has been
// verified. Plaintext is written before that point, so after a false return the output may hold
// unauthenticated bytes that the caller must discard; open_after_nonce_into wipes them. The output
// needs room for as many bytes as the ciphertext has.
bool open_ietf_chacha20_poly1305(std::span<const uint8_t, c::k_key_len> subkey,
                                 std::span<const uint8_t, k_ietf_nonce_len> nonce, std::span<const uint8_t> aad,
                                 std::span<const uint8_t> ciphertext, std::span<const uint8_t, c::k_tag_len> tag,
                                 uint8_t* plaintext) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = chacha20_poly1305();
  if (!ctx || cipher == nullptr) return false;
  // The order matters: the cipher is chosen first, then the nonce length is set, and only then are
  // key and nonce loaded, because the length decides how many nonce bytes are read.
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, subkey.data(), nonce.data()) != 1) {
    return false;
  }
  int got = 0;
  // A null output marks the input as associated data. It has to go in before any ciphertext, since
  // the tag covers the two in that order. Empty associated data skips the loop.
  for (size_t done = 0; done < aad.size(); done += k_evp_piece) {
    int piece = static_cast<int>(std::min(k_evp_piece, aad.size() - done));
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &got, aad.data() + done, piece) != 1) return false;
  }
  size_t written = 0;
  // A ciphertext of 2.5 GiB goes through as pieces of 1, 1 and 0.5 GiB, each of which fits an int.
  // The cipher state carries on between pieces, so the split does not affect the result.
  for (size_t done = 0; done < ciphertext.size(); done += k_evp_piece) {
    int piece = static_cast<int>(std::min(k_evp_piece, ciphertext.size() - done));
    if (EVP_DecryptUpdate(ctx.get(), plaintext + written, &got, ciphertext.data() + done, piece) != 1) return false;
    written += static_cast<size_t>(got);
  }
  // The tag is only set, never written through: OpenSSL copies it into the context.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                          const_cast<uint8_t*>(tag.data())) != 1) {
    return false;
  }
  // This is the call that compares the tag, which is why the tag had to be set before it.
  if (EVP_DecryptFinal_ex(ctx.get(), plaintext + written, &got) != 1) return false;
  written += static_cast<size_t>(got);
  return written == ciphertext.size();
}

namespace {

// Decrypts ciphertext-with-tag under the 24-byte `nonce` into `plain` (body length bytes; it may
// be the ciphertext itself, but no other overlap): the subkey is HChaCha20 of the key and the
// nonce's first 16 bytes, and the IETF ChaCha20-Poly1305 under it takes the nonce's last 8 bytes
// behind 4 zero bytes. Any failure, a missing tag included, is the one authentication text, and no
// partial plaintext survives it.
engine_error::Result<void> open_after_nonce_into(Key key, std::span<const uint8_t> aad,
                                                 const uint8_t* nonce,
                                                 std::span<const uint8_t> ciphertext,
                                                 uint8_t* plain) {
  auto failed = [] { return engine_error::EngineError::message(std::string(msg::decrypt_failed)); };
  // The length test comes first because the subtraction below would wrap round for fewer than 16
  // bytes. Nothing has been written yet, so this exit leaves the output as it was.
  if (ciphertext.size() < c::k_tag_len || !crypto::sodium_ready()) return failed();
  const size_t body_len = ciphertext.size() - c::k_tag_len;
  crypto::SecretKey<32> subkey;
  {
    // The inner scope ends the life of the key copy as soon as the subkey exists, before the
    // longer decryption starts.
    crypto::SecretKey<32> working(key);
    if (crypto_core_hchacha20(subkey.data(), nonce, working.data(), nullptr) != 0) return failed();
  }
  std::array<uint8_t, k_ietf_nonce_len> ietf_nonce{};
  // Nonce bytes 16 to 23 land in bytes 4 to 11. Bytes 0 to 15 already went into the subkey, so the
  // whole nonce affects the result.
  std::memcpy(ietf_nonce.data() + 4, nonce + 16, 8);
  bool opened = open_ietf_chacha20_poly1305(subkey.view(), ietf_nonce, aad, ciphertext.first(body_len),
                                            ciphertext.subspan(body_len).first<c::k_tag_len>(), plain);
  // Wiped before the outcome is looked at, so that success and failure are both covered.
  subkey.wipe();
  if (!opened) {
    // When decrypting in place this also destroys the ciphertext, so the same buffer cannot be
    // tried again with another key.
    crypto::secure_wipe(plain, body_len);
    return failed();
  }
  return engine_error::success();
}

engine_error::Result<std::vector<uint8_t>> open_after_nonce(Key key, std::span<const uint8_t> aad,
                                                            const uint8_t* nonce,
                                                            std::span<const uint8_t> ciphertext) {
  // Input shorter than a tag gets an empty vector instead of a wrapped-round size, and the call
  // below then refuses it.
  std::vector<uint8_t> plain(ciphertext.size() < c::k_tag_len ? 0 : ciphertext.size() - c::k_tag_len);
  QS_CHECK(open_after_nonce_into(key, aad, nonce, ciphertext, plain.data()));
  return plain;
}

engine_error::Result<void> check_buffer_header(std::span<const uint8_t> sealed) {
  // This guards the reads of the magic and of byte 4 below, and the nonce that callers take from
  // byte 5. It does not ask for a tag: a buffer of 29 to 44 bytes passes here and fails later as
  // an authentication error.
  if (sealed.size() < c::k_sealed_header_len)
    return engine_error::EngineError::message(std::string(msg::buffer_too_short));
  if (std::memcmp(sealed.data(), c::k_sealed_magic.data(), c::k_sealed_magic.size()) != 0) {
    return engine_error::EngineError::message(std::string(msg::bad_magic));
  }
  if (sealed[4] != c::k_sealed_version)
    return engine_error::EngineError::message(util::fmt(msg::bad_version, unsigned{sealed[4]}));
  return engine_error::success();
}

}  // namespace

engine_error::Result<std::vector<uint8_t>> seal_buffer(Key key, std::span<const uint8_t> aad,
                                                       std::span<const uint8_t> plaintext) {
  // The magic takes bytes 0 to 3, the version byte 4, the nonce bytes 5 to 28, and the ciphertext
  // with its tag starts at 29. A plaintext of 100 bytes gives 145.
  std::vector<uint8_t> out(plaintext.size() + c::k_sealed_overhead);
  std::memcpy(out.data(), c::k_sealed_magic.data(), c::k_sealed_magic.size());
  out[4] = c::k_sealed_version;
  QS_CHECK(seal_into(key, aad, plaintext, out, 5));
  return out;
}

// Leaves the sealed input untouched and returns the plaintext in a vector of its own, so the input
// can still be used after a failure.
engine_error::Result<std::vector<uint8_t>> open_sealed_buffer(Key key, std::span<const uint8_t> aad,
                                                              std::span<const uint8_t> sealed) {
  QS_CHECK(check_buffer_header(sealed));
  return open_after_nonce(key, aad, sealed.data() + 5, sealed.subspan(c::k_sealed_header_len));
}

engine_error::Result<std::vector<uint8_t>> open_sealed_buffer_in_place(
    Key key, std::span<const uint8_t> aad, std::vector<uint8_t> sealed) {
  QS_CHECK(check_buffer_header(sealed));
  std::span<const uint8_t> ciphertext = std::span<const uint8_t>(sealed).subspan(c::k_sealed_header_len);
  uint8_t* body = sealed.data() + c::k_sealed_header_len;
  // The header is dropped only once the body authenticated; on failure the buffer was wiped.
  QS_CHECK(open_after_nonce_into(key, aad, sealed.data() + 5, ciphertext, body));
  const size_t body_len = ciphertext.size() - c::k_tag_len;
  // Source and target overlap once the body is longer than the 29-byte header, hence memmove. A
  // buffer of 145 bytes holds a body of 100, which moves to the front before the vector shrinks to
  // it.
  std::memmove(sealed.data(), body, body_len);
  sealed.resize(body_len);
  return sealed;
}

// Returns a view into the caller's buffer, starting 29 bytes in, so nothing is moved or allocated.
// The view is valid only as long as that buffer is, and the tag stays behind it. A body that fails
// authentication is left zeroed.
engine_error::Result<std::span<uint8_t>> open_sealed_span_in_place(Key key, std::span<const uint8_t> aad,
                                                                   std::span<uint8_t> sealed) {
  QS_CHECK(check_buffer_header(sealed));
  std::span<uint8_t> body = sealed.subspan(c::k_sealed_header_len);
  QS_CHECK(open_after_nonce_into(key, aad, sealed.data() + 5, body, body.data()));
  return body.first(body.size() - c::k_tag_len);
}

engine_error::Result<std::vector<uint8_t>> seal_segment(Key key, std::span<const uint8_t> aad,
                                                        std::span<const uint8_t> plaintext) {
  // Without magic and version the nonce sits at offset 0, so 100 bytes of plaintext give 140.
  std::vector<uint8_t> out(plaintext.size() + c::k_segment_overhead);
  QS_CHECK(seal_into(key, aad, plaintext, out, 0));
  return out;
}

engine_error::Result<std::vector<uint8_t>> open_sealed_segment(Key key,
                                                               std::span<const uint8_t> aad,
                                                               std::span<const uint8_t> segment) {
  // Only the nonce is required here. A segment of 24 to 39 bytes has no complete tag and is
  // refused by open_after_nonce with the authentication text.
  if (segment.size() < c::k_nonce_len)
    return engine_error::EngineError::message(std::string(msg::segment_too_short));
  return open_after_nonce(key, aad, segment.data(), segment.subspan(c::k_nonce_len));
}

}  // namespace qs::crypto::sealed_file
