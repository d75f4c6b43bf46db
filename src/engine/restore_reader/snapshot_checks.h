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
// The same judgement made one byte at a time, one name after another: what check_portable_path
// reads in blocks must agree with it.
bool is_portable_path_bytewise(std::string_view path);
engine_error::Result<void> validate_snapshot_manifest(
    const records::repo_records::Snapshot& snapshot);

// The manifest checks for a manifest read one entry at a time: `add` each entry in document
// order, then `finish` with the manifest's own fields. The outcome is exactly that of
// validate_snapshot_manifest over the same manifest. The duplicate rule needs every entry
// identity seen so far: it keeps an 8-byte fingerprint of each, not its text, in document order,
// and looks for equal fingerprints once, at `finish`. Equal fingerprints are confirmed by reading
// the entries again (`read_again`); should the identities differ after all, the whole manifest is
// checked again against the identities themselves, so that a collision never changes the outcome.
class ManifestChecker {
 public:
  using Fingerprint = std::array<uint8_t, 8>;
  using FingerprintFn = Fingerprint (*)(const std::optional<std::string>& root, std::string_view path);
  // Reads the manifest's entries again, in document order, into `each`.
  using ReadAgain = std::function<engine_error::Result<void>(
      const std::function<void(const records::repo_records::ManifestEntry&)>& each)>;

  // A keyed 64-bit hash of the identity, its key drawn at random for each process, so that no
  // manifest can be written to make its entries collide. Tests pass a weaker one to force
  // collisions.
  static Fingerprint identity_fingerprint(const std::optional<std::string>& root, std::string_view path);

  explicit ManifestChecker(FingerprintFn fingerprint = identity_fingerprint);
  ~ManifestChecker();
  ManifestChecker(const ManifestChecker&) = delete;
  ManifestChecker& operator=(const ManifestChecker&) = delete;

  // Sizes the fingerprint list for a manifest document of `document_bytes` bytes, before the
  // first `add`, so that it is laid out once instead of grown.
  void size_for_document(uint64_t document_bytes);
  void add(const records::repo_records::ManifestEntry& entry);
  // True once an entry has broken a rule other than the duplicate rule, or the system had no room
  // left for the checks; later entries are no longer checked. A duplicate, which may stand before
  // it, comes to light at `finish`.
  bool entry_failed() const { return static_cast<bool>(fault_) || no_room_.has_value(); }
  // `read_again` is called only when two entries share a fingerprint.
  engine_error::Result<void> finish(const records::repo_records::Snapshot& head, const ReadAgain& read_again);

 private:
  class FingerprintList;
  class IdentitySet;
  struct Exact {};
  explicit ManifestChecker(Exact);
  void fail(std::function<std::string(std::string_view id)> fault);
  // `shared`: the fingerprints more than one checked entry has, sorted.
  engine_error::Result<void> confirm(const records::repo_records::Snapshot& head, const ReadAgain& read_again,
                                     const std::vector<uint64_t>& shared) const;

  static constexpr uint64_t k_document_bytes_per_entry = 512;

  FingerprintFn fingerprint_ = nullptr;
  // The fingerprints of the first `fingerprinted_` entries, in document order: every entry up to
  // the first broken rule, and that entry too when its path passed.
  std::unique_ptr<FingerprintList> fingerprints_;
  uint64_t fingerprinted_ = 0;
  std::unique_ptr<IdentitySet> identities_;  // instead of the fingerprints, after a collision
  uint64_t total_file_bytes_ = 0;
  // The first broken rule's message, given the snapshot id once it is known.
  std::function<std::string(std::string_view id)> fault_;
  // The system's Io error when the fingerprint list could not grow; `finish` returns it.
  std::optional<engine_error::EngineError> no_room_;
};

engine_error::Result<void> validate_snapshot_meta(const records::repo_records::SnapshotMeta& meta);

}  // namespace qs::restore_reader::snapshot_checks
