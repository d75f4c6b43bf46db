// local: the repository backend for a local or mounted folder.
//
// A LocalBackend stores each object as a file beneath the repository root. It binds the root at
// construction (its canonical path, the creation anchor held open, and the root's directory
// identity) and re-inspects the root before every key operation, so that no operation reaches
// outside the root: not through "..", absolute or drive-qualified keys, not through a symbolic
// link or special file beneath the root, and not through a root that was replaced, moved or
// remounted after binding. Folders are reached by descriptor-relative descent from the anchor,
// files are opened as one regular child of their folder (fs/confined_fs.h).
//
// Ownership and threads: built by `open_local_backend` and shared by std::shared_ptr among all
// threads of a command. Every field is fixed at construction except the root identity, a
// once-settable cell (the first recorder wins; later ones compare). All operations may run
// concurrently; each opens its own descriptors and closes them before returning.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/repository_backend.h"
#include "fs/confined_fs.h"
#include "fs/bound.h"

namespace qs::backend::local {

class LocalBackend final : public RepositoryBackend {
 public:
  LocalBackend(std::filesystem::path root,
               std::variant<fs::bound::CreationAnchor, std::string> creation_anchor,
               std::optional<fs::bound::RootIdentity> root_identity);

  // The resolved repository root; every key resolves beneath it and every message names it.
  const std::filesystem::path& root() const { return root_; }
  // The anchor, or nothing when finding it failed (then `anchor_failure` holds the reason).
  const fs::bound::CreationAnchor* creation_anchor() const;
  const std::string& anchor_failure() const;
  std::optional<fs::bound::RootIdentity> root_identity() const;
  // Records `identity` when none is recorded yet; answers the identity in force afterwards
  // (this one, or the one another thread recorded first).
  fs::bound::RootIdentity record_root_identity(const fs::bound::RootIdentity& identity) const;

  engine_error::Result<std::vector<uint8_t>> read(std::string_view key) const override;
  engine_error::Result<uint64_t> read_into(std::string_view key, const ReadTarget& target) const override;
  engine_error::Result<std::vector<uint8_t>> read_bounded(std::string_view key,
                                                          uint64_t limit) const override;
  engine_error::Result<void> read_verified(std::string_view key,
                                           const ExpectedObjectIdentity& expected) const override;
  engine_error::Result<std::vector<uint8_t>> read_range(std::string_view key, uint64_t offset,
                                                        uint64_t length) const override;
  engine_error::Result<void> read_range_into(std::string_view key, uint64_t offset,
                                             std::span<uint8_t> out) const override;
  engine_error::Result<void> put(std::string_view key,
                                 std::span<const uint8_t> bytes) const override;
  engine_error::Result<bool> put_if_absent(std::string_view key,
                                           std::span<const uint8_t> bytes) const override;
  engine_error::Result<ConditionalWriteOutcome> create_exclusive(
      std::string_view key, std::span<const uint8_t> bytes) const override;
  engine_error::Result<ConditionalWriteOutcome> compare_and_swap(
      std::string_view key, std::span<const uint8_t> expected,
      std::span<const uint8_t> replacement) const override;
  CoordinationCapabilities coordination_capabilities() const override;
  engine_error::Result<void> put_owned(std::string_view key,
                                       std::vector<uint8_t> bytes) const override;
  engine_error::Result<void> put_stream(std::string_view key, ByteSource& source) const override;
  engine_error::Result<bool> exists(std::string_view key) const override;
  engine_error::Result<std::vector<ListedObject>> list_with_sizes(
      std::string_view prefix) const override;
  engine_error::Result<std::vector<std::string>> list_keys(std::string_view prefix) const override;
  engine_error::Result<std::string> discover_account_root() const override;
  engine_error::Result<bool> any_matching(std::string_view prefix,
                                          const KeyPredicate& predicate) const override;
  engine_error::Result<uint64_t> count_matching(std::string_view prefix,
                                                const KeyPredicate& predicate) const override;
  engine_error::Result<PrefixUsage> prefix_usage(std::string_view prefix) const override;
  engine_error::Result<PrefixUsage> storage_usage(std::string_view prefix) const override;
  engine_error::Result<void> delete_object(std::string_view key) const override;
  engine_error::Result<void> delete_many(std::span<const std::string> keys) const override;
  StorageTraits storage_traits() const override;
  std::optional<std::filesystem::path> local_path(std::string_view key) const override;

