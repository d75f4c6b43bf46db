/*
 * Implements the storage operations on a sorted map from key to bytes. The basic operations lock
 * the mutex, look for an injected failure and only then touch the map. The others are built from
 * these and so fail through them, for example prefix_usage through "list". They must not hold the
 * lock while calling, because std::mutex cannot be locked twice by one thread.
 */
#include "support/memory_backend.h"

#include <algorithm>
#include <cerrno>

namespace qs::test {

namespace {
std::vector<uint8_t> to_bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> to_bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }
engine_error::EngineError missing() { return engine_error::EngineError::io_os(ENOENT); }
}  // namespace

// Ignores injected failures, so a test can arrange objects while "put" is set to fail. An existing
// object is replaced.
void MemoryBackend::set(const std::string& key, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  objects_[key] = to_bytes(bytes);
}

std::optional<std::string> MemoryBackend::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return std::string(it->second.begin(), it->second.end());
}

size_t MemoryBackend::size() const {
  std::lock_guard lock(mutex_);
  return objects_.size();
}

// The name is not checked: one that no operation asks for is stored and has no effect. A second
// error for the same operation replaces the first, and clearing one that was not set does nothing.
void MemoryBackend::fail(const std::string& operation,
                         std::optional<engine_error::EngineError> error) {
  std::lock_guard lock(mutex_);
  if (error) {
    failures_.insert_or_assign(operation, *error);
  } else {
    failures_.erase(operation);
  }
}

// Takes no lock itself, because its callers already hold mutex_ and locking again would deadlock
// or worse.
std::optional<engine_error::EngineError> MemoryBackend::failure(
    const std::string& operation) const {
  auto it = failures_.find(operation);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

engine_error::Result<std::vector<uint8_t>> MemoryBackend::read(std::string_view key) const {
  std::lock_guard lock(mutex_);
  // Checked before the lookup, so an injected error wins over ENOENT for an absent key.
  if (auto f = failure("read")) return *f;
  auto it = objects_.find(key);
  if (it == objects_.end()) return missing();
  return it->second;
}

engine_error::Result<std::vector<uint8_t>> MemoryBackend::read_bounded(std::string_view key,
                                                                       uint64_t limit) const {
  auto bytes = QS_TRY(read(key));
  // The limit is inclusive: with a limit of 10, an object of 10 bytes is returned and one of 11
  // fails. The object has been copied whole by then, so the limit does not reduce the memory used.
  if (bytes.size() > limit)
    return engine_error::EngineError::message("backend object exceeds the read limit");
  return bytes;
}

engine_error::Result<void> MemoryBackend::read_verified(
    std::string_view key, const backend::ExpectedObjectIdentity& expected) const {
  auto bytes = QS_TRY(read(key));
  // The size is compared first, so the hash is computed only when the sizes agree.
  if (bytes.size() != expected.size || hashing::blake3(bytes) != expected.blake3) {
    return engine_error::EngineError::message("backend object failed identity proof");
  }
  return engine_error::success();
}

std::vector<MemoryBackend::RangeRead> MemoryBackend::range_reads() const {
  std::lock_guard lock(mutex_);
  return range_reads_;
}

engine_error::Result<std::vector<uint8_t>> MemoryBackend::read_range(std::string_view key,
                                                                     uint64_t offset,
                                                                     uint64_t length) const {
  {
    // The call is recorded before the read, so calls that then fail are in the list too. The block
    // ends the lock before read() takes the same mutex.
    std::lock_guard lock(mutex_);
    range_reads_.push_back({std::string(key), offset, length});
  }
  auto bytes = QS_TRY(read(key));
  // Subtracting instead of adding offset and length avoids overflow in uint64_t. For a 10-byte
  // object, offset 8 with length 3 fails since 3 > 2, while offset 10 with length 0 gives an empty
  // result.
  if (offset > bytes.size() || length > bytes.size() - offset) {
    return engine_error::EngineError::io(engine_error::IoError::with_message(
        engine_error::IoErrorKind::unexpected_eof, "failed to fill whole buffer"));
  }
  return std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(offset),
                              bytes.begin() + static_cast<ptrdiff_t>(offset + length));
}

engine_error::Result<void> MemoryBackend::put(std::string_view key,
                                              std::span<const uint8_t> bytes) const {
  std::lock_guard lock(mutex_);
  if (auto f = failure("put")) return *f;
  objects_.insert_or_assign(std::string(key), to_bytes(bytes));
  return engine_error::success();
}

engine_error::Result<bool> MemoryBackend::put_if_absent(std::string_view key,
                                                        std::span<const uint8_t> bytes) const {
  // exists() answers to the "read" failure, so this operation can fail through "read" as well as
  // "put".
  if (QS_TRY(exists(key))) return false;
  QS_CHECK(put(key, bytes));
  return true;
}

