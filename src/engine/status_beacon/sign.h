// sign: the machine's beacon signing key and the canonical signed form of a beacon payload.
//
// Every machine signs its status beacons with one Ed25519 key of its own, kept in
// "beacon-signing-key.json" in the application data folder (created on first use under the
// app-data transaction "beacon-signing-key.json.lock", never rewritten or rotated; a key file
// that fails to load is never replaced). The seed is a secret: in memory it lives only in
// guarded memory that is wiped when the key is dropped, every decoded or generated copy is
// wiped before its buffer is released, and the key file is created readable by its owner only.
//
// The canonical form is compact JSON with the members of every object ordered by the bytes of
// their keys, so any reader can recompute the signed bytes from the parsed payload; the stored
// form is the same document pretty-printed. The key id is the first 16 hexadecimal characters
// of the BLAKE3 digest of the public key.
//
// Thread safety: loading serialises on the app-data transaction; everything else is pure and may
// run on any thread. A BeaconSigningKey is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine_error/result.h"
#include "json/value.h"

namespace qs::status_beacon::sign {

inline constexpr std::string_view k_key_file_name = "beacon-signing-key.json";
inline constexpr std::string_view k_key_lock_name = "beacon-signing-key.json.lock";

class BeaconSigningKey {
 public:
  // The key of a 32-byte RFC 8032 seed; the caller wipes its own copy of the seed.
  [[nodiscard]] static engine_error::Result<BeaconSigningKey> from_seed(
      std::span<const uint8_t, 32> seed);
  ~BeaconSigningKey();
  BeaconSigningKey(BeaconSigningKey&& other) noexcept;
  BeaconSigningKey& operator=(BeaconSigningKey&& other) noexcept;
  BeaconSigningKey(const BeaconSigningKey&) = delete;
  BeaconSigningKey& operator=(const BeaconSigningKey&) = delete;

  const std::array<uint8_t, 32>& public_key() const { return public_key_; }
  // The deterministic 64-byte Ed25519 signature (R then S) of `message`.
  std::array<uint8_t, 64> sign(std::span<const uint8_t> message) const;
  // Wipes the secret now (also done on destruction).
  void wipe();

 private:
  BeaconSigningKey() = default;
  uint8_t* secret_ = nullptr;  // the 64-byte secret key (seed and public key), guarded memory
  std::array<uint8_t, 32> public_key_{};
};

// Loads the machine's key, or creates and stores it when there is none.
[[nodiscard]] engine_error::Result<BeaconSigningKey> load_or_create_beacon_signing_key();

std::string beacon_key_id(const BeaconSigningKey& key);

// Whether `signature` is a valid Ed25519 signature of `message` under `public_key`.
bool verify_signature(std::span<const uint8_t> signature, std::span<const uint8_t> message,
                      std::span<const uint8_t> public_key);

// The canonical bytes of a JSON value (compact, object members sorted by key bytes).
[[nodiscard]] engine_error::Result<std::string> canonical_json_bytes(const json::Value& value);
// The same document pretty-printed for storage: two spaces per level, members sorted by key
// bytes, scalars as in the canonical form, no newline after the final brace.
[[nodiscard]] engine_error::Result<std::string> pretty_sorted_json(const json::Value& value);

// Texts of the key file's refusals.
namespace msg {
inline constexpr std::string_view not_regular =
    "beacon signing key is not a regular file; refusing to follow or replace it";
inline constexpr std::string_view unsupported_version = "beacon signing key has unsupported version {}";
inline constexpr std::string_view unreadable = "beacon signing key is unreadable: {}";
inline constexpr std::string_view wrong_length = "beacon signing key has the wrong length";
inline constexpr std::string_view cannot_generate = "could not generate beacon signing key: {}";
}  // namespace msg

}  // namespace qs::status_beacon::sign
