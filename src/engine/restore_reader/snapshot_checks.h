// snapshot_checks: the strict rules a snapshot manifest and a snapshot sidecar must pass before
// anything uses them: identities safe as file names, RFC 3339 timestamps, safe portable entry
// paths, unique entries, canonical BLAKE3 hashes, and chunk lists that add up to the file size.
// The first broken rule is reported as one Message naming the snapshot. Pure functions.
//
// Beside them, and apart from them (a manifest that breaks it still loads): whether the entries
// form one tree, no entry lying beneath a file or a symbolic link (NestedEntryCheck). Verify
// reports such an entry, and an extract that it blocks names it.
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

namespace detail {
class FingerprintList;
}  // namespace detail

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
  std::unique_ptr<detail::FingerprintList> fingerprints_;
  uint64_t fingerprinted_ = 0;
  std::unique_ptr<IdentitySet> identities_;  // instead of the fingerprints, after a collision
  uint64_t total_file_bytes_ = 0;
  // The first broken rule's message, given the snapshot id once it is known.
  std::function<std::string(std::string_view id)> fault_;
  // The system's Io error when the fingerprint list could not grow; `finish` returns it.
  std::optional<engine_error::EngineError> no_room_;
};

// An entry that lies beneath a file or a symbolic link of its own source root: no restore can make
// both, the one being no folder to hold the other.
struct NestedEntry {
  std::string path;    // the entry beneath
  std::string holder;  // the file or link above it
  records::repo_records::EntryKind holder_kind = records::repo_records::EntryKind::File;
};

// One line: the entry, then the file or link it lies beneath ("a/b" lies beneath the file "a").
std::string describe_nested_entry(const NestedEntry& nested);

// Looks for an entry beneath a file or a symbolic link among entries read one at a time: `add`
// each entry in document order, then `finish`. An entry without a source root and one with a root
// belong to different trees, as their identities differ.
//
// No path text is kept: every entry leaves the 8-byte fingerprint of its path when it is a file or
// a link, and of each folder above it, unless that folder's was left by a recent entry (the entries
// of one folder mostly come together). Only where a file's or a link's fingerprint is also a
// folder's does `finish` read the entries again (`read_again`), taking a few dozen of those files
// and links at a time by their paths, to find the entry beneath one of them; a fingerprint met by
// chance changes nothing but the number of readings.
class NestedEntryCheck {
 public:
  // The fingerprint of the path one name longer than that of `above`; the fingerprint of a
  // source root stands above the first name. Keyed, with a key drawn at random for each process;
  // tests pass a weaker one to make fingerprints meet.
  using StepFn = uint64_t (*)(uint64_t above, std::string_view name);
  static uint64_t step_fingerprint(uint64_t above, std::string_view name);

  explicit NestedEntryCheck(StepFn step = step_fingerprint);
  ~NestedEntryCheck();
  NestedEntryCheck(const NestedEntryCheck&) = delete;
  NestedEntryCheck& operator=(const NestedEntryCheck&) = delete;

  void add(const records::repo_records::ManifestEntry& entry);
  // The first file or link in document order with an entry beneath it, with the first entry
  // beneath it; nothing when no entry lies beneath a file or a link. The system's Io error when it
  // had no room for the fingerprints.
  engine_error::Result<std::optional<NestedEntry>> finish(const ManifestChecker::ReadAgain& read_again);

 private:
  struct Holder;
  // The fingerprints of the entry's path and the folders above it, nearest the top first, in
  // `chain_`; those the previous entry shared with it are taken over from it.
  void fingerprint_path(const records::repo_records::ManifestEntry& entry);
  // Holders among the files and links after the `skip` first ones whose fingerprints are in
  // `suspects` (sorted), at most k_holders_per_reading, in document order; `more` is set when
  // there are more.
  engine_error::Result<std::vector<Holder>> take_holders(const ManifestChecker::ReadAgain& read_again,
                                                         const std::vector<uint64_t>& suspects, uint64_t skip,
                                                         bool& more);

  static constexpr size_t k_holders_per_reading = 64;
  static constexpr size_t k_recent_folders = 1024;

  StepFn step_ = nullptr;
  std::unique_ptr<detail::FingerprintList> fingerprints_;
  std::optional<engine_error::EngineError> no_room_;
  // The previous entry: its source root and that root's fingerprint, its path, and the
  // fingerprints of its path's prefixes.
  std::optional<std::string> root_;
  uint64_t root_fingerprint_ = 0;
  std::string path_;
  std::vector<uint64_t> chain_;
  bool has_previous_ = false;
  // The fingerprints of folders left recently, each in the slot its low bits name (with its low
  // bit set, so that no slot in use holds 0).
  std::vector<uint64_t> recent_folders_;
};

engine_error::Result<void> validate_snapshot_meta(const records::repo_records::SnapshotMeta& meta);

}  // namespace qs::restore_reader::snapshot_checks