engine_error::Result<backend::ConditionalWriteOutcome> MemoryBackend::create_exclusive(
    std::string_view key, std::span<const uint8_t> bytes) const {
  std::lock_guard lock(mutex_);
  if (auto f = failure("create_exclusive")) return *f;
  // Comes after the injected failure, so that error is returned even when the capability is off.
  // Unsupported leaves the map unchanged.
  if (!capabilities_.atomic_conditional_create)
    return backend::ConditionalWriteOutcome::Unsupported;
  if (objects_.contains(key)) return backend::ConditionalWriteOutcome::NotApplied;
  objects_.emplace(std::string(key), to_bytes(bytes));
  return backend::ConditionalWriteOutcome::Applied;
}

engine_error::Result<backend::ConditionalWriteOutcome> MemoryBackend::compare_and_swap(
    std::string_view key, std::span<const uint8_t> expected,
    std::span<const uint8_t> replacement) const {
  std::lock_guard lock(mutex_);
  if (auto f = failure("compare_and_swap")) return *f;
  if (!capabilities_.atomic_compare_and_swap) return backend::ConditionalWriteOutcome::Unsupported;
  auto it = objects_.find(key);
  // An absent key is NotApplied even if the expected bytes are empty, so a swap cannot create an
  // object. The whole content is compared, not a version or hash.
  if (it == objects_.end() || !std::ranges::equal(it->second, expected))
    return backend::ConditionalWriteOutcome::NotApplied;
  it->second = to_bytes(replacement);
  return backend::ConditionalWriteOutcome::Applied;
}

engine_error::Result<void> MemoryBackend::put_owned(std::string_view key,
                                                    std::vector<uint8_t> bytes) const {
  // put() takes a span and copies it, so handing over the vector saves no copy here.
  return put(key, bytes);
}

engine_error::Result<void> MemoryBackend::put_stream(std::string_view key,
                                                     backend::ByteSource& source) const {
  // The stream is collected in full before the single put(), so a source that fails midway leaves
  // the stored object as it was. A read of 0 bytes marks the end; shorter reads than the buffer
  // are fine.
  std::vector<uint8_t> all;
  std::vector<uint8_t> chunk(65536);
  for (;;) {
    size_t n = QS_TRY(source.read(chunk));
    if (n == 0) break;
    all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
  }
  return put(key, all);
}

engine_error::Result<bool> MemoryBackend::exists(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (auto f = failure("read")) return *f;
  return objects_.contains(key);
}

engine_error::Result<std::vector<backend::ListedObject>> MemoryBackend::list_with_sizes(
    std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  if (auto f = failure("list")) return *f;
  std::vector<backend::ListedObject> out;
  // The map is sorted, so keys come out in ascending byte order. An empty prefix matches each key.
  for (const auto& [key, bytes] : objects_) {
    if (std::string_view(key).starts_with(prefix)) out.push_back({key, bytes.size()});
  }
  return out;
}

engine_error::Result<std::vector<std::string>> MemoryBackend::list_keys(
    std::string_view prefix) const {
  auto listed = QS_TRY(list_with_sizes(prefix));
  std::vector<std::string> keys;
  for (auto& o : listed) keys.push_back(std::move(o.key));
  return keys;
}

engine_error::Result<std::string> MemoryBackend::discover_account_root() const {
  return engine_error::EngineError::message("memory storage has no account root");
}

engine_error::Result<bool> MemoryBackend::any_matching(
    std::string_view prefix, const backend::KeyPredicate& predicate) const {
  // The predicate runs on a copied key list after the lock is released, so it may itself call the
  // backend.
  for (const auto& key : QS_TRY(list_keys(prefix))) {
    if (predicate(key)) return true;
  }
  return false;
}

engine_error::Result<uint64_t> MemoryBackend::count_matching(
    std::string_view prefix, const backend::KeyPredicate& predicate) const {
  uint64_t count = 0;
  for (const auto& key : QS_TRY(list_keys(prefix))) count += predicate(key) ? 1 : 0;
  return count;
}

engine_error::Result<backend::PrefixUsage> MemoryBackend::prefix_usage(
    std::string_view prefix) const {
  backend::PrefixUsage usage;
  // Two matching objects of 3 and 5 bytes add 2 to the count and 8 to the total.
  for (const auto& o : QS_TRY(list_with_sizes(prefix))) {
    ++usage.object_count;
    usage.total_bytes += o.size;
  }
  return usage;
}

engine_error::Result<backend::PrefixUsage> MemoryBackend::storage_usage(
    std::string_view prefix) const {
  return prefix_usage(prefix);
}

engine_error::Result<void> MemoryBackend::delete_object(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (auto f = failure("delete")) return *f;
  // Deleting an absent key succeeds, so a delete can be repeated.
  if (auto it = objects_.find(key); it != objects_.end()) objects_.erase(it);
  return engine_error::success();
}

engine_error::Result<void> MemoryBackend::delete_many(std::span<const std::string> keys) const {
  // Stops at the first failure; the objects deleted before it stay deleted.
  for (const auto& key : keys) QS_CHECK(delete_object(key));
  return engine_error::success();
}

}  // namespace qs::test
