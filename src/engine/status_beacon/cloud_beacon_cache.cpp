/*
 * Keeps the last beacon in two independent places: a file in the application data folder and a map
 * in memory. The file is written under a named transaction. The map functions each take the same
 * mutex, check its broken flag and only then touch the entries, so after a poisoning they all fail
 * with the same message.
 */
#include "status_beacon/cloud_beacon_cache.h"

#include <map>

#include "settings_io/settings_io.h"
#include "settings/transaction.h"
#include "util/poisonable_mutex.h"

namespace qs::status_beacon {

engine_error::Result<std::filesystem::path> latest_beacon_path() {
  std::filesystem::path folder = QS_TRY(settings_io::app_data_dir());
  return folder / k_latest_beacon_file;
}

engine_error::Result<void> cache_latest_beacon(std::string_view bytes) {
  // Checked before the transaction begins, so oversized text takes no lock. Exactly 1,048,576
  // bytes still pass.
  if (bytes.size() > k_max_beacon_bytes)
    return engine_error::EngineError::message(std::string(msg::beacon_too_large));
  // The local stays alive until the function returns, so the write below happens inside the
  // transaction.
  settings::AppDataTransaction transaction =
      QS_TRY(settings::begin_app_data_transaction({std::string(k_latest_beacon_lock)}));
  std::filesystem::path path = QS_TRY(latest_beacon_path());
  return settings::write_file_durably(
      path, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

namespace cloud_beacon_cache {

namespace {

using util::poisonable_mutex::PoisonableMutex;

// A holder of the lock that leaves by an unexpected failure marks the map broken.
struct Cache {
  // Guards entries; hold it for every access to the map.
  PoisonableMutex lock;
  std::map<std::string, json::Value> entries;
};

Cache& cache() {
  // Built on the first call; the language makes that initialization safe between threads.
  static Cache c;
  return c;
}

}  // namespace

engine_error::Result<std::optional<json::Value>> lookup(const std::string& scope) {
  PoisonableMutex::Hold hold(cache().lock);
  if (hold.poisoned())
    return engine_error::EngineError::message(std::string(msg::cloud_cache_poisoned));
  auto it = cache().entries.find(scope);
  // An unknown scope is a success with an empty optional, distinct from the error of a poisoned
  // lock.
  if (it == cache().entries.end()) return std::optional<json::Value>();
  return std::optional<json::Value>(it->second);
}

engine_error::Result<void> store(const std::string& scope, json::Value payload) {
  PoisonableMutex::Hold hold(cache().lock);
  if (hold.poisoned())
    return engine_error::EngineError::message(std::string(msg::cloud_cache_poisoned));
  // Creates the entry or overwrites the earlier payload of the same scope.
  cache().entries[scope] = std::move(payload);
  return engine_error::success();
}

engine_error::Result<void> remove(const std::string& scope) {
  PoisonableMutex::Hold hold(cache().lock);
  if (hold.poisoned())
    return engine_error::EngineError::message(std::string(msg::cloud_cache_poisoned));
  // Removing an unknown scope does nothing and still succeeds.
  cache().entries.erase(scope);
  return engine_error::success();
}

}  // namespace cloud_beacon_cache

}  // namespace qs::status_beacon
