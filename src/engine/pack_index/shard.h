// The durable pack-index shards beneath `index/`: which listed keys are shards, how one shard is
// opened (whole, proved against its name and unsealed in memory, or streamed from a local file
// after its content was hashed), and the checks every blob location read from the index obeys.
//
// The index database lookups apply check_blob_location to their rows as well. Stateless; safe
// from any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine_error/result.h"
#include "json/reader.h"
#include "platform/platform.h"
#include "records/repo/pack_records.h"
#include "store/repo_store/repository_store.h"

namespace qs::pack_index {

using records::repo_records::BlobCompression;

inline constexpr size_t k_shard_stream_buffer = 8192;

// The shard's 64-character identity, or nothing for a key that is no shard (a short name, a
// temporary ".tmp-" name, another extension); a shard not directly beneath `index/` or with a
// noncanonical name fails.
engine_error::Result<std::optional<std::string>> parse_shard_key(std::string_view key);

// The fields of one blob location, checked before a location is made of them. One parameter per
// field, because the three callers read them from three different forms (a shard record, a
// packed record, a database row) and none holds a location yet.
engine_error::Result<void> check_blob_location(std::string_view hash, uint64_t offset, uint64_t len,
                                               uint64_t uncompressed_len,
                                               BlobCompression compression,
                                               uint64_t frame_file_offset, uint64_t frame_len);
engine_error::Result<void> check_pack_index_record(
    const records::repo_records::PackIndexRecord& record);
// "durable pack index contains noncanonical pack identity {}" unless the id is canonical.
engine_error::Result<void> check_pack_id(std::string_view pack_id);

// A shard whose stored bytes were read but hold no index: they do not hash to its name, do not
// unseal, or are not pack-index records. A failure to read the bytes (of the disk, of the store, of
// the open-files limit) says nothing of the shard and is never counted as its damage.
struct DamagedShard {
  std::string key;                  // "index/<identity>.json"
  engine_error::EngineError error;  // what a lookup that cannot do without the shard fails with
};
template <class T>
using OrDamagedShard = std::variant<T, DamagedShard>;

// The shard's file read again from its first byte, after its content was proved. A read that
// fails is kept, so that the reader's failure is told as the Io error it was, not as a fault of
// the document.
class ShardStream final : public json::InputStream {
 public:
  explicit ShardStream(const platform::Fd& fd) : fd_(fd) {}
  engine_error::Result<size_t> read(uint8_t* buf, size_t n) override;
  const std::optional<engine_error::EngineError>& failure() const { return failure_; }

 private:
  const platform::Fd& fd_;
  uint64_t position_ = 0;
  std::optional<engine_error::EngineError> failure_;
};

// One opened shard: its plaintext in memory, or the open local file read from its start.
class OpenedShard {
 public:
  static OpenedShard in_memory(std::vector<uint8_t> bytes);
  static OpenedShard streamed(platform::Fd fd);

  bool is_streamed() const { return fd_.valid(); }
  std::string_view bytes() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  // A fresh stream over the file from its first byte (positioned reads; no shared offset).
  ShardStream stream() const { return ShardStream(fd_); }

 private:
  std::vector<uint8_t> bytes_;
  platform::Fd fd_;
};

enum class ShardRoad { whole, stream_when_local };

// Opens the shard of `identity` ("index/<identity>.json"). The whole road reads the stored object,
// proves its digest and unseals it when the store holds keys; the streamed road (unkeyed store with
// a local path only) hashes the file and hands it back open.
engine_error::Result<OpenedShard> open_shard(const store::RepositoryStore& store,
                                             std::string_view identity, ShardRoad road);
// As open_shard, with a shard whose bytes do not prove against its name or do not unseal answered
// as damaged; the errors are those open_shard returns.
engine_error::Result<OrDamagedShard<OpenedShard>> open_shard_unless_damaged(
    const store::RepositoryStore& store, std::string_view identity, ShardRoad road);

// Runs `read` (a reader of json::Reader& answering a Result) over a Reader on the opened shard
// (8 KiB refills when streamed). A streamed file that fails to read fails the call with that Io
// error, whatever the reader made of the cut document.
template <class Fn>
auto with_shard_reader(const OpenedShard& shard, Fn&& read) -> decltype(read(std::declval<json::Reader&>())) {
  if (shard.is_streamed()) {
    ShardStream stream = shard.stream();
    json::Reader r(stream, k_shard_stream_buffer);
    auto result = read(r);
    if (!result.ok() && stream.failure()) return *stream.failure();
    return result;
  }
  json::Reader r(shard.bytes());
  return read(r);
}

}  // namespace qs::pack_index
