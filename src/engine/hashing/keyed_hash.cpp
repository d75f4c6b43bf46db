#include "hashing/keyed_hash.h"

#include <array>
#include <cstring>

#include <xxhash.h>

#include "platform/platform.h"

namespace qs::hashing {

namespace {

// XXH3 takes any bytes of at least its minimum size as a key; random bytes are the best kind.
using Secret = std::array<uint8_t, 192>;
static_assert(sizeof(Secret) >= XXH3_SECRET_SIZE_MIN);

Secret make_secret() {
  Secret secret;
  // Should the random source fail, a fixed key still gives correct tables (their users confirm
  // equal values); only the protection against crafted collisions is lost.
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i * 0x9d + 0x5b);
  Secret random;
  if (platform::fill_random(random).ok()) secret = random;
  return secret;
}

const Secret& process_secret() {
  static const Secret secret = make_secret();
  return secret;
}

}  // namespace

Hash128 keyed_hash128(std::span<const uint8_t> bytes) {
  const Secret& secret = process_secret();
  XXH128_hash_t h = XXH3_128bits_withSecret(bytes.data(), bytes.size(), secret.data(), secret.size());
  return Hash128{h.low64, h.high64};
}

uint64_t keyed_hash64(std::span<const uint8_t> bytes) {
  const Secret& secret = process_secret();
  return XXH3_64bits_withSecret(bytes.data(), bytes.size(), secret.data(), secret.size());
}

uint64_t keyed_hash64(std::string_view text) {
  const Secret& secret = process_secret();
  return XXH3_64bits_withSecret(text.data(), text.size(), secret.data(), secret.size());
}

}  // namespace qs::hashing
