/*
 * Guards the way from stored index objects to usable locations. A listing key is first parsed into
 * an identity, the shard is then opened by that identity and its stored bytes are proved against
 * it, and the record readers apply the id and range checks to what they decode. A shard whose
 * bytes do not match or do not unseal is answered as DamagedShard, while a failing store or file
 * stays an ordinary error, so callers can treat the two differently.
 */
#include "pack_index/shard.h"

#include <fcntl.h>

#include <limits>

#include "crypto/sealed_file.h"
#include "hashing/blake3.h"
#include "pack/pack.h"
#include "store/repo_store/local_object.h"
#include "util/format.h"

namespace qs::pack_index {
namespace {

namespace msg {
constexpr const char* frame_range_overflows = "durable pack index blob {} frame range overflows";
constexpr const char* offset_without_length = "durable pack index blob {} has a frame offset without a frame length";
constexpr const char* range_overflows = "durable pack index blob {} range overflows";
constexpr const char* noncanonical_blob = "durable pack index contains noncanonical blob identity {}";
constexpr const char* noncanonical_pack = "durable pack index contains noncanonical pack identity {}";
constexpr const char* frame_length_mismatch = "durable pack index v3 blob {} frame length {} does not equal stored length plus authenticated framing {}";
constexpr const char* nonzero_frame_offset = "durable pack index v3 blob {} has a nonzero plaintext-frame offset";
constexpr const char* noncanonical_shard = "durable pack-index shard has noncanonical content identity {}";
constexpr const char* shard_identity_mismatch = "durable pack-index shard identity mismatch: filename declares {}, stored bytes hash to {}";
constexpr const char* not_beneath_index = "durable pack-index shard is not directly beneath index/: {}";
}  // namespace msg

constexpr uint64_t k_u64_max = std::numeric_limits<uint64_t>::max();
// Exact difference between a frame and its stored blob: a len of 1000 needs a frame_len of 1040.
constexpr uint64_t k_frame_overhead = 40;

engine_error::EngineError identity_mismatch(std::string_view identity, std::string_view digest) {
  return engine_error::EngineError::message(util::fmt(
      msg::shard_identity_mismatch,
      identity, digest));
}

}  // namespace

// Has three outcomes: an empty optional for a name to be skipped, an error for a shard name in the
// wrong place or with a bad identity, and otherwise the identity without its suffix.
engine_error::Result<std::optional<std::string>> parse_shard_key(std::string_view key) {
  auto slash = key.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  // Tested before the parent, so temporary and unrelated files are skipped wherever they lie.
  if (name.size() < 5 || name.starts_with(".tmp-") || !name.ends_with(".json")) return std::optional<std::string>{};
  std::string_view parent;
  if (slash != std::string_view::npos) {
    std::string_view above = key.substr(0, slash);
    auto parent_slash = above.find_last_of('/');
    parent = parent_slash == std::string_view::npos ? above : above.substr(parent_slash + 1);
  }
  // Only the nearest directory counts: index/sub/x.json has the parent sub and fails, and so does
  // a key without a slash, whose parent stays empty.
  if (parent != "index") {
    return engine_error::EngineError::message(
        util::fmt(msg::not_beneath_index, key));
  }
  // 64 identity characters and the five of .json make 69. A name that is just .json gets this far
  // and is refused by its length.
  if (name.size() != 69 || !pack::is_canonical_id(name.substr(0, 64))) {
    return engine_error::EngineError::message(
        util::fmt(msg::noncanonical_shard, name));
  }
  return std::optional<std::string>(std::string(name.substr(0, 64)));
}

engine_error::Result<void> check_pack_id(std::string_view pack_id) {
  if (!pack::is_canonical_id(pack_id)) {
    return engine_error::EngineError::message(
        util::fmt(msg::noncanonical_pack, pack_id));
  }
  return engine_error::success();
}

// Accepts two shapes. Without a frame, frame_len and frame_file_offset are both zero; with one,
// offset is zero and frame_len is tied to len. The length check must stay ahead of the frame
// arithmetic, which relies on its limit.
engine_error::Result<void> check_blob_location(std::string_view hash, uint64_t offset, uint64_t len,
                                               uint64_t uncompressed_len,
                                               BlobCompression compression,
                                               uint64_t frame_file_offset, uint64_t frame_len) {
  if (!pack::is_canonical_id(hash)) {
    return engine_error::EngineError::message(
        util::fmt(msg::noncanonical_blob, hash));
  }
  QS_CHECK(pack::check_blob_lengths(len, uncompressed_len, compression));
  // Subtracting avoids the wrap that offset + len could suffer: with offset 10 below the maximum,
  // a len of 10 passes and 11 is refused.
  if (len > k_u64_max - offset)
    return engine_error::EngineError::message(
        util::fmt(msg::range_overflows, hash));
  if (frame_len == 0) {
    if (frame_file_offset != 0) {
      return engine_error::EngineError::message(
          util::fmt(msg::offset_without_length, hash));
    }
    return engine_error::success();
  }
  if (offset != 0) {
    return engine_error::EngineError::message(
        util::fmt(msg::nonzero_frame_offset, hash));
  }
  // len is at most 4 MiB here, so len + 40 cannot overflow.
  if (frame_len != len + k_frame_overhead) {
    return engine_error::EngineError::message(util::fmt(
        msg::frame_length_mismatch,
        hash, frame_len, len + k_frame_overhead));
  }
  if (frame_len > k_u64_max - frame_file_offset) {
    return engine_error::EngineError::message(
        util::fmt(msg::frame_range_overflows, hash));
  }
  return engine_error::success();
}

// Stops at the first fault. load_all_locations calls this before touching its map, so a bad last
// blob keeps the whole record out.
engine_error::Result<void> check_pack_index_record(
    const records::repo_records::PackIndexRecord& record) {
  QS_CHECK(check_pack_id(record.pack_id));
  for (const auto& b : record.blobs) {
    QS_CHECK(check_blob_location(b.hash, b.offset, b.len, b.uncompressed_len, b.compression, b.frame_file_offset,
                                 b.frame_len));
  }
  return engine_error::success();
}

OpenedShard OpenedShard::in_memory(std::vector<uint8_t> bytes) {
  OpenedShard s;
  s.bytes_ = std::move(bytes);
  return s;
}

OpenedShard OpenedShard::streamed(platform::Fd fd) {
  OpenedShard s;
  s.fd_ = std::move(fd);
  return s;
}

// Reads at an explicit position that advances by the bytes actually got, so a short read continues
// in the right place. On an error the position stays put and the error is kept in failure_ as well
// as returned.
engine_error::Result<size_t> ShardStream::read(uint8_t* buf, size_t n) {
  auto got = platform::pread(fd_, std::span<uint8_t>(buf, n), position_);
  if (!got.ok()) {
    failure_ = got.error();
    return got;
  }
  position_ += *got;
  return got;
}

// For callers that need no distinction: damage becomes a plain error, and the shard's key is
// dropped.
engine_error::Result<OpenedShard> open_shard(const store::RepositoryStore& store,
                                             std::string_view identity, ShardRoad road) {
  OrDamagedShard<OpenedShard> opened = QS_TRY(open_shard_unless_damaged(store, identity, road));
  if (auto* damaged = std::get_if<DamagedShard>(&opened)) return std::move(damaged->error);
  return std::move(std::get<OpenedShard>(opened));
}

engine_error::Result<OrDamagedShard<OpenedShard>> open_shard_unless_damaged(
    const store::RepositoryStore& store, std::string_view identity, ShardRoad road) {
  std::string key = util::fmt("index/{}.json", identity);
  auto damaged = [&](engine_error::EngineError error) {
    return OrDamagedShard<OpenedShard>(DamagedShard{key, std::move(error)});
  };
  // A repository with keys takes the buffered road even when local, since unsealing below works on
  // the whole buffer. An empty answer from open_local_object also falls through to it.
  if (road == ShardRoad::stream_when_local && !store.keys) {
    std::optional<platform::Fd> opened = QS_TRY(store::repo_store::open_local_object(store, key));
    if (opened) {
      platform::Fd fd = std::move(*opened);
      hashing::Blake3Hasher hasher;
      std::vector<uint8_t> buffer(65536);
      uint64_t position = 0;
      // The whole file is hashed before the descriptor is handed on, so no record is parsed from
      // unproved content. The fixed buffer keeps memory level whatever the shard's size, and a
      // read of zero bytes marks the end.
      for (;;) {
        size_t n = QS_TRY(platform::pread(fd, buffer, position));
        if (n == 0) break;
        hasher.update(std::span<const uint8_t>(buffer.data(), n));
        position += n;
      }
      std::string digest = hasher.finalize_hex();
      if (digest != identity) return damaged(identity_mismatch(identity, digest));
      return OrDamagedShard<OpenedShard>(OpenedShard::streamed(std::move(fd)));
    }
  }
  std::vector<uint8_t> stored = QS_TRY(store::repo_store::read_object(store, key));
  std::string digest = hashing::blake3_hex(stored);
  // The name is the hash of the bytes as stored, so with keys this must be compared before
  // unsealing replaces them.
  if (digest != identity) return damaged(identity_mismatch(identity, digest));
  if (store.keys) {
    // Bytes that hash to their name but do not open under the repository's key were sealed wrong
    // or with another key: the shard's own fault, as its errors say.
    auto opened = crypto::sealed_file::open_sealed_buffer(store.keys->encryption_subkey(),
                                                          store.keys->label(crypto::ArtifactKind::index), stored);
    if (!opened.ok()) return damaged(std::move(opened).take_error());
    stored = std::move(opened).value();
  }
  return OrDamagedShard<OpenedShard>(OpenedShard::in_memory(std::move(stored)));
}

}  // namespace qs::pack_index
