// destination_probe: the two folder probes the restore asks of a destination folder: how many
// bytes the calling user may still write on its volume, and an opaque identity of that volume
// (equal for two folders exactly when they lie on the same file system).
//
// A thin layer over the platform's statvfs and stat; the destinations subsystem owns the full
// set of destination probes. No state; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine_error/result.h"

namespace qs::destination_probe {

struct FolderFreeSpace {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;  // to the calling user
  double ratio = 0;              // available / total; 0 when the total is 0
};

// Nothing when the file system does not answer.
std::optional<FolderFreeSpace> query_free_space(const std::filesystem::path& folder);
// "linux-device:{}" of the folder's device number.
Result<std::string> compute_volume_identity(const std::filesystem::path& folder);

}  // namespace qs::destination_probe
