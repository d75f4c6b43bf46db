#include "support/memory_backend.h"

#include <algorithm>
#include <cerrno>

namespace qs::test {

namespace {
std::vector<uint8_t> to_bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> to_bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }
EngineError missing() { return EngineError::io_os(ENOENT); }
}  // namespace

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

void MemoryBackend::fail(const std::string& operation, std::optional<EngineError> error) {
  std::lock_guard lock(mutex_);
  if (error) {
    failures_.insert_or_assign(operation, *error);
  } else {
    failures_.erase(operation);
  }
}

std::optional<EngineError> MemoryBackend::failure(const std::string& operation) const {
  auto it = failures_.find(operation);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

Result<std::vector<uint8_t>> MemoryBackend::read(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (auto f = failure("read")) return *f;
  auto it = objects_.find(key);
  if (it == objects_.end()) return missing();
  return it->second;
}

Result<std::vector<uint8_t>> MemoryBackend::read_bounded(std::string_view key, uint64_t limit) const {
  auto bytes = QS_TRY(read(key));
  if (bytes.size() > limit) return EngineError::message("backend object exceeds the read limit");
  return bytes;
}

Result<void> MemoryBackend::read_verified(std::string_view key, const ExpectedObjectIdentity& expected) const {
  auto bytes = QS_TRY(read(key));
  if (bytes.size() != expected.size || hashing::blake3(bytes) != expected.blake3) {
    return EngineError::message("backend object failed identity proof");
  }
  return success();
}

std::vector<MemoryBackend::RangeRead> MemoryBackend::range_reads() const {
  std::lock_guard lock(mutex_);
  return range_reads_;
}

Result<std::vector<uint8_t>> MemoryBackend::read_range(std::string_view key, uint64_t offset, uint64_t length) const {
  {
    std::lock_guard lock(mutex_);
    range_reads_.push_back({std::string(key), offset, length});
  }
  auto bytes = QS_TRY(read(key));
  if (offset > bytes.size() || length > bytes.size() - offset) {
    return EngineError::io(IoError::with_message(IoErrorKind::unexpected_eof, "failed to fill whole buffer"));
  }
  return std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(offset),
                              bytes.begin() + static_cast<ptrdiff_t>(offset + length));
}

Result<void> MemoryBackend::put(std::string_view key, std::span<const uint8_t> bytes) const {
  std::lock_guard lock(mutex_);
  if (auto f = failure("put")) return *f;
  objects_.insert_or_assign(std::string(key), to_bytes(bytes));
  return success();
}

Result<bool> MemoryBackend::put_if_absent(std::string_view key, std::span<const uint8_t> bytes) const {
  if (QS_TRY(exists(key))) return false;
  QS_CHECK(put(key, bytes));
  return true;
}

Result<ConditionalWriteOutcome> MemoryBackend::create_exclusive(std::string_view key,
                                                                std::span<const uint8_t> bytes) const {
  std::lock_guard lock(mutex_);
  if (auto f = failure("create_exclusive")) return *f;
  if (!capabilities_.atomic_conditional_create) return ConditionalWriteOutcome::Unsupported;
  if (objects_.contains(key)) return ConditionalWriteOutcome::NotApplied;
  objects_.emplace(std::string(key), to_bytes(bytes));
  return ConditionalWriteOutcome::Applied;
}

Result<ConditionalWriteOutcome> MemoryBackend::compare_and_swap(std::string_view key, std::span<const uint8_t> expected,
                                                                std::span<const uint8_t> replacement) const {
  std::lock_guard lock(mutex_);
  if (auto f = failure("compare_and_swap")) return *f;
  if (!capabilities_.atomic_compare_and_swap) return ConditionalWriteOutcome::Unsupported;
  auto it = objects_.find(key);
  if (it == objects_.end() || !std::ranges::equal(it->second, expected)) return ConditionalWriteOutcome::NotApplied;
  it->second = to_bytes(replacement);
  return ConditionalWriteOutcome::Applied;
}

Result<void> MemoryBackend::put_owned(std::string_view key, std::vector<uint8_t> bytes) const { return put(key, bytes); }

Result<void> MemoryBackend::put_stream(std::string_view key, ByteSource& source) const {
  std::vector<uint8_t> all;
  std::vector<uint8_t> chunk(65536);
  for (;;) {
    size_t n = QS_TRY(source.read(chunk));
    if (n == 0) break;
    all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
  }
  return put(key, all);
}

Result<bool> MemoryBackend::exists(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (auto f = failure("read")) return *f;
  return objects_.contains(key);
}

Result<std::vector<ListedObject>> MemoryBackend::list_with_sizes(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  if (auto f = failure("list")) return *f;
  std::vector<ListedObject> out;
  for (const auto& [key, bytes] : objects_) {
    if (std::string_view(key).starts_with(prefix)) out.push_back({key, bytes.size()});
  }
  return out;
}

Result<std::vector<std::string>> MemoryBackend::list_keys(std::string_view prefix) const {
  auto listed = QS_TRY(list_with_sizes(prefix));
  std::vector<std::string> keys;
  for (auto& o : listed) keys.push_back(std::move(o.key));
  return keys;
}

Result<std::string> MemoryBackend::discover_account_root() const {
  return EngineError::message("memory storage has no account root");
}

Result<bool> MemoryBackend::any_matching(std::string_view prefix, const KeyPredicate& predicate) const {
  for (const auto& key : QS_TRY(list_keys(prefix))) {
    if (predicate(key)) return true;
  }
  return false;
}

Result<uint64_t> MemoryBackend::count_matching(std::string_view prefix, const KeyPredicate& predicate) const {
  uint64_t count = 0;
  for (const auto& key : QS_TRY(list_keys(prefix))) count += predicate(key) ? 1 : 0;
  return count;
}

Result<PrefixUsage> MemoryBackend::prefix_usage(std::string_view prefix) const {
  PrefixUsage usage;
  for (const auto& o : QS_TRY(list_with_sizes(prefix))) {
    ++usage.object_count;
    usage.total_bytes += o.size;
  }
  return usage;
}

Result<PrefixUsage> MemoryBackend::storage_usage(std::string_view prefix) const { return prefix_usage(prefix); }

Result<void> MemoryBackend::delete_object(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (auto f = failure("delete")) return *f;
  if (auto it = objects_.find(key); it != objects_.end()) objects_.erase(it);
  return success();
}

Result<void> MemoryBackend::delete_many(std::span<const std::string> keys) const {
  for (const auto& key : keys) QS_CHECK(delete_object(key));
  return success();
}

}  // namespace qs::test
