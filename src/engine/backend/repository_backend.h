// RepositoryBackend: the storage interface of a repository, 23 operations over backend keys.
//
// A backend key is a repository key (see store/repo_store/repository_key.h) with the store's
// prefix in front. Callers reach a backend through the repository store, which validates every key
// first; the lock dispatch, the restore engine and verification also ask it for its traits and
// capabilities directly. `local::LocalBackend` is the implementation for a local or mounted
// folder.
//
// Ownership and threads: a backend is shared by reference counting (std::shared_ptr) between the
// store, its clones and all worker threads of a command; every operation may be called from any
// number of threads at once.
//
// A missing object makes `read`, `read_bounded`, `read_range` and `read_verified` fail; the local
// backend answers with an `Io` error of the not-found kind.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "hashing/blake3.h"

namespace qs::backend {

// The answer of the atomic conditional writes.
enum class ConditionalWriteOutcome : uint8_t {
  NotApplied = 0,   // the condition did not hold; nothing was written
  Applied = 1,      // created or swapped atomically
  Unsupported = 2,  // the storage cannot do this atomically; nothing was written
};

// What the storage can do atomically for lock coordination.
struct CoordinationCapabilities {
  bool atomic_conditional_create = false;
  bool atomic_compare_and_swap = false;
  bool operator==(const CoordinationCapabilities&) const = default;
};

// How the storage behaves, for sizing workers and planning reads.
struct StorageTraits {
  bool remote = false;        // a remote provider
  bool ranged_reads = false;  // reading byte ranges is worth planning for
  bool operator==(const StorageTraits&) const = default;
};

// The identity a verified read proves: the BLAKE3 digest and the size of the stored bytes.
struct ExpectedObjectIdentity {
  hashing::Digest blake3{};
  uint64_t size = 0;
};

struct ListedObject {
  std::string key;
  uint64_t size = 0;
  bool operator==(const ListedObject&) const = default;
};

// Objects and bytes under a prefix.
struct PrefixUsage {
  uint64_t object_count = 0;
  uint64_t total_bytes = 0;
  bool operator==(const PrefixUsage&) const = default;
};

// A caller's test over one backend key (the form `list_keys` answers).
using KeyPredicate = std::function<bool(std::string_view)>;

// Where `read_into` puts an object: asked for room for `size` bytes, it answers a span of at least
// that many bytes. It may be asked again (the object changed size while it was read); the room of
// the last answer then holds the content.
using ReadTarget = std::function<engine_error::Result<std::span<uint8_t>>(uint64_t size)>;

// A source of bytes for a streamed put, read in chunks until it reports the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills up to `buffer.size()` bytes; 0 means the end.
  virtual engine_error::Result<size_t> read(std::span<uint8_t> buffer) = 0;
};

class RepositoryBackend {
 public:
  virtual ~RepositoryBackend() = default;

  // The object's whole content.
  virtual engine_error::Result<std::vector<uint8_t>> read(std::string_view key) const = 0;
  // The object's whole content, as `read` answers it, written into the room `target` gives
  // instead of a buffer of its own; answers its length. By default `read` and a copy.
  virtual engine_error::Result<uint64_t> read_into(std::string_view key, const ReadTarget& target) const;
  // The whole content; fails when the object is larger than `limit` or changes size while read.
  virtual engine_error::Result<std::vector<uint8_t>> read_bounded(std::string_view key,
                                                                  uint64_t limit) const = 0;
  // Succeeds only when the stored object has exactly the expected digest and size.
  virtual engine_error::Result<void> read_verified(
      std::string_view key, const ExpectedObjectIdentity& expected) const = 0;
  // Exactly `length` bytes from `offset`.
  virtual engine_error::Result<std::vector<uint8_t>> read_range(std::string_view key,
                                                                uint64_t offset,
                                                                uint64_t length) const = 0;
  // As read_range, into the caller's buffer (exactly `out.size()` bytes), so that a reader of
  // many ranges fills one buffer instead of allocating one per range.
  virtual engine_error::Result<void> read_range_into(std::string_view key, uint64_t offset,
                                                     std::span<uint8_t> out) const {
    std::vector<uint8_t> bytes = QS_TRY(read_range(key, offset, out.size()));
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return engine_error::success();
  }
  // Afterwards the object holds exactly these bytes (created or replaced).
  virtual engine_error::Result<void> put(std::string_view key,
                                         std::span<const uint8_t> bytes) const = 0;
  // Writes only when no object is stored under the key; answers whether it wrote.
  virtual engine_error::Result<bool> put_if_absent(std::string_view key,
                                                   std::span<const uint8_t> bytes) const = 0;
  virtual engine_error::Result<ConditionalWriteOutcome> create_exclusive(
      std::string_view key, std::span<const uint8_t> bytes) const = 0;
  virtual engine_error::Result<ConditionalWriteOutcome> compare_and_swap(
      std::string_view key, std::span<const uint8_t> expected,
      std::span<const uint8_t> replacement) const = 0;
  virtual CoordinationCapabilities coordination_capabilities() const = 0;
  // As `put`, with the buffer handed over; it is released afterwards, on success and failure.
  virtual engine_error::Result<void> put_owned(std::string_view key,
                                               std::vector<uint8_t> bytes) const = 0;
  // As `put`, with the bytes of `source` read to its end.
  virtual engine_error::Result<void> put_stream(std::string_view key, ByteSource& source) const = 0;
  virtual engine_error::Result<bool> exists(std::string_view key) const = 0;
  // Every object under the prefix with its size, ascending by key; complete or an error.
  virtual engine_error::Result<std::vector<ListedObject>> list_with_sizes(
      std::string_view prefix) const = 0;
  // Every key under the prefix, ascending; complete or an error.
  virtual engine_error::Result<std::vector<std::string>> list_keys(
      std::string_view prefix) const = 0;
  // Locates the folder of the provider account that holds repositories; refused by storage
  // without accounts.
  virtual engine_error::Result<std::string> discover_account_root() const = 0;
  virtual engine_error::Result<bool> any_matching(std::string_view prefix,
                                                  const KeyPredicate& predicate) const = 0;
  virtual engine_error::Result<uint64_t> count_matching(std::string_view prefix,
                                                        const KeyPredicate& predicate) const = 0;
  virtual engine_error::Result<PrefixUsage> prefix_usage(std::string_view prefix) const = 0;
  // What the storage itself reports for the prefix.
  virtual engine_error::Result<PrefixUsage> storage_usage(std::string_view prefix) const = 0;
  // Afterwards no object is stored under the key; deleting a missing object succeeds.
  // (`delete` is reserved in C++.)
  virtual engine_error::Result<void> delete_object(std::string_view key) const = 0;
  // `delete_object` of each key in order; the first failure ends the call.
  virtual engine_error::Result<void> delete_many(std::span<const std::string> keys) const = 0;
  virtual StorageTraits storage_traits() const = 0;
  // The local file path of the object, or nothing.
  virtual std::optional<std::filesystem::path> local_path(std::string_view key) const = 0;
};

}  // namespace qs::backend
