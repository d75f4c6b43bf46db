/*
 * Copies 32-byte keys in and out of a mutex-guarded map under their names. The keychain_*
 * functions take the lock and do the map work; the *_cached_key functions and cached_key_count
 * forward to them. The put and delete forms return success, since replacing an entry or finding
 * none is no failure.
 */
#include "keychain/keychain.h"

namespace qs::keychain {

std::optional<crypto::SecretKey<32>> keychain_get(const KeychainCache& cache, std::string_view name) {
  std::lock_guard lock(cache.mutex_);
  auto it = cache.keys_.find(name);
  if (it == cache.keys_.end()) return std::nullopt;
  // The copy is made while the lock is held, so a concurrent put or delete cannot change the bytes
  // midway.
  return crypto::SecretKey<32>(it->second.view());
}

void keychain_put(KeychainCache& cache, std::string_view name, std::span<const uint8_t, 32> key) {
  // Copying before locking keeps this work out of the time the mutex is held.
  crypto::SecretKey<32> copy(key);
  std::lock_guard lock(cache.mutex_);
  auto it = cache.keys_.find(name);
  if (it == cache.keys_.end()) {
    cache.keys_.emplace(std::string(name), std::move(copy));
  } else {
    it->second = std::move(copy);  // the move overwrites the old bytes in place
  }
}

void keychain_delete(KeychainCache& cache, std::string_view name) {
  std::lock_guard lock(cache.mutex_);
  auto it = cache.keys_.find(name);
  if (it != cache.keys_.end()) cache.keys_.erase(it);
}

size_t keychain_size(const KeychainCache& cache) {
  std::lock_guard lock(cache.mutex_);
  return cache.keys_.size();
}

std::optional<crypto::SecretKey<32>> get_cached_key(const KeychainCache& cache, std::string_view name) {
  return keychain_get(cache, name);
}

engine_error::Result<void> put_cached_key(KeychainCache& cache, std::string_view name,
                                          std::span<const uint8_t, 32> key) {
  keychain_put(cache, name, key);
  return engine_error::success();
}

engine_error::Result<void> delete_cached_key(KeychainCache& cache, std::string_view name) {
  keychain_delete(cache, name);
  return engine_error::success();
}

size_t cached_key_count(const KeychainCache& cache) { return keychain_size(cache); }

}  // namespace qs::keychain
