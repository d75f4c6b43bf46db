/*
 * Turns a passphrase and an image id into the AES-256 key of an encrypted image, proves the key
 * against the check value stored in the image, and decrypts data blocks with it.
 * unlock_with_passphrase runs derive_key and compares the result; the key it hands back goes to
 * decrypt_data_block, which has block_iv rebuild the vector from the key and the block's
 * coordinates, so no vector is read from the file. A wrong coordinate therefore yields wrong
 * plaintext rather than an error.
 */
#include "image_external/external_layout/external_crypto.h"

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>

#include "util/format.h"
#include "util/text.h"

namespace qs::image_external::external_layout::external_crypto {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Serves two derivations: the PBKDF2 salt from the id bytes, and the vector key from the data key.
std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

engine_error::EngineError crypto_failure() {
  return engine_error::EngineError::message("external image cryptography failed");
}

// AES-256 over whole blocks without padding: ECB for one block, CBC for a data block.
bool aes_256(const EVP_CIPHER* cipher, bool encrypt, const uint8_t* key, const uint8_t* iv,
             std::span<const uint8_t> in, uint8_t* out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1) return false;
  // Padding is on by default in EVP. Left on, encrypting the 16-byte vector input would write 32
  // bytes into a 16-byte array, and decryption would treat the end of a data block as padding.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int written = 0;
  if (!in.empty() && EVP_CipherUpdate(ctx.get(), out, &written, in.data(), static_cast<int>(in.size())) != 1) {
    return false;
  }
  int tail = 0;
  // With padding off, the final call adds no bytes and fails if a partial block is left over, so
  // success means as many bytes out as in.
  if (EVP_CipherFinal_ex(ctx.get(), out + written, &tail) != 1) return false;
  return static_cast<size_t>(written + tail) == in.size();
}

// PBKDF2 with HMAC-SHA-256 over the full 32-bit iteration range, without the lower bounds on
// iterations and salt that the library applies by default: the file, not this reader, chose them.
bool pbkdf2_sha256(std::string_view passphrase, const std::array<uint8_t, 32>& salt, uint32_t iterations,
                   std::array<uint8_t, 32>& out) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr), &EVP_KDF_free);
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
  if (!ctx) return false;
  // The parameter array below stores pointers to these locals, so they must stay alive until
  // EVP_KDF_derive has run.
  uint64_t iter = iterations;
  // A value of 1 is what switches off the library's lower bounds.
  int pkcs5 = 1;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(passphrase.data()),
                                        passphrase.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain overwrite of memory that is about to
// die. The id, check text and iteration count stay as they are.
void ExternalImageKey::wipe() { OPENSSL_cleanse(key.data(), key.size()); }

engine_error::Result<ExternalImageKey> derive_key(std::string_view image_id,
                                                  std::string_view passphrase,
                                                  uint32_t key_iterations) {
  // Sixteen hex digits decode to eight bytes, exactly the size of id_bytes, so the copy below
  // depends on this test.
  if (image_id.size() != 16) return engine_error::EngineError::message(std::string(msg::id_length));
  ExternalImageKey out;
  std::optional<std::vector<uint8_t>> id_bytes = util::text::from_hex(image_id);
  if (!id_bytes)
    return engine_error::EngineError::message(util::fmt(msg::id_not_hex, "invalid digit found in string"));
  std::copy(id_bytes->begin(), id_bytes->end(), out.id_bytes.begin());
  out.key_iterations = key_iterations;
  // The salt is the hash of the eight decoded bytes, not of the hex text.
  std::array<uint8_t, 32> salt = sha256(out.id_bytes);
  if (!pbkdf2_sha256(passphrase, salt, key_iterations, out.key)) return crypto_failure();
  std::array<uint8_t, 32> mac{};
  size_t mac_len = 0;
  // The check value is an HMAC-SHA-256 keyed with the derived key over an empty message, giving 64
  // hex characters that can be compared without revealing the key.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, out.key.data(), out.key.size(), nullptr, 0, mac.data(),
                mac.size(), &mac_len) == nullptr ||
      mac_len != mac.size()) {
    return crypto_failure();
  }
  out.check = util::text::to_hex(mac);
  return out;
}

engine_error::Result<ExternalImageKey> unlock_with_passphrase(const ExternalEncryption& encryption,
                                                              std::string_view image_id,
                                                              std::string_view passphrase) {
  ExternalImageKey key = QS_TRY(derive_key(image_id, passphrase, encryption.key_iterations));
  // The stored value is hex text, so its letter case must not matter.
  if (!util::text::equals_ascii_ci(key.check, encryption.hmac)) {
    key.wipe();
    return engine_error::EngineError::message(std::string(msg::passphrase_mismatch));
  }
  return key;
}

std::array<uint8_t, 16> block_iv(const ExternalImageKey& key, uint16_t disk_ordinal, uint16_t partition_ordinal,
                                 uint32_t block_ordinal) {
  std::array<uint8_t, 32> iv_key = sha256(key.key);
  std::array<uint8_t, 16> input{};
  std::copy(key.id_bytes.begin(), key.id_bytes.end(), input.begin());
  // The ordinals follow the eight id bytes in little-endian order. Disk 1, partition 2, block
  // 0x01020304 fills bytes 8 to 15 with 01 00 02 00 04 03 02 01.
  input[8] = static_cast<uint8_t>(disk_ordinal);
  input[9] = static_cast<uint8_t>(disk_ordinal >> 8);
  input[10] = static_cast<uint8_t>(partition_ordinal);
  input[11] = static_cast<uint8_t>(partition_ordinal >> 8);
  for (int i = 0; i < 4; ++i) input[12 + i] = static_cast<uint8_t>(block_ordinal >> (8 * i));
  std::array<uint8_t, 16> iv{};
  // One AES block with a valid key cannot fail; a library failure leaves a zero vector, which
  // the block's digest check then rejects.
  (void)aes_256(EVP_aes_256_ecb(), true, iv_key.data(), nullptr, input, iv.data());
  OPENSSL_cleanse(iv_key.data(), iv_key.size());
  return iv;
}

engine_error::Result<std::vector<uint8_t>> decrypt_data_block(const ExternalImageKey& key,
                                                              uint16_t disk_ordinal,
                                                              uint16_t partition_ordinal,
                                                              uint32_t block_ordinal,
                                                              std::span<const uint8_t> stored) {
  if (stored.size() % 16 != 0)
    return engine_error::EngineError::message(std::string(msg::not_aligned));
  std::array<uint8_t, 16> iv = block_iv(key, disk_ordinal, partition_ordinal, block_ordinal);
  // CBC without padding keeps the length, so any filler after the real data stays in the result.
  // An empty input passes the alignment test and gives an empty result.
  std::vector<uint8_t> out(stored.size());
  if (!aes_256(EVP_aes_256_cbc(), false, key.key.data(), iv.data(), stored, out.data())) return crypto_failure();
  return out;
}

}  // namespace qs::image_external::external_layout::external_crypto
