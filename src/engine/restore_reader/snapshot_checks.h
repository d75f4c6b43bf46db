// snapshot_checks: the strict rules a snapshot manifest and a snapshot sidecar must pass before
// anything uses them: identities safe as file names, RFC 3339 timestamps, safe portable entry
// paths, unique entries, canonical BLAKE3 hashes, and chunk lists that add up to the file size.
// The first broken rule is reported as one Message naming the snapshot. Pure functions.
#pragma once

#include <string_view>

#include "engine_error/result.h"
#include "records/snapshot.h"

namespace qs::restore_reader::snapshot_checks {

// The longest chunk a manifest may declare.
inline constexpr uint64_t k_max_chunk_len = 4 * 1024 * 1024;

// 1 to 255 bytes of A-Z, a-z, 0-9, ".", "_", "-"; not "." or "..".
bool is_valid_snapshot_id(std::string_view id);
engine_error::Result<void> check_portable_path(std::string_view path);
engine_error::Result<void> validate_snapshot_manifest(
    const records::repo_records::Snapshot& snapshot);
engine_error::Result<void> validate_snapshot_meta(const records::repo_records::SnapshotMeta& meta);

}  // namespace qs::restore_reader::snapshot_checks
