// dirs: the folders a restore writes into, reached from a bound restore root one name at a time
// without ever following a link. Binding a root (creating it from its nearest existing ancestor
// when missing), opening or creating one folder under a bound root with a refusal explained in
// words, the parallel pass that creates the folders of a restore, and the network-location test
// that sizes the worker pools.
//
// Threads: the functions keep no state; the directory pass runs scoped workers and joins them
// before it returns. A BoundDirectory returned belongs to the caller.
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

class RestoreTargetRoots;

// Whether a path lies on a network location: a "//" or "\\" share path, or an absolute path whose
// nearest existing folder is on a network file system.
bool is_network_location(const std::filesystem::path& path);

}  // namespace qs::restore_target

namespace qs::restore_target::dirs {

inline constexpr size_t k_max_directory_workers = 64;
// Restored folders start private to the restoring user, whichever step creates them; what a
// snapshot holds may be anyone's.
inline constexpr mode_t k_restored_folder_mode = 0700;

engine_error::Result<fs::BoundDirectory> bind_restore_root(const std::filesystem::path& root,
                                                           bool create);
engine_error::Result<fs::BoundDirectory> open_restore_directory(
    const std::filesystem::path& root_path, const fs::BoundDirectory& root,
    const std::filesystem::path& folder, bool create);
// `folder` below `root_path`, refused when it lies outside or has a component other than a normal
// name.
engine_error::Result<std::filesystem::path> restore_folder_relative(
    const std::filesystem::path& root_path, const std::filesystem::path& folder);
// The sentence for a folder that failed to open beneath `root_path`.
engine_error::EngineError diagnose_directory_failure(const std::filesystem::path& root_path,
                                                     const std::filesystem::path& folder,
                                                     const engine_error::EngineError& error);

// The folders of (root, folder) pairs without duplicates, in list order.
std::vector<std::filesystem::path> dedupe_folders(const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& folders);
// The workers of a pass over `folders`: the `requested` count (QUORRELSTONE_RESTORE_DIR_CONCURRENCY
// as the restore environment read it), else 16 for a network folder, else 1; at most the folder
// count and 64.
size_t directory_workers(const std::vector<std::filesystem::path>& folders, std::optional<uint64_t> requested);
// Creates the folders (each opened, or created when missing, and its identity checked), each
// once, and flushes the folders something was created in; returns the folders without
// duplicates, in list order. At most `most_workers` workers run, whatever is asked: each holds
// folders open.
engine_error::Result<std::vector<std::filesystem::path>> run_directory_pass(
    const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& folders,
    RestoreTargetRoots& roots, std::optional<uint64_t> requested_workers,
    size_t most_workers = k_max_directory_workers);
// As above, with the folders held as texts owned by the caller; returns how many folders the
// list holds without duplicates.
engine_error::Result<size_t> run_directory_pass(const std::vector<std::string_view>& folders,
                                                RestoreTargetRoots& roots,
                                                std::optional<uint64_t> requested_workers,
                                                size_t most_workers = k_max_directory_workers);
engine_error::Result<void> create_restore_directory(RestoreTargetRoots& roots,
                                                    const std::filesystem::path& folder);

}  // namespace qs::restore_target::dirs
