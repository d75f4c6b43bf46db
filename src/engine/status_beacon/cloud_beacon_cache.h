// The two caches of the last status beacon update outside the repository.
//
// The latest-beacon file, "latest-status-beacon.json" in the application data folder: after
// every successful update the signed beacon text, byte for byte, replaces it whole (a durable
// staged write under the app-data transaction "latest-status-beacon.lock"). Nothing here reads
// it back.
//
// The cloud beacon cache: a process-wide map from a repository's scope text to the last payload
// built for it in this process, standing in for "status/beacon.json" of a repository reached
// through a backend that the caller provides. One mutex with a broken flag guards it; each
// operation holds the mutex for itself only and hands out copies, never references.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine_error/result.h"
#include "json/value.h"

namespace qs::status_beacon {

inline constexpr std::string_view k_latest_beacon_file = "latest-status-beacon.json";
inline constexpr std::string_view k_latest_beacon_lock = "latest-status-beacon.lock";
inline constexpr size_t k_max_beacon_bytes = 1'048'576;

namespace msg {
inline constexpr std::string_view beacon_too_large = "the signed status report is unexpectedly large; it was not cached";
inline constexpr std::string_view cloud_cache_poisoned = "cloud status beacon cache lock was poisoned";
}  // namespace msg

[[nodiscard]] engine_error::Result<std::filesystem::path> latest_beacon_path();
[[nodiscard]] engine_error::Result<void> cache_latest_beacon(std::string_view bytes);

namespace cloud_beacon_cache {
[[nodiscard]] engine_error::Result<std::optional<json::Value>> lookup(const std::string& scope);
[[nodiscard]] engine_error::Result<void> store(const std::string& scope, json::Value payload);
[[nodiscard]] engine_error::Result<void> remove(const std::string& scope);
}  // namespace cloud_beacon_cache

}  // namespace qs::status_beacon
