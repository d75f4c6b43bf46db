// restore_guard: the check that lets a restore write back into the folders a snapshot was taken
// from only when every source root it would touch is recorded in the snapshot, is still one of
// the sources the desktop application backs up, and exists as a readable folder. A failing root
// clears the preview's `restorable` flag with one sentence per root; the guard itself never
// fails and only reads the target.
//
// Also here: the check that keeps a restore out of the repository it reads.
//
// Runs on the caller's thread inside the preview.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "engine_error/result.h"
#include "hashing/keyed_text.h"
#include "records/repo/snapshot.h"
#include "restore/preview_items.h"

namespace qs::restore::restore_guard {

std::string normalize_root_for_compare(std::string_view path);
// The comparison forms of the roots the desktop settings back up today: the legacy `source` and
// every plan's `source` and source-root paths. Empty when the settings cannot be loaded.
hashing::KeyedTextSet collect_trusted_source_roots();
void check_original_location_roots(
    const records::repo_records::Snapshot& snapshot,
    const std::vector<const records::repo_records::ManifestEntry*>& entries,
    restore::RestorePreview& preview);
// As above with the trusted set given.
void check_original_location_roots(
    const records::repo_records::Snapshot& snapshot,
    const std::vector<const records::repo_records::ManifestEntry*>& entries,
    restore::RestorePreview& preview, const hashing::KeyedTextSet& trusted);

// Refuses a target that is the repository folder or lies beneath it, with one sentence naming
// both. Compared by identity after links: the target's nearest existing folder is resolved, and
// it and each of its ancestors is compared (device and inode) with the repository folder, so a
// target that does not exist yet, or is reached through a link, is judged where it would land.
// Only reads; nothing is created. `named` is the target as the user wrote it, for the sentence.
engine_error::Result<void> check_target_outside_repository(const std::filesystem::path& repository,
                                                           const std::filesystem::path& target,
                                                           const std::filesystem::path& named);

}  // namespace qs::restore::restore_guard
