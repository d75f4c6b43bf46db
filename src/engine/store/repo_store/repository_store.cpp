/*
 * Turns a repository-relative key into a backend key and forwards the operation to the store's
 * backend, which does the actual storage work. Plain writes and deletes first pass check_writable,
 * while the two conditional writes test only the read-only reason. The artifact functions sit on
 * top: they seal before storing and open after reading when the store has a key set, and otherwise
 * pass bytes through unchanged. Nothing is remembered between calls; the state used is what the
 * store handle carries.
 */
#include "store/repo_store/repository_store.h"

#include "crypto/stored_artifact.h"
#include "crypto/sealed_file.h"
#include "platform/platform.h"
#include "store/repo_store/repository_key.h"
#include "util/format.h"

namespace qs::store::repo_store {

namespace {

namespace msg {
constexpr const char* limit_overflowed = "artifact size limit overflowed for {}";
constexpr const char* object_not_found = "object not found: {}";
constexpr const char* exceeds_limit = "repository artifact {} exceeds its {}-byte limit";
constexpr const char* grew_beyond_limit = "repository artifact {} grew beyond its {}-byte limit while reading";
}  // namespace msg

// The prefix is checked on each call, not once at construction, because RepositoryStore is a plain
// struct whose prefix can be set to any text. A refusal of either part returns before the backend
// is called.
engine_error::Result<std::string> prepare(const RepositoryStore& store, std::string_view key) {
  QS_CHECK(validate_key(store.prefix, k_prefix_label));
  QS_CHECK(validate_key(key, k_key_label));
  return join_prefix_and_key(store, key);
}

// The read-only half of the write gate; conditional writes stop here and never wait.
engine_error::Result<void> check_not_read_only(const RepositoryStore& store) {
  if (store.read_only_reason) return engine_error::EngineError::message(*store.read_only_reason);
  return engine_error::success();
}

}  // namespace

// Works on its own copy, so the caller's original handle stays as it was, while copies of the
// result share the reason. Even an empty reason makes the store read-only, because the gate tests
// the pointer and not the text.
RepositoryStore make_read_only(RepositoryStore store, std::string reason) {
  store.read_only_reason = std::make_shared<const std::string>(std::move(reason));
  return store;
}

// Joins without validating, which is why prepare checks both parts first. Prefix "a/b/" with key
// "c" gives "a/b/c". An empty key under a non-empty prefix gives "a/b/", so a listing of the whole
// store is asked for with a prefix that ends at a component boundary.
std::string join_prefix_and_key(const RepositoryStore& store, std::string_view key) {
  if (store.prefix.empty()) return std::string(key);
  std::string_view prefix = store.prefix;
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return util::fmt("{}/{}", prefix, key);
}

engine_error::Result<void> check_writable(const RepositoryStore& store) {
  // Tested first, so a read-only store fails at once even while the operation is paused.
  QS_CHECK(check_not_read_only(store));
  if (store.operation_control) {
    // The lock ends with this block, before the caller starts its backend write. A pause requested
    // after that takes effect at the next guarded write, not in the middle of this one.
    std::lock_guard lock(store.operation_control->mutex);
    QS_CHECK(operation_control::wait_while_paused(store.operation_control->control));
  }
  return engine_error::success();
}

engine_error::Result<std::vector<uint8_t>> read_object(const RepositoryStore& store,
                                                       std::string_view key) {
  std::string backend_key = QS_TRY(prepare(store, key));
  return store.backend->read(backend_key);
}

engine_error::Result<uint64_t> read_object_into(const RepositoryStore& store, std::string_view key,
                                                const backend::ReadTarget& target) {
  std::string backend_key = QS_TRY(prepare(store, key));
  return store.backend->read_into(backend_key, target);
}

engine_error::Result<std::vector<uint8_t>> read_object_bounded(const RepositoryStore& store,
                                                               std::string_view key,
                                                               uint64_t limit) {
  std::string backend_key = QS_TRY(prepare(store, key));
  return store.backend->read_bounded(backend_key, limit);
}

engine_error::Result<std::vector<uint8_t>> read_object_range(const RepositoryStore& store,
                                                             std::string_view key, uint64_t offset,
                                                             uint64_t length) {
  std::string backend_key = QS_TRY(prepare(store, key));
  return store.backend->read_range(backend_key, offset, length);
}

engine_error::Result<void> read_object_range_into(const RepositoryStore& store, std::string_view key,
                                                  uint64_t offset, std::span<uint8_t> out) {
  std::string backend_key = QS_TRY(prepare(store, key));
  return store.backend->read_range_into(backend_key, offset, out);
}

engine_error::Result<bool> object_exists(const RepositoryStore& store, std::string_view key) {
  std::string backend_key = QS_TRY(prepare(store, key));
  return store.backend->exists(backend_key);
}

engine_error::Result<uint64_t> object_size(const RepositoryStore& store, std::string_view key) {
  // A local file is measured directly, which avoids a listing. No path can also mean that the key
  // was refused; the prepare call below then runs the same checks again and returns the actual
  // error.
  if (auto path = local_path_for_key(store, key)) {
    platform::FileStat st = QS_TRY(platform::stat_path(*path));
    return st.size;
  }
  std::string backend_key = QS_TRY(prepare(store, key));
  auto listed = QS_TRY(store.backend->list_with_sizes(backend_key));
  // Only an exact match counts, so a listed "packs/ab" cannot answer for "packs/a". If nothing
  // matches, the object is reported as not found.
  for (const auto& object : listed) {
    if (object.key == backend_key) return object.size;
  }
  return engine_error::EngineError::message(util::fmt(msg::object_not_found, key));
}

// A validation error becomes an empty result here, so callers cannot tell a refused key from a
// backend without local files.
std::optional<std::filesystem::path> local_path_for_key(const RepositoryStore& store, std::string_view key) {
  auto backend_key = prepare(store, key);
  if (!backend_key.ok()) return std::nullopt;
  return store.backend->local_path(backend_key.value());
}

// The store's prefix is not stripped from the backend's answer here, so do not assume that the
// keys can be passed straight back to functions that add the prefix again.
engine_error::Result<std::vector<std::string>> list_keys(const RepositoryStore& store,
                                                         std::string_view prefix) {
  std::string backend_key = QS_TRY(prepare(store, prefix));
  return store.backend->list_keys(backend_key);
}

engine_error::Result<uint64_t> count_objects_matching(const RepositoryStore& store,
                                                      std::string_view prefix,
                                                      const backend::KeyPredicate& predicate) {
  std::string backend_key = QS_TRY(prepare(store, prefix));
  return store.backend->count_matching(backend_key, predicate);
}

engine_error::Result<void> put_object(const RepositoryStore& store, std::string_view key,
                                      std::span<const uint8_t> bytes) {
  // The gate runs before the key is checked, so a read-only store reports its reason even when the
  // key is also invalid.
  QS_CHECK(check_writable(store));
  std::string backend_key = QS_TRY(prepare(store, key));
  return store.backend->put(backend_key, bytes);
}

engine_error::Result<backend::ConditionalWriteOutcome> create_object_exclusive(
    const RepositoryStore& store, std::string_view key, std::span<const uint8_t> bytes) {
  QS_CHECK(check_not_read_only(store));
  std::string backend_key = QS_TRY(prepare(store, key));
  return store.backend->create_exclusive(backend_key, bytes);
}

// Both byte spans reach the backend as given, with no sealing or opening. For an artifact stored
// sealed, the caller has to supply the stored form and not the plaintext.
engine_error::Result<backend::ConditionalWriteOutcome> compare_and_swap_object(
    const RepositoryStore& store, std::string_view key, std::span<const uint8_t> expected,
    std::span<const uint8_t> replacement) {
  QS_CHECK(check_not_read_only(store));
  std::string backend_key = QS_TRY(prepare(store, key));
  return store.backend->compare_and_swap(backend_key, expected, replacement);
}

engine_error::Result<void> delete_object(const RepositoryStore& store, std::string_view key) {
  QS_CHECK(check_writable(store));
  std::string backend_key = QS_TRY(prepare(store, key));
  return store.backend->delete_object(backend_key);
}

// Expects the key before the store's prefix is joined, as the tests look at its start. Any other
// key counts as a report. read_artifact_within_limit relies on this mapping, so it must agree with
// the kind given to put_artifact when the object was written.
crypto::ArtifactKind artifact_kind_for_key(std::string_view key) {
  if (key.starts_with("snapshots/") || key.starts_with("metadata/snapshots/"))
    return crypto::ArtifactKind::snapshot;
  if (key.starts_with("metadata/image-manifests/")) return crypto::ArtifactKind::image_manifest;
  return crypto::ArtifactKind::report;
}

engine_error::Result<std::vector<uint8_t>> read_artifact(const RepositoryStore& store,
                                                         std::string_view key,
                                                         crypto::ArtifactKind kind) {
  std::vector<uint8_t> stored = QS_TRY(read_object(store, key));
  // Without a key set the stored bytes are returned as they are, even if they happen to be sealed.
  if (!store.keys) return stored;
  return crypto::stored_artifact::open_sealed_or_plain(store.keys.get(), kind, stored);
}

engine_error::Result<std::vector<uint8_t>> read_artifact_within_limit(const RepositoryStore& store,
                                                                      std::string_view key,
                                                                      uint64_t limit) {
  uint64_t allowance = limit;
  if (store.keys) {
    // Refuses a limit that would wrap: UINT64_MAX - 44 plus 45 would become 0, and then every
    // non-empty object would look too large. UINT64_MAX - 45 is the highest limit accepted with
    // keys.
    if (limit > UINT64_MAX - k_sealed_overhead) {
      return engine_error::EngineError::message(
          util::fmt(msg::limit_overflowed, key));
    }
    // With a limit of 1000, a sealed object may occupy up to 1045 stored bytes.
    allowance = limit + k_sealed_overhead;
  }
  // The size is looked up before the read so that an object already known to be too large is never
  // loaded. The message names the caller's limit, not the widened allowance.
  uint64_t size = QS_TRY(object_size(store, key));
  if (size > allowance) {
    return engine_error::EngineError::message(
        util::fmt(msg::exceeds_limit, key, limit),
        engine_error::EngineError::Condition::over_size_limit);
  }
  std::vector<uint8_t> plaintext = QS_TRY(read_artifact(store, key, artifact_kind_for_key(key)));
  // The first check measured stored bytes at an earlier moment. This one measures the plaintext
  // actually obtained, and so catches an object that grew in between, or an unsealed one of 1020
  // bytes that fitted the allowance of 1045 but not the limit of 1000.
  if (plaintext.size() > limit) {
    return engine_error::EngineError::message(
        util::fmt(msg::grew_beyond_limit, key, limit),
        engine_error::EngineError::Condition::over_size_limit);
  }
  return plaintext;
}

engine_error::Result<void> put_artifact(const RepositoryStore& store, std::string_view key,
                                        crypto::ArtifactKind kind,
                                        std::span<const uint8_t> plaintext) {
  // Runs before sealing, so a refused write costs no encryption.
  QS_CHECK(check_writable(store));
  if (store.keys) {
    std::vector<uint8_t> sealed = QS_TRY(crypto::sealed_file::seal_buffer(
        store.keys->encryption_subkey(), store.keys->label(kind), plaintext));
    std::string backend_key = QS_TRY(prepare(store, key));
    // Calls the backend directly, because put_object would pass the write gate a second time.
    return store.backend->put(backend_key, sealed);
  }
  std::string backend_key = QS_TRY(prepare(store, key));
  return store.backend->put(backend_key, plaintext);
}

}  // namespace qs::store::repo_store
