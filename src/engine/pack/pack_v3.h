// Packs of format version 3 (encrypted repositories with pack format 3 only): every blob is its
// own sealed frame (nonce, ciphertext of the stored bytes, tag), and a sealed segment index at
// the end lists the frames, located by a 44-byte footer ("PCPK", version 3, 16-byte pack
// identifier, entry count, segment-index offset and length, little-endian). Frames and index
// are sealed under the per-pack subkey; their associated data binds them to the repository, the
// pack and each frame's position.
//
// A PackV3Reader is built once by open_v3_pack, after the whole index and the frame layout were
// proved, and is immutable afterwards: one reader may serve any number of threads at once (its
// frame reads are positioned).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.h"
#include "engine_error/result.h"
#include "pack/pack_v3_layout.h"
#include "platform/platform.h"
#include "store/repo_store/repository_store.h"

namespace qs::pack::pack_v3 {

using pack_v3_layout::SegmentIndex;
using pack_v3_layout::SegmentIndexEntry;

inline constexpr uint64_t k_v3_footer_len = 44;
inline constexpr uint32_t k_pack_version_3 = 3;
inline constexpr uint64_t k_max_segment_index_len = 536870912;  // 512 MiB
// The smallest encoding of one index entry: length prefix, empty hash, four numbers, compression.
inline constexpr uint64_t k_min_entry_encoding = 37;
inline constexpr uint64_t k_index_header_len = 36;

using PackIdentifier = std::array<uint8_t, 16>;

struct V3Footer {
  PackIdentifier pack_identifier{};
  uint32_t entry_count = 0;
  uint64_t segment_index_offset = 0;
  uint64_t segment_index_len = 0;
};

struct FrameLocator {
  uint64_t frame_offset = 0;
  uint64_t frame_len = 0;  // 0: not known
};

class PackV3Reader {
 public:
  PackV3Reader(store::RepositoryStore store, std::string storage_key, SegmentIndex index,
               crypto::SecretKey<32> subkey, PackIdentifier pack_identifier)
      : store_(std::move(store)),
        storage_key_(std::move(storage_key)),
        index_(std::move(index)),
        subkey_(std::move(subkey)),
        pack_identifier_(pack_identifier) {}

  const store::RepositoryStore& store() const { return store_; }
  const std::string& storage_key() const { return storage_key_; }
  const std::vector<SegmentIndexEntry>& entries() const { return index_.entries; }
  const std::array<uint8_t, 32>& layout_digest() const { return index_.layout_digest; }
  std::span<const uint8_t, 32> subkey() const { return subkey_.view(); }
  const PackIdentifier& pack_identifier() const { return pack_identifier_; }
  uint32_t entry_count() const { return static_cast<uint32_t>(index_.entries.size()); }

  // The local pack file, kept open so that each frame is one positioned read instead of a ranged
  // read of the store (which finds the repository folder anew every time); null when the store
  // is not local or the file could not be opened as the one just proved.
  const platform::Fd* file() const { return file_.get(); }
  uint64_t file_size() const { return file_size_; }
  void keep_file_open(std::shared_ptr<const platform::Fd> file, uint64_t size) {
    file_ = std::move(file);
    file_size_ = size;
  }

 private:
  store::RepositoryStore store_;
  std::string storage_key_;
  SegmentIndex index_;
  crypto::SecretKey<32> subkey_;
  PackIdentifier pack_identifier_;
  std::shared_ptr<const platform::Fd> file_;
  uint64_t file_size_ = 0;
};

engine_error::Result<PackV3Reader> open_v3_pack(const store::RepositoryStore& store,
                                                std::string_view pack_id);

engine_error::Result<std::vector<uint8_t>> read_v3_blob_by_hash(const PackV3Reader& reader,
                                                                std::string_view hash);
engine_error::Result<std::vector<uint8_t>> read_v3_blob_by_locator(const PackV3Reader& reader,
                                                                   FrameLocator locator,
                                                                   std::string_view hash);
// Opens, decompresses and proves one entry's content against its hash.
engine_error::Result<std::vector<uint8_t>> read_v3_frame_plaintext(const PackV3Reader& reader,
                                                                   uint32_t index,
                                                                   const SegmentIndexEntry& entry);
// The frame's stored (compressed) bytes, authenticated.
engine_error::Result<std::vector<uint8_t>> open_v3_frame(const PackV3Reader& reader, uint32_t index,
                                                         const SegmentIndexEntry& entry);

engine_error::Result<V3Footer> parse_v3_footer(std::span<const uint8_t> footer);
// Decodes a segment index's plaintext (the encoding checks only).
engine_error::Result<SegmentIndex> decode_segment_index(std::span<const uint8_t> plaintext);

std::vector<uint8_t> segment_index_data(std::string_view repo_id, const PackIdentifier& pack_identifier,
                                        uint32_t entry_count);
std::vector<uint8_t> segment_frame_data(std::string_view repo_id, const PackIdentifier& pack_identifier,
                                        uint32_t frame_index, uint32_t entry_count);

}  // namespace qs::pack::pack_v3
