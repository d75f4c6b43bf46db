// Reading the image files of an outside imaging product (".mrimgx" member files): the footer, the
// framed metadata blocks with their MD5 digests, the JSON header with its encryption and
// compression settings, the per-disk boot track, extended partition records and block indexes,
// and the decoding of one stored data block. The system only ever reads these files.
//
// Every file is hostile input: lengths and counts are checked against what the file can hold
// before memory is reserved for them, so a member costs its metadata and one data block.
//
// Records are plain values owned by the caller. Functions share no state; any number of threads
// may read different files at once.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "json/value.h"
#include "platform/platform.h"

namespace qs::image_external::external_layout {

namespace msg {
inline constexpr std::string_view block_hash_mismatch = "external metadata block hash mismatch";
inline constexpr std::string_view shorter_than_footer = "external image is shorter than its footer";
inline constexpr std::string_view footer_magic_invalid = "external image footer magic is invalid";
inline constexpr std::string_view first_block_not_json = "first external metadata block is not JSON";
inline constexpr std::string_view json_lacks = "external JSON lacks {}";
inline constexpr std::string_view file_number_exceeds_u16 = "external file_number exceeds u16";
inline constexpr std::string_view key_iterations_exceed_u32 = "external key_iterations exceeds u32";
inline constexpr std::string_view encryption_incomplete = "external encrypted image metadata is incomplete";
inline constexpr std::string_view only_aes256 = "only external AES-256 encrypted image restore is implemented";
inline constexpr std::string_view unsupported_compression = "unsupported external compression method/level: {}/{}";
inline constexpr std::string_view not_track0 = "external disk metadata block is not TRACK0";
inline constexpr std::string_view not_ept = "external disk metadata block is not EPT";
inline constexpr std::string_view not_index = "external partition metadata block is not INDEX";
inline constexpr std::string_view reserved_index = "external reserved-sector index restore is not implemented";
inline constexpr std::string_view negative_position = "external data block has a negative file position";
inline constexpr std::string_view ept_too_short = "external EPT block is too short";
inline constexpr std::string_view ept_partial = "external EPT block has a partial extended-partition record";
inline constexpr std::string_view ept_count = "external EPT record count is {}, expected {}";
inline constexpr std::string_view zstd_frame_size = "external zstd frame-size detection failed: {}";
inline constexpr std::string_view zstd_frame_exceeds = "external zstd frame length exceeds stored block";
inline constexpr std::string_view zstd_failed = "external zstd decompression failed: {}";
inline constexpr std::string_view uncompressed_length = "external uncompressed block has {} byte(s), expected {}";
inline constexpr std::string_view decoded_length = "external data block decoded to {} byte(s), expected {}";
inline constexpr std::string_view data_hash_mismatch = "external data block hash mismatch";
inline constexpr std::string_view short_read = "failed to fill whole buffer";
inline constexpr std::string_view block_length_too_large = "external data block length {} exceeds the largest accepted {}";
}  // namespace msg

inline constexpr std::string_view k_footer_magic = "MACRIUM_FILE";
inline constexpr size_t k_footer_size = 20;
inline constexpr size_t k_block_head_size = 32;
inline constexpr size_t k_slot_size = 30;
inline constexpr size_t k_delta_slot_size = 34;
inline constexpr size_t k_ept_record_size = 528;
// The largest data block this reader holds in memory.
inline constexpr uint64_t k_max_block_size = 64ull * 1024 * 1024;

using Tag = std::array<uint8_t, 8>;
using Md5 = std::array<uint8_t, 16>;

inline constexpr Tag tag_of(const char (&t)[9]) {
  return {static_cast<uint8_t>(t[0]), static_cast<uint8_t>(t[1]), static_cast<uint8_t>(t[2]),
          static_cast<uint8_t>(t[3]), static_cast<uint8_t>(t[4]), static_cast<uint8_t>(t[5]),
          static_cast<uint8_t>(t[6]), static_cast<uint8_t>(t[7])};
}
inline constexpr Tag k_tag_json = tag_of("$JSON   ");
inline constexpr Tag k_tag_track0 = tag_of("$TRACK0 ");
inline constexpr Tag k_tag_ept = tag_of("$EPT    ");
inline constexpr Tag k_tag_index = tag_of("$INDEX  ");

// The unexpected-end error of a read that the file cannot satisfy.
engine_error::EngineError short_read_error();

// An open member file read at explicit positions: exact reads only, and never a reservation
// larger than what is left of the file.
class MemberFile {
 public:
  static engine_error::Result<MemberFile> open(const std::filesystem::path& path);
  // Over an already open descriptor (tests and the fuzz target use memory-backed files).
  static engine_error::Result<MemberFile> adopt(platform::Fd fd);

