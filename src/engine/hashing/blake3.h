// BLAKE3 hashing: one-shot and incremental digests, keyed hashing and key derivation, with
// lowercase hexadecimal rendering. Object, pack and shard identities are these digests.
// A Blake3Hasher is used by one thread at a time; the free functions are safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <blake3.h>

namespace qs::hashing {

using Digest = std::array<uint8_t, 32>;

class Blake3Hasher {
 public:
  Blake3Hasher();
  static Blake3Hasher keyed(std::span<const uint8_t, 32> key);
  static Blake3Hasher derive_key(std::string_view context);

  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes);
  Digest finalize() const;
  std::string finalize_hex() const;

 private:
  blake3_hasher hasher_;
};

Digest blake3(std::span<const uint8_t> bytes);
std::string blake3_hex(std::span<const uint8_t> bytes);
std::string blake3_hex(std::string_view bytes);
std::string digest_hex(const Digest& digest);

}  // namespace qs::hashing
