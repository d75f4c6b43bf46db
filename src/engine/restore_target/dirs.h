// dirs: the folders a restore writes into, reached from a bound restore root one name at a time
// without ever following a link. Binding a root (creating it from its nearest existing ancestor
// when missing), opening or creating one folder under a bound root with a refusal explained in
// words, and the network-location test that sizes the worker pools. The pass that creates the
// folders of a restore through the restore's roots is directory_pass, above target_roots.
//
// Threads: the functions keep no state. A BoundDirectory returned belongs to the caller.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_error/result.h"
#include "fs/confined_fs.h"

namespace qs::restore_target {

// Whether a path lies on a network location: a "//" or "\\" share path, or an absolute path whose
// nearest existing folder is on a network file system.
bool is_network_location(const std::filesystem::path& path);

}  // namespace qs::restore_target

namespace qs::restore_target::dirs {

// Restored folders start private to the restoring user, whichever step creates them; what a
// snapshot holds may be anyone's.
inline constexpr mode_t k_restored_folder_mode = 0700;

engine_error::Result<fs::BoundDirectory> bind_restore_root(const std::filesystem::path& root,
                                                           fs::confined_fs::Create create);
engine_error::Result<fs::BoundDirectory> open_restore_directory(
    const std::filesystem::path& root_path, const fs::BoundDirectory& root,
    const std::filesystem::path& folder, fs::confined_fs::Create create);
// `folder` below `root_path`, refused when it lies outside or has a component other than a normal
// name.
engine_error::Result<std::filesystem::path> restore_folder_relative(
    const std::filesystem::path& root_path, const std::filesystem::path& folder);
// The sentence for a folder that failed to open beneath `root_path`.
engine_error::EngineError diagnose_directory_failure(const std::filesystem::path& root_path,
                                                     const std::filesystem::path& folder,
                                                     const engine_error::EngineError& error);

}  // namespace qs::restore_target::dirs