  uint64_t size() const { return size_; }
  uint64_t position() const { return position_; }
  void seek(uint64_t position) { position_ = position; }
  // Reads exactly out.size() bytes at the current position and advances; a file that ends
  // early gives the unexpected-end error.
  engine_error::Result<void> read_exact(std::span<uint8_t> out);
  // Reads `length` bytes into a new buffer, refusing before allocating when the file cannot
  // hold them.
  engine_error::Result<std::vector<uint8_t>> read_bytes(uint64_t length);

 private:
  platform::Fd fd_;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
};

struct ExternalMetadataBlock {
  Tag tag{};
  std::vector<uint8_t> body;
};

struct ExternalEncryption {
  std::string hmac;
  uint32_t key_iterations = 0;

  bool operator==(const ExternalEncryption&) const = default;
};

struct ExternalBlockSlot {
  Md5 md5{};
  int64_t file_position = 0;
  uint32_t stored_length = 0;
  uint16_t file_number = 0;

  bool operator==(const ExternalBlockSlot&) const = default;
};

struct ExternalDeltaSlot {
  ExternalBlockSlot slot;
  uint32_t block_ordinal = 0;
};

struct ExternalExtendedRecord {
  std::array<uint8_t, 512> sector{};
  uint64_t position = 0;
};

struct ExternalPartitionMetadata {
  std::optional<uint64_t> partition_number;
  std::string label;
  std::string disk_id;
  std::vector<ExternalBlockSlot> slots;
  std::vector<ExternalDeltaSlot> delta_slots;
  uint64_t geometry_start = 0;
  uint64_t file_system_start = 0;
  uint64_t lcn0_offset = 0;
  uint64_t length = 0;
  uint64_t block_size = 0;
  uint64_t reserved_sectors_byte_length = 0;
};

struct ExternalDiskMetadata {
  std::optional<uint64_t> disk_number;
  std::string disk_id;
  std::vector<uint8_t> boot_track;
  std::vector<ExternalExtendedRecord> extended_records;
  std::vector<ExternalPartitionMetadata> partitions;
  uint64_t disk_size = 0;
};

struct ExternalImageMember {
  std::filesystem::path path;
  std::string image_id;
  std::string backup_type;
  std::vector<ExternalDiskMetadata> disks;
  std::optional<ExternalEncryption> encryption;
  uint64_t increment_number = 0;
  uint16_t file_number = 0;
  bool delta_index = false;
  bool zstd_compressed = false;
};

// The RFC 1321 digest of the bytes.
Md5 md5_digest(std::span<const uint8_t> bytes);

// One framed block from the file's current position; the file is left right after the body.
engine_error::Result<ExternalMetadataBlock> read_metadata_block(MemberFile& file);

engine_error::Result<ExternalImageMember> read_member_file(const std::filesystem::path& path);
// The same over an open file; `path` is only recorded.
engine_error::Result<ExternalImageMember> read_member(MemberFile& file,
                                                      const std::filesystem::path& path);

engine_error::Result<std::optional<ExternalEncryption>> read_encryption_metadata(
    const json::Value& document);
engine_error::Result<bool> read_compression_metadata(const json::Value& document);

engine_error::Result<std::vector<ExternalDiskMetadata>> read_disk_metadata(
    MemberFile& file, const json::Value& document, bool delta_index);
engine_error::Result<std::vector<ExternalExtendedRecord>> parse_ept_block(
    std::span<const uint8_t> body, uint64_t expected_count);

// A cursor over an index body.
struct ByteCursor {
  std::span<const uint8_t> bytes;
  size_t position = 0;
  size_t remaining() const { return bytes.size() - position; }
};
engine_error::Result<ExternalBlockSlot> read_index_slot(ByteCursor& cursor);

// Turns stored (already decrypted) bytes into the plaintext block of `expected_length` bytes; a
// length above k_max_block_size is refused before anything is allocated.
engine_error::Result<std::vector<uint8_t>> decode_data_block(bool zstd_compressed,
                                                             std::span<const uint8_t> bytes,
                                                             uint64_t expected_length);

}  // namespace qs::image_external::external_layout
