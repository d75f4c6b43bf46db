// The keys of encrypted external image files: the passphrase-derived AES-256 key with its check
// value, the per-block initialisation vector, and the CBC decryption of one stored data block.
//
// An `ExternalImageKey` wipes its key bytes when it is destroyed, and a passphrase that fails its
// check leaves no derived key behind. Functions share no state; keys may be read from any number
// of threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "image_external/external_layout/external_layout.h"

namespace qs::image_external::external_layout::external_crypto {

namespace msg {
inline constexpr std::string_view id_length = "external encrypted image id must be 16 hex characters";
inline constexpr std::string_view id_not_hex = "external image id is not hex: {}";
inline constexpr std::string_view passphrase_mismatch = "external image passphrase did not match the encrypted artifact";
inline constexpr std::string_view not_aligned = "external encrypted data block is not AES-block aligned";
inline constexpr std::string_view ordinal_exceeds_u32 = "external encrypted block ordinal {} exceeds u32";
}  // namespace msg

struct ExternalImageKey {
  std::string check;
  std::array<uint8_t, 8> id_bytes{};
  std::array<uint8_t, 32> key{};
  uint32_t key_iterations = 0;

  // Move-only, like every buffer of key material: a move wipes the source, so the key exists
  // in one place only.
  ExternalImageKey() = default;
  ExternalImageKey(const ExternalImageKey&) = delete;
  ExternalImageKey& operator=(const ExternalImageKey&) = delete;
  ExternalImageKey(ExternalImageKey&& other) noexcept { take(other); }
  ExternalImageKey& operator=(ExternalImageKey&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }
  ~ExternalImageKey() { wipe(); }
  void wipe();

 private:
  void take(ExternalImageKey& other) {
    check = std::move(other.check);
    id_bytes = other.id_bytes;
    key = other.key;
    key_iterations = other.key_iterations;
    other.wipe();
  }
};

engine_error::Result<ExternalImageKey> derive_key(std::string_view image_id,
                                                  std::string_view passphrase,
                                                  uint32_t key_iterations);
engine_error::Result<ExternalImageKey> unlock_with_passphrase(const ExternalEncryption& encryption,
                                                              std::string_view image_id,
                                                              std::string_view passphrase);
std::array<uint8_t, 16> block_iv(const ExternalImageKey& key, uint16_t disk_ordinal, uint16_t partition_ordinal,
                                 uint32_t block_ordinal);
engine_error::Result<std::vector<uint8_t>> decrypt_data_block(const ExternalImageKey& key,
                                                              uint16_t disk_ordinal,
                                                              uint16_t partition_ordinal,
                                                              uint32_t block_ordinal,
                                                              std::span<const uint8_t> stored);

}  // namespace qs::image_external::external_layout::external_crypto