 private:
  std::filesystem::path root_;
  std::variant<fs::bound::CreationAnchor, std::string> creation_anchor_;
  mutable std::mutex identity_mutex_;
  mutable std::optional<fs::bound::RootIdentity> root_identity_;  // guarded by identity_mutex_
};

// Binds the folder at `path`. Never fails: a root that cannot be bound is left without identity,
// and an anchor that cannot be found is kept as its error text for the operations that need it.
std::shared_ptr<LocalBackend> open_local_backend(const std::filesystem::path& path);

// ---- root binding and key resolution ----

// Fails when the root disappeared, became a link, now resolves elsewhere or was replaced.
engine_error::Result<void> inspect_repository_root(const LocalBackend& backend);
// Records or compares the identity of the root reached by descent, then inspects the root.
engine_error::Result<void> check_bound_root_identity(const LocalBackend& backend,
                                                     const fs::BoundDirectory& root);
// The confined path of `key` beneath the root; proves no link lies on the existing part of it.
engine_error::Result<std::filesystem::path> resolve_repository_key(const LocalBackend& backend,
                                                                   std::string_view key);

struct KeyParent {
  std::filesystem::path path;  // the object's confined path
  fs::BoundDirectory parent;       // its folder, opened by descent from the anchor
  std::string name;            // its file name within that folder
};
// Resolves `key` and opens its folder without creating anything; a missing folder on the way is
// an Io error of the not-found kind.
engine_error::Result<KeyParent> resolve_key_parent(const LocalBackend& backend,
                                                   std::string_view key);
engine_error::Result<fs::BoundDirectory> open_key_parent_directory(
    const LocalBackend& backend, const std::filesystem::path& parent,
    fs::confined_fs::Create create);
std::optional<std::filesystem::path> local_path(const LocalBackend& backend, std::string_view key);

// ---- reads ----

engine_error::Result<std::vector<uint8_t>> read(const LocalBackend& backend, std::string_view key);
engine_error::Result<uint64_t> read_into(const LocalBackend& backend, std::string_view key,
                                         const ReadTarget& target);
engine_error::Result<std::vector<uint8_t>> read_bounded(const LocalBackend& backend,
                                                        std::string_view key, uint64_t limit);
engine_error::Result<std::vector<uint8_t>> read_range(const LocalBackend& backend,
                                                      std::string_view key, uint64_t offset,
                                                      uint64_t length);
engine_error::Result<void> read_range_into(const LocalBackend& backend, std::string_view key,
                                           uint64_t offset, std::span<uint8_t> out);
engine_error::Result<void> read_verified(const LocalBackend& backend, std::string_view key,
                                         const ExpectedObjectIdentity& expected);
engine_error::Result<bool> exists(const LocalBackend& backend, std::string_view key);

// ---- listings ----

engine_error::Result<std::vector<ListedObject>> list_with_sizes(const LocalBackend& backend,
                                                                std::string_view prefix);
engine_error::Result<std::vector<std::string>> list_keys(const LocalBackend& backend,
                                                         std::string_view prefix);
engine_error::Result<bool> any_matching(const LocalBackend& backend, std::string_view prefix,
                                        const KeyPredicate& predicate);
engine_error::Result<uint64_t> count_matching(const LocalBackend& backend, std::string_view prefix,
                                              const KeyPredicate& predicate);
engine_error::Result<PrefixUsage> prefix_usage(const LocalBackend& backend,
                                               std::string_view prefix);

// ---- writes ----

engine_error::Result<void> put_object_atomic(const LocalBackend& backend, std::string_view key,
                                             std::span<const uint8_t> bytes);
engine_error::Result<void> put_object_streamed(const LocalBackend& backend, std::string_view key,
                                               ByteSource& source);
// True when this call created the object, false when one already existed under the key.
engine_error::Result<bool> create_exclusive(const LocalBackend& backend, std::string_view key,
                                            std::span<const uint8_t> bytes);
// Writes `bytes` to a fresh temporary file in `dir` and renames it onto `name` without
// replacing; false when another object already holds the name (it is left untouched).
engine_error::Result<bool> commit_object_no_replace(const fs::BoundDirectory& dir,
                                                    std::string_view name,
                                                    const std::filesystem::path& path,
                                                    std::span<const uint8_t> bytes);
// A missing object is a success. (`delete` is reserved in C++.)
engine_error::Result<void> delete_object(const LocalBackend& backend, std::string_view key);

}  // namespace qs::backend::local
