// directory_pass: the pass that creates the folders of a restore under its roots, each folder
// once (folders that differ only in separators, "." pieces or a drive letter's case are one), on
// as many workers as the folders and the target's kind call for: more on a network location,
// where each creation waits on the network. The folders are created through the restore's roots
// (target_roots), which check the identity of every folder they open.
//
// Threads: the pass runs scoped workers and joins them before it returns; the roots are shared
// by the workers as target_roots allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_error/result.h"
#include "restore_target/target_roots.h"

namespace qs::restore_target {

inline constexpr size_t k_max_directory_workers = 64;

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

}  // namespace qs::restore_target
