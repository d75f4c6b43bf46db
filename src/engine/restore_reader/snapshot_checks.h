// snapshot_checks: the strict rules a snapshot manifest and a snapshot sidecar must pass before
// anything uses them: identities safe as file names, RFC 3339 timestamps, safe portable entry
// paths, unique entries, canonical BLAKE3 hashes, and chunk lists that add up to the file size.
// The first broken rule is reported as one Message naming the snapshot. Pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The manifest checks for a manifest read one entry at a time: `add` each entry in document
// order, then `finish` with the manifest's own fields. The outcome is exactly that of
// validate_snapshot_manifest over the same manifest. The entry identities seen so far are kept
// compactly (each path's bytes once, in blocks), as the duplicate rule needs them all.
class ManifestChecker {
 public:
  ManifestChecker();
  ~ManifestChecker();
  ManifestChecker(const ManifestChecker&) = delete;
  ManifestChecker& operator=(const ManifestChecker&) = delete;

  void add(const records::repo_records::ManifestEntry& entry);
  // True once an entry has broken a rule; later entries are no longer checked.
  bool entry_failed() const { return static_cast<bool>(fault_); }
  engine_error::Result<void> finish(const records::repo_records::Snapshot& head) const;

 private:
  class IdentitySet;
  std::unique_ptr<IdentitySet> seen_;
  uint64_t total_file_bytes_ = 0;
  // The first broken rule's message, given the snapshot id once it is known.
  std::function<std::string(std::string_view id)> fault_;
};

engine_error::Result<void> validate_snapshot_meta(const records::repo_records::SnapshotMeta& meta);

}  // namespace qs::restore_reader::snapshot_checks
