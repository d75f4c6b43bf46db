// MemoryBackend: a RepositoryBackend held in memory, for tests of code that must work on storage
// without local paths (remote lock markers, object sizes by listing). It offers atomic create and
// compare-and-swap when asked to, and can fail a chosen operation. Thread-safe under one mutex.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/repository_backend.h"

namespace qs::test {

// The storage operations are const because they override const methods, so the objects, the read
// log and the mutex are mutable: a const reference to this backend can still write. Arranging
// calls such as set and fail are not const and need the concrete type.
class MemoryBackend final : public backend::RepositoryBackend {
 public:
  // Both capabilities are on by default. Turning one off makes its conditional write return
  // Unsupported, which lets a test drive the caller's other path.
  explicit MemoryBackend(backend::CoordinationCapabilities capabilities = {true, true},
                         backend::StorageTraits traits = {true, true})
      : capabilities_(capabilities), traits_(traits) {}

  // Direct access for arranging and inspecting a test.
  void set(const std::string& key, std::string_view bytes);
  // Returns a copy, or std::nullopt for an absent key; injected failures do not apply.
  std::optional<std::string> get(const std::string& key) const;
  size_t size() const;
  // Every later call of `operation` ("read", "put", "create_exclusive", "compare_and_swap",
  // "delete", "list") fails with this error until cleared with std::nullopt.
  void fail(const std::string& operation, std::optional<engine_error::EngineError> error);
  // Every read_range call so far, in order.
  struct RangeRead {
    // Holds the offset and length as requested, not cut to the object's size. The defaulted
    // comparison lets a test compare the whole list with an expected one.
    std::string key;
    uint64_t offset = 0;
    uint64_t length = 0;
    bool operator==(const RangeRead&) const = default;
  };
  // A copy taken under the lock, so later reads do not change it. The log is not reset; compare
  // against an earlier copy to see only new calls.
  std::vector<RangeRead> range_reads() const;

  engine_error::Result<std::vector<uint8_t>> read(std::string_view key) const override;
  engine_error::Result<std::vector<uint8_t>> read_bounded(std::string_view key,
                                                          uint64_t limit) const override;
  engine_error::Result<void> read_verified(
      std::string_view key, const backend::ExpectedObjectIdentity& expected) const override;
  engine_error::Result<std::vector<uint8_t>> read_range(std::string_view key, uint64_t offset,
                                                        uint64_t length) const override;
  engine_error::Result<void> put(std::string_view key,
                                 std::span<const uint8_t> bytes) const override;
  engine_error::Result<bool> put_if_absent(std::string_view key,
                                           std::span<const uint8_t> bytes) const override;
  engine_error::Result<backend::ConditionalWriteOutcome> create_exclusive(
      std::string_view key, std::span<const uint8_t> bytes) const override;
  engine_error::Result<backend::ConditionalWriteOutcome> compare_and_swap(
      std::string_view key, std::span<const uint8_t> expected,
      std::span<const uint8_t> replacement) const override;
  // Needs no lock, since the capabilities are set in the constructor and not changed afterwards.
  backend::CoordinationCapabilities coordination_capabilities() const override {
    return capabilities_;
  }
  engine_error::Result<void> put_owned(std::string_view key,
                                       std::vector<uint8_t> bytes) const override;
  engine_error::Result<void> put_stream(std::string_view key,
                                        backend::ByteSource& source) const override;
  engine_error::Result<bool> exists(std::string_view key) const override;
  engine_error::Result<std::vector<backend::ListedObject>> list_with_sizes(
      std::string_view prefix) const override;
  engine_error::Result<std::vector<std::string>> list_keys(std::string_view prefix) const override;
  engine_error::Result<std::string> discover_account_root() const override;
  engine_error::Result<bool> any_matching(std::string_view prefix,
                                          const backend::KeyPredicate& predicate) const override;
  engine_error::Result<uint64_t> count_matching(
      std::string_view prefix, const backend::KeyPredicate& predicate) const override;
  engine_error::Result<backend::PrefixUsage> prefix_usage(std::string_view prefix) const override;
  engine_error::Result<backend::PrefixUsage> storage_usage(std::string_view prefix) const override;
  engine_error::Result<void> delete_object(std::string_view key) const override;
  engine_error::Result<void> delete_many(std::span<const std::string> keys) const override;
  backend::StorageTraits storage_traits() const override { return traits_; }
  std::optional<std::filesystem::path> local_path(std::string_view) const override { return std::nullopt; }

 private:
  // The caller must hold mutex_. Returns std::nullopt when the operation has no error set.
  std::optional<engine_error::EngineError> failure(const std::string& operation) const;

  backend::CoordinationCapabilities capabilities_;
  backend::StorageTraits traits_;
  // Guards objects_, failures_ and range_reads_. It is not recursive, so a method holding it must
  // not call another one that locks.
  mutable std::mutex mutex_;
  // std::less<> allows a lookup by std::string_view without building a std::string. The key order
  // is also the order of the listings.
  mutable std::map<std::string, std::vector<uint8_t>, std::less<>> objects_;
  // Keyed by operation name. Not mutable, because only the non-const fail() changes it.
  std::map<std::string, engine_error::EngineError, std::less<>> failures_;
  // Mutable because read_range is const; it grows by one entry for each call.
  mutable std::vector<RangeRead> range_reads_;
};

}  // namespace qs::test
