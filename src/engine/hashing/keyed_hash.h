// A fast keyed hash (XXH3), 128 or 64 bits wide, for tables that must not be steered from
// outside: the key is a secret chosen at random once per process, so a crafted input cannot aim
// its texts at one value. Not a cryptographic digest: a caller that must be exact confirms equal
// values another way. Safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qs::hashing {

struct Hash128 {
  uint64_t low = 0;
  uint64_t high = 0;

  bool operator==(const Hash128&) const = default;
};

// The hash of `bytes` under this process's random key.
Hash128 keyed_hash128(std::span<const uint8_t> bytes);
// The same under the same key, 64 bits wide: for a list of many values where half the size
// matters more than the rarer equal value.
uint64_t keyed_hash64(std::span<const uint8_t> bytes);
// The same over a text's bytes: how every table keyed by text places its keys.
uint64_t keyed_hash64(std::string_view text);

}  // namespace qs::hashing
