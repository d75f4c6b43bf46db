// The status beacon's signing key record, "beacon-signing-key.json" in the application data
// folder: `BeaconKeyFile`, a strict record of the key file's version and the seed of the signing
// key. The seed is a secret: it is held as read, and nothing here logs, shows or writes it.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine_error/result.h"
#include "json/record.h"

namespace qs::settings::settings_records {

struct BeaconKeyFile {
  uint32_t version = 0;
  std::string seed;

  bool operator==(const BeaconKeyFile&) const = default;
};

const json::RecordDef<BeaconKeyFile>& json_record_def(const BeaconKeyFile*);

[[nodiscard]] engine_error::Result<BeaconKeyFile> deserialize_beacon_key_file(json::Reader& r);

}  // namespace qs::settings::settings_records

namespace qs::settings {

inline constexpr std::string_view k_beacon_key_file_name = "beacon-signing-key.json";
inline constexpr std::string_view k_beacon_key_label = "beacon signing key";
inline constexpr uint64_t k_beacon_key_limit = 4096;

// A bounded read of the file (its refusals and Io errors unchanged), then the bytes as one
// BeaconKeyFile followed by nothing but white space; a parse failure is a `Json` error.
engine_error::Result<settings_records::BeaconKeyFile> read_beacon_key_file(
    const std::filesystem::path& path, std::string_view label, uint64_t limit);

}  // namespace qs::settings
