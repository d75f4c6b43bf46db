// staging_folders: the folders under the temporary folder that verification stages external
// image artifacts in. A killed verification cannot remove its folder, so each folder's name says
// which process made it: "quorrelstone-verify-{boot id}-{process id}-{process start}-" followed
// by six random characters. A later run removes the folders whose maker provably ended: made
// during this boot of this computer (the boot id, which also keeps a temporary folder shared with
// other computers out of reach), by a process that has exited or whose id now belongs to a
// process that started at another time.
//
// Thread safety: the functions keep no state; any thread may call them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine_error/result.h"

namespace qs::image_external::staging_folders {

inline constexpr std::string_view k_prefix = "quorrelstone-verify-";

// The name a new staging folder starts with, for this process.
std::string folder_prefix();

// Creates a new private staging folder in `parent` (the temporary folder).
engine_error::Result<std::filesystem::path> make_staging_folder(const std::filesystem::path& parent);

// Removes, with everything inside (links removed, never followed), each staging folder in
// `parent` whose maker provably ended; answers how many. Failures are ignored.
size_t remove_dead_staging_folders(const std::filesystem::path& parent);

}  // namespace qs::image_external::staging_folders
