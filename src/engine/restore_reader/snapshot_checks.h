// snapshot_checks: the strict rules a snapshot manifest and a snapshot sidecar must pass before
// anything uses them: identities safe as file names, RFC 3339 timestamps, safe portable entry
// paths, unique entries, canonical BLAKE3 hashes, and chunk lists that add up to the file size.
// The first broken rule is reported as one Message naming the snapshot. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "records/repo/snapshot.h"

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
// validate_snapshot_manifest over the same manifest. The duplicate rule needs every entry
// identity seen so far: it keeps a 16-byte fingerprint of each, not its text. Two equal
// fingerprints are confirmed at `finish` by reading the entries again (`read_again`); should the
// identities differ after all, the whole manifest is checked again against the identities
// themselves, so that a collision never changes the outcome.
class ManifestChecker {
 public:
  using Fingerprint = std::array<uint8_t, 16>;
  using FingerprintFn = Fingerprint (*)(const std::optional<std::string>& root, std::string_view path);
  // Reads the manifest's entries again, in document order, into `each`.
  using ReadAgain = std::function<engine_error::Result<void>(
      const std::function<void(const records::repo_records::ManifestEntry&)>& each)>;

  // A keyed 128-bit hash of the identity, its key drawn at random for each process, so that no
  // manifest can be written to make its entries collide. Tests pass a weaker one to force
  // collisions.
  static Fingerprint identity_fingerprint(const std::optional<std::string>& root, std::string_view path);

  explicit ManifestChecker(FingerprintFn fingerprint = identity_fingerprint);
  ~ManifestChecker();
  ManifestChecker(const ManifestChecker&) = delete;
  ManifestChecker& operator=(const ManifestChecker&) = delete;

  // Sizes the fingerprint table for a manifest document of `document_bytes` bytes, before the
  // first `add`, so that it is laid out once instead of grown.
  void size_for_document(uint64_t document_bytes);
  void add(const records::repo_records::ManifestEntry& entry);
  // True once an entry has broken a rule (or may have); later entries are no longer checked. A
  // duplicate may come to light only a few entries later, or at `finish`.
  bool entry_failed() const { return static_cast<bool>(fault_); }
  // `read_again` is called only when an entry's fingerprint matched an earlier one's.
  engine_error::Result<void> finish(const records::repo_records::Snapshot& head, const ReadAgain& read_again);

 private:
  class FingerprintSet;
  class IdentitySet;
  // An entry whose fingerprint an earlier entry had: a duplicate unless the identities differ.
  struct Suspect {
    uint64_t index = 0;
    std::optional<std::string> root;
    std::string path;
  };
  // An entry whose fingerprint is not yet in the table: inserts trail the entries by a few, so
  // that each slot is fetched before it is needed. They still happen in document order, and any
  // broken rule first settles the entries before it.
  struct Pending {
    uint64_t index = 0;
    Fingerprint fingerprint{};
    bool has_root = false;
    std::string root;
    std::string path;
  };
  static constexpr size_t k_lookahead = 32;
  struct Exact {};
  explicit ManifestChecker(Exact);
  void fail(std::function<std::string(std::string_view id)> fault);
  // Inserts the waiting fingerprints; true when one was there already (the fault is then set).
  bool settle_pending();
  engine_error::Result<void> confirm(const records::repo_records::Snapshot& head, const ReadAgain& read_again) const;

  static constexpr uint64_t k_document_bytes_per_entry = 512;

  FingerprintFn fingerprint_ = nullptr;
  std::unique_ptr<FingerprintSet> fingerprints_;
  std::unique_ptr<IdentitySet> identities_;  // instead of the fingerprints, after a collision
  std::optional<Suspect> suspect_;
  std::array<Pending, k_lookahead> pending_;
  size_t pending_first_ = 0;
  size_t pending_count_ = 0;
  uint64_t entries_ = 0;
  uint64_t total_file_bytes_ = 0;
  // The first broken rule's message, given the snapshot id once it is known.
  std::function<std::string(std::string_view id)> fault_;
};

engine_error::Result<void> validate_snapshot_meta(const records::repo_records::SnapshotMeta& meta);

}  // namespace qs::restore_reader::snapshot_checks
