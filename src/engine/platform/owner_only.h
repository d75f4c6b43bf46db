// platform: folders that only their owner may enter, for the application data files that hold
// secrets (the beacon signing key, the hub token in the settings). Part of the platform layer;
// any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "engine_error/result.h"

namespace qs::platform {

// As create_directories, but every folder it creates gets the mode 0700 (less the umask);
// folders that already exist keep theirs.
Result<void> create_owner_only_directories(const std::filesystem::path& path);
Result<void> create_directories_with_mode(const std::filesystem::path& path, mode_t mode);

}  // namespace qs::platform
