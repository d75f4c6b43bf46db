// RepositoryStore: the handle through which every part of the system reaches the objects of one
// repository. It validates its prefix and every caller key, joins them into a backend key and
// calls the backend; it seals and opens artifacts with the repository's key set, refuses every
// write with its read-only reason, and lets an operation control pause or cancel guarded writes.
//
// Ownership and threads: a store is a small value. Copies ("clones") share the backend, the key
// set, the read-only reason and the operation control by reference counting and copy the prefix
// and the pack format. A store is never changed after it is handed out, so any number of threads
// may use one store and its clones at once; only the write gate takes the operation control's
// lock, for the duration of its checkpoint.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/repository_backend.h"
#include "crypto/artifact_kind.h"
#include "crypto/key_set.h"
#include "engine_error/result.h"
#include "operation_control/operation_control.h"

namespace qs::store {

struct RepositoryStore {
  std::string prefix;
  std::shared_ptr<const backend::RepositoryBackend> backend;
  std::shared_ptr<const crypto::UnlockedKeySet> keys;
  std::shared_ptr<const std::string> read_only_reason;
  std::shared_ptr<operation_control::SharedOperationControl> operation_control;
  // 3 when `keys` is present and the repository's pack format is above 2, else 2.
  uint32_t pack_format = 2;
};

namespace repo_store {

// The extra bytes of a sealed object over its plaintext (magic, version, nonce and tag).
inline constexpr uint64_t k_sealed_overhead = 45;

RepositoryStore make_read_only(RepositoryStore store, std::string reason);
std::string join_prefix_and_key(const RepositoryStore& store, std::string_view key);
// The write gate: the read-only reason, then the operation control's checkpoint.
engine_error::Result<void> check_writable(const RepositoryStore& store);

engine_error::Result<std::vector<uint8_t>> read_object(const RepositoryStore& store,
                                                       std::string_view key);
// The whole object written into the room `target` gives (see RepositoryBackend::read_into);
// answers its length.
engine_error::Result<uint64_t> read_object_into(const RepositoryStore& store, std::string_view key,
                                                const backend::ReadTarget& target);
engine_error::Result<std::vector<uint8_t>> read_object_bounded(const RepositoryStore& store,
                                                               std::string_view key,
                                                               uint64_t limit);
engine_error::Result<std::vector<uint8_t>> read_object_range(const RepositoryStore& store,
                                                             std::string_view key, uint64_t offset,
                                                             uint64_t length);
// As read_object_range, into the caller's buffer: exactly `out.size()` bytes from `offset`.
engine_error::Result<void> read_object_range_into(const RepositoryStore& store, std::string_view key,
                                                  uint64_t offset, std::span<uint8_t> out);
engine_error::Result<bool> object_exists(const RepositoryStore& store, std::string_view key);
engine_error::Result<uint64_t> object_size(const RepositoryStore& store, std::string_view key);
// Nothing when the prefix or key is refused or the backend has no local paths.
std::optional<std::filesystem::path> local_path_for_key(const RepositoryStore& store, std::string_view key);
engine_error::Result<std::vector<std::string>> list_keys(const RepositoryStore& store,
                                                         std::string_view prefix);
engine_error::Result<uint64_t> count_objects_matching(const RepositoryStore& store,
                                                      std::string_view prefix,
                                                      const backend::KeyPredicate& predicate);

engine_error::Result<void> put_object(const RepositoryStore& store, std::string_view key,
                                      std::span<const uint8_t> bytes);
engine_error::Result<backend::ConditionalWriteOutcome> create_object_exclusive(
    const RepositoryStore& store, std::string_view key, std::span<const uint8_t> bytes);
engine_error::Result<backend::ConditionalWriteOutcome> compare_and_swap_object(
    const RepositoryStore& store, std::string_view key, std::span<const uint8_t> expected,
    std::span<const uint8_t> replacement);
engine_error::Result<void> delete_object(const RepositoryStore& store, std::string_view key);

crypto::ArtifactKind artifact_kind_for_key(std::string_view key);
engine_error::Result<std::vector<uint8_t>> read_artifact(const RepositoryStore& store,
                                                         std::string_view key,
                                                         crypto::ArtifactKind kind);
engine_error::Result<std::vector<uint8_t>> read_artifact_within_limit(const RepositoryStore& store,
                                                                      std::string_view key,
                                                                      uint64_t limit);
engine_error::Result<void> put_artifact(const RepositoryStore& store, std::string_view key,
                                        crypto::ArtifactKind kind,
                                        std::span<const uint8_t> plaintext);

}  // namespace repo_store
}  // namespace qs::store
