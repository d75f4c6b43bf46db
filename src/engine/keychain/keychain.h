// KeychainCache: the in-process key store of an opened repository reader. It maps a name (the
// repository id, compared byte for byte) to a 32-byte master key. Keys enter and leave only as
// copies; a key the cache drops (replaced, deleted, or discarded with the cache) is overwritten
// with zeros first.
//
// Thread safety: every operation holds the cache's mutex for one map operation and calls
// nothing else while holding it, so one cache may be shared by every thread of a command.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/secret.h"
#include "engine_error/result.h"

namespace qs::keychain {

class KeychainCache {
 public:
  KeychainCache() = default;
  KeychainCache(const KeychainCache&) = delete;
  KeychainCache& operator=(const KeychainCache&) = delete;

 private:
  friend std::optional<crypto::SecretKey<32>> keychain_get(const KeychainCache&, std::string_view);
  friend void keychain_put(KeychainCache&, std::string_view, std::span<const uint8_t, 32>);
  friend void keychain_delete(KeychainCache&, std::string_view);
  friend size_t keychain_size(const KeychainCache&);

  mutable std::mutex mutex_;
  // SecretKey wipes itself when erased, replaced by assignment, or destroyed with the map.
  std::map<std::string, crypto::SecretKey<32>, std::less<>> keys_;
};

// A copy of the key stored under `name`, or nothing.
std::optional<crypto::SecretKey<32>> get_cached_key(const KeychainCache& cache, std::string_view name);
// Stores copies of `name` and `key`, replacing (and wiping) a key already stored under the name.
engine_error::Result<void> put_cached_key(KeychainCache& cache, std::string_view name,
                                          std::span<const uint8_t, 32> key);
// Removes the entry under `name`, wiping its key; a missing name is no error.
engine_error::Result<void> delete_cached_key(KeychainCache& cache, std::string_view name);
// How many entries the cache holds.
size_t cached_key_count(const KeychainCache& cache);

}  // namespace qs::keychain
