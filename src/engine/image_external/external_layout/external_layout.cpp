/*
 * Parses one member file into an ExternalImageMember and decodes stored data blocks. The footer at
 * the end of the file gives the position of a JSON block, which holds the settings and the
 * position of the disk metadata; from there the boot track, extended records and partition indexes
 * are read one after another. MemberFile keeps a single read position that the parsing functions
 * share, so blocks must be read in file order, with the JSON arrays saying how many to expect.
 * Each metadata block is checked against its MD5 before its body is parsed, and the first error
 * ends the read.
 */
#include "image_external/external_layout/external_layout.h"

#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "util/bytes.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::image_external::external_layout {

namespace {

// The result points into the document and is valid only as long as that is. An empty path gives
// the root itself.
const json::Value* at_path(const json::Value& root, std::initializer_list<std::string_view> path) {
  const json::Value* v = &root;
  for (auto key : path) {
    v = v->find(key);
    if (v == nullptr) return nullptr;
  }
  return v;
}

// A missing value and one of the wrong type both come back as nullopt, so a caller's default
// covers both cases.
std::optional<std::string> text_at(const json::Value& root, std::initializer_list<std::string_view> path) {
  const json::Value* v = at_path(root, path);
  if (v == nullptr || v->kind != json::Value::Kind::string) return std::nullopt;
  return v->s;
}

// Only the u64 kind counts: a number written as a JSON string is treated as absent.
std::optional<uint64_t> unsigned_at(const json::Value& root, std::initializer_list<std::string_view> path) {
  const json::Value* v = at_path(root, path);
  if (v == nullptr || v->kind != json::Value::Kind::u64) return std::nullopt;
  return v->u;
}

std::optional<bool> bool_at(const json::Value& root, std::initializer_list<std::string_view> path) {
  const json::Value* v = at_path(root, path);
  if (v == nullptr || v->kind != json::Value::Kind::boolean) return std::nullopt;
  return v->b;
}

}  // namespace

engine_error::EngineError short_read_error() {
  return engine_error::EngineError::io(engine_error::IoError::with_message(
      engine_error::IoErrorKind::unexpected_eof, std::string(msg::short_read)));
}

// ---- member file ----

engine_error::Result<MemberFile> MemberFile::open(const std::filesystem::path& path) {
  // A link, FIFO or device in place of a member is refused by the open itself.
  platform::Fd fd = QS_TRY(platform::open_regular_file(path, platform::FollowLinks::no));
  return adopt(std::move(fd));
}

engine_error::Result<MemberFile> MemberFile::adopt(platform::Fd fd) {
  // The size is taken once, here, and every later bounds check relies on it.
  platform::FileStat st = QS_TRY(platform::stat_fd(fd));
  MemberFile file;
  file.fd_ = std::move(fd);
  file.size_ = st.size;
  return file;
}

engine_error::Result<void> MemberFile::read_exact(std::span<uint8_t> out) {
  // A position named by the file beyond its end is an early end, whatever the system says of it.
  if (position_ > size_) return short_read_error();
  // pread may return fewer bytes than asked, so the loop continues from where it stopped. The
  // shared position moves only after the whole span is filled; a failed read leaves it unchanged,
  // though part of the output may have been written.
  size_t done = 0;
  while (done < out.size()) {
    size_t n = QS_TRY(platform::pread(fd_, out.subspan(done), position_ + done));
    // Zero bytes means the end of the file; without this exit the loop would never finish.
    if (n == 0) return short_read_error();
    done += n;
  }
  position_ += out.size();
  return engine_error::success();
}

// The position is compared first so that size_ - position_ cannot wrap. In a 100-byte file at
// position 90, a length of 10 is read and a length of 20 fails before anything is allocated.
engine_error::Result<std::vector<uint8_t>> MemberFile::read_bytes(uint64_t length) {
  // The file's length bounds what a declared length may reserve; the error is the one the
  // read itself would have given.
  if (position_ > size_ || length > size_ - position_) return short_read_error();
  std::vector<uint8_t> out(static_cast<size_t>(length));
  QS_CHECK(read_exact(out));
  return out;
}

// ---- blocks ----

Md5 md5_digest(std::span<const uint8_t> bytes) {
  Md5 out{};
  unsigned int len = 0;
  // MD5 through EVP cannot fail short of an allocation failure, which aborts like any other.
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

// A block is an 8-byte tag, a 4-byte little-endian body length, a 16-byte MD5 and then the body.
// The digest covers the body alone, so callers check the tag themselves. On success the position
// is at the start of whatever follows the block.
engine_error::Result<ExternalMetadataBlock> read_metadata_block(MemberFile& file) {
  std::array<uint8_t, k_block_head_size> head{};
  QS_CHECK(file.read_exact(head));
  ExternalMetadataBlock block;
  std::memcpy(block.tag.data(), head.data(), 8);
  uint32_t length = util::bytes::load_le32(head.data() + 8);
  Md5 stored{};
  std::memcpy(stored.data(), head.data() + 12, 16);
  block.body = QS_TRY(file.read_bytes(length));
  if (md5_digest(block.body) != stored)
    return engine_error::EngineError::message(std::string(msg::block_hash_mismatch));
  return block;
}

// ---- settings ----

engine_error::Result<std::optional<ExternalEncryption>> read_encryption_metadata(
    const json::Value& document) {
  bool enabled = bool_at(document, {"_encryption", "enable"}).value_or(false);
  std::string type = util::text::ascii_lower(text_at(document, {"_encryption", "aes_type"}).value_or("none"));
  // The image counts as plain only when both fields say so. A type of aes-256 is treated as
  // encrypted even if the enable flag is false, and an enabled image with type "none" falls
  // through to the error at the end.
  if (!enabled && type == "none") return std::optional<ExternalEncryption>{};
  if (type == "aes-256") {
    uint64_t iterations = unsigned_at(document, {"_encryption", "key_iterations"}).value_or(0);
    // Tested before the cast to 32 bits, where 4294967297 would turn into 1.
    if (iterations > 0xFFFFFFFFull)
      return engine_error::EngineError::message(std::string(msg::key_iterations_exceed_u32));
    std::string hmac = text_at(document, {"_encryption", "hmac"}).value_or("");
    // Zero also stands for a missing iteration count. The 64 characters are the hex form of a
    // 32-byte HMAC, the form derive_key produces.
    if (iterations == 0 || hmac.size() != 64)
      return engine_error::EngineError::message(std::string(msg::encryption_incomplete));
    return std::optional<ExternalEncryption>{ExternalEncryption{std::move(hmac), static_cast<uint32_t>(iterations)}};
  }
  return engine_error::EngineError::message(std::string(msg::only_aes256));
}

// The level decides first: when it is "none" or missing, the method is not looked at. Any other
// level needs the method zstd, and a missing method is reported as unsupported.
engine_error::Result<bool> read_compression_metadata(const json::Value& document) {
  std::string level = util::text::ascii_lower(text_at(document, {"_compression", "compression_level"}).value_or("none"));
  if (level == "none") return false;
  std::string method = util::text::ascii_lower(text_at(document, {"_compression", "compression_method"}).value_or(""));
  if (method == "zstd") return true;
  return engine_error::EngineError::message(util::fmt(msg::unsupported_compression, method, level));
}

// ---- member ----

engine_error::Result<ExternalImageMember> read_member_file(const std::filesystem::path& path) {
  MemberFile file = QS_TRY(MemberFile::open(path));
  return read_member(file, path);
}

engine_error::Result<ExternalImageMember> read_member(MemberFile& file,
                                                      const std::filesystem::path& path) {
  // This must come before the subtraction below, which would wrap for a shorter file.
  if (file.size() < k_footer_size)
    return engine_error::EngineError::message(std::string(msg::shorter_than_footer));
  file.seek(file.size() - k_footer_size);
  std::array<uint8_t, k_footer_size> footer{};
  QS_CHECK(file.read_exact(footer));
  // The first eight footer bytes hold the JSON block's position, and the magic follows them.
  if (std::memcmp(footer.data() + 8, k_footer_magic.data(), k_footer_magic.size()) != 0) {
    return engine_error::EngineError::message(std::string(msg::footer_magic_invalid));
  }
  // The position comes straight from the file. One beyond the end is caught by read_exact when the
  // block head is read.
  file.seek(util::bytes::load_le64(footer.data()));
  ExternalMetadataBlock first = QS_TRY(read_metadata_block(file));
  if (first.tag != k_tag_json)
    return engine_error::EngineError::message(std::string(msg::first_block_not_json));

  json::Value document;
  {
    std::string_view text(reinterpret_cast<const char*>(first.body.data()), first.body.size());
    json::Reader reader(text);
    // Both conditions are needed: one value must parse, and the document must end after it.
    if (!json::read_value(reader, document) || !reader.end_document()) return reader.take_error();
  }
  first.body = {};

  ExternalImageMember member;
  member.path = path;
  member.encryption = QS_TRY(read_encryption_metadata(document));
  member.zstd_compressed = QS_TRY(read_compression_metadata(document));
  // The image id and the index position are the required header fields; the other header fields
  // read here fall back to an empty, zero or false value.
  auto image_id = text_at(document, {"_header", "imageid"});
  if (!image_id)
    return engine_error::EngineError::message(util::fmt(msg::json_lacks, "_header.imageid"));
  member.image_id = std::move(*image_id);
  auto index_position = unsigned_at(document, {"_header", "index_file_position"});
  if (!index_position)
    return engine_error::EngineError::message(
        util::fmt(msg::json_lacks, "_header.index_file_position"));
  member.delta_index = bool_at(document, {"_header", "delta_index"}).value_or(false);
  // read_disk_metadata starts at the current position, so no other read or seek may come between
  // this seek and that call.
  file.seek(*index_position);
  member.backup_type = text_at(document, {"_header", "backup_type"}).value_or("");
  uint64_t file_number = unsigned_at(document, {"_header", "file_number"}).value_or(0);
  // Without this test 65536 would be narrowed to 0 and the member would pass for file number 0.
  if (file_number > 0xFFFF)
    return engine_error::EngineError::message(std::string(msg::file_number_exceeds_u16));
  member.file_number = static_cast<uint16_t>(file_number);
  member.increment_number = unsigned_at(document, {"_header", "increment_number"}).value_or(0);
  member.disks = QS_TRY(read_disk_metadata(file, document, member.delta_index));
  return member;
}

// ---- disks ----

engine_error::Result<std::vector<ExternalExtendedRecord>> parse_ept_block(
    std::span<const uint8_t> body, uint64_t expected_count) {
  // Keeps the subtraction of 4 from wrapping. The four leading bytes are skipped unread, and a
  // body of exactly four bytes holds zero records.
  if (body.size() <= 3) return engine_error::EngineError::message(std::string(msg::ept_too_short));
  if ((body.size() - 4) % k_ept_record_size != 0)
    return engine_error::EngineError::message(std::string(msg::ept_partial));
  uint64_t n = (body.size() - 4) / k_ept_record_size;
  // The number of records follows from the body size and must agree with the count in the JSON,
  // which is checked before the records are allocated.
  if (n != expected_count)
    return engine_error::EngineError::message(util::fmt(msg::ept_count, n, expected_count));
  std::vector<ExternalExtendedRecord> records(static_cast<size_t>(n));
  for (size_t i = 0; i < records.size(); ++i) {
    const uint8_t* at = body.data() + 4 + k_ept_record_size * i;
    // A record is a 512-byte sector followed by its position as a 64-bit little-endian number.
    std::memcpy(records[i].sector.data(), at, 512);
    records[i].position = util::bytes::load_le64(at + 512);
  }
  return records;
}

// A slot holds an 8-byte position, a 16-byte MD5, a 4-byte stored length and a 2-byte file number.
// The cursor moves only when the slot is accepted.
engine_error::Result<ExternalBlockSlot> read_index_slot(ByteCursor& cursor) {
  if (cursor.remaining() < k_slot_size) return short_read_error();
  const uint8_t* at = cursor.bytes.data() + cursor.position;
  ExternalBlockSlot slot;
  slot.file_position = static_cast<int64_t>(util::bytes::load_le64(at));
  // The position is read as unsigned and kept as signed, so a set top bit shows up as a negative
  // number.
  if (slot.file_position < 0)
    return engine_error::EngineError::message(std::string(msg::negative_position));
  std::memcpy(slot.md5.data(), at + 8, 16);
  slot.stored_length = util::bytes::load_le32(at + 24);
  slot.file_number = util::bytes::load_le16(at + 28);
  cursor.position += k_slot_size;
  return slot;
}

namespace {

// The body starts with four zero bytes and a 32-bit slot count. A full index stores bare slots,
// whose order is kept in out.slots; a delta index adds a 4-byte ordinal to each slot, because it
// can list blocks selectively. Bytes after the last counted slot are ignored.
engine_error::Result<void> read_index(const ExternalMetadataBlock& block, bool delta_index,
                                      ExternalPartitionMetadata& out) {
  ByteCursor cursor{block.body, 0};
  if (cursor.remaining() < 4) return short_read_error();
  if (util::bytes::load_le32(block.body.data()) != 0)
    return engine_error::EngineError::message(std::string(msg::reserved_index));
  if (cursor.remaining() < 8) return short_read_error();
  uint32_t count = util::bytes::load_le32(block.body.data() + 4);
  cursor.position = 8;
  // A count the body cannot hold ends at its first missing slot; nothing is reserved for it.
  size_t per_slot = delta_index ? k_delta_slot_size : k_slot_size;
  // With a count of 1000000 and room for three slots, three are reserved and the loop fails on the
  // fourth.
  size_t whole = cursor.remaining() / per_slot;
  size_t reserve = std::min<size_t>(count, whole);
  if (delta_index) {
    out.delta_slots.reserve(reserve);
  } else {
    out.slots.reserve(reserve);
  }
  for (uint32_t i = 0; i < count; ++i) {
    ExternalBlockSlot slot = QS_TRY(read_index_slot(cursor));
    if (delta_index) {
      // read_index_slot has checked only the slot itself, so the ordinal behind it needs its own
      // length test.
      if (cursor.remaining() < 4) return short_read_error();
      uint32_t ordinal = util::bytes::load_le32(block.body.data() + cursor.position);
      cursor.position += 4;
      out.delta_slots.push_back(ExternalDeltaSlot{slot, ordinal});
    } else {
      out.slots.push_back(slot);
    }
  }
  return engine_error::success();
}

}  // namespace

// Expects, for each disk in JSON order, one boot track block, then an extended record block if the
// disk declares any, then one index block per partition. Skipping or adding a read would put every
// later block out of step, which the tag checks report as an error.
engine_error::Result<std::vector<ExternalDiskMetadata>> read_disk_metadata(
    MemberFile& file, const json::Value& document, bool delta_index) {
  std::vector<ExternalDiskMetadata> disks;
  const json::Value* array = document.find("disks");
  // A missing or non-array list gives a member without disks, not an error.
  if (array == nullptr || array->kind != json::Value::Kind::array) return disks;
  for (size_t d = 0; d < array->items.size(); ++d) {
    const json::Value& disk_json = array->items[d];
    ExternalDiskMetadata disk;
    ExternalMetadataBlock track = QS_TRY(read_metadata_block(file));
    if (track.tag != k_tag_track0)
      return engine_error::EngineError::message(std::string(msg::not_track0));
    disk.boot_track = std::move(track.body);
    // A disk without a signature is named by its zero-based place in the array, so the third
    // becomes "external-disk-2".
    disk.disk_id = text_at(disk_json, {"_header", "disk_signature"})
                       .value_or(util::fmt("external-disk-{}", d));
    // The extended record block is present only when this count is above zero; reading it
    // otherwise would consume the first partition's index.
    uint64_t extended = unsigned_at(disk_json, {"_header", "extended_partition_count"}).value_or(0);
    if (extended > 0) {
      ExternalMetadataBlock ept = QS_TRY(read_metadata_block(file));
      if (ept.tag != k_tag_ept)
        return engine_error::EngineError::message(std::string(msg::not_ept));
      disk.extended_records = QS_TRY(parse_ept_block(ept.body, extended));
    }
    const json::Value* parts = disk_json.find("partitions");
    if (parts != nullptr && parts->kind == json::Value::Kind::array) {
      for (size_t p = 0; p < parts->items.size(); ++p) {
        const json::Value& pj = parts->items[p];
        ExternalMetadataBlock index = QS_TRY(read_metadata_block(file));
        if (index.tag != k_tag_index)
          return engine_error::EngineError::message(std::string(msg::not_index));
        ExternalPartitionMetadata part;
        QS_CHECK(read_index(index, delta_index, part));
        part.partition_number = unsigned_at(pj, {"_header", "partition_number"});
        // Absent sizes and offsets become 0 here instead of failing, so code that divides by the
        // block size has to test it first.
        part.block_size = unsigned_at(pj, {"_header", "block_size"}).value_or(0);
        auto geometry_start = unsigned_at(pj, {"_geometry", "start"});
        part.geometry_start = geometry_start.value_or(0);
        part.length = unsigned_at(pj, {"_geometry", "length"}).value_or(0);
        part.file_system_start = unsigned_at(pj, {"_file_system", "start"}).value_or(0);
        // A missing value falls back to the partition's start, and to 0 if that is missing too. A
        // start of 1048576 without an LCN0 offset gives 1048576.
        part.lcn0_offset = unsigned_at(pj, {"_file_system", "lcn0_offset"}).value_or(geometry_start.value_or(0));
        part.reserved_sectors_byte_length =
            unsigned_at(pj, {"_file_system", "reserved_sectors_byte_length"}).value_or(0);
        part.disk_id = disk.disk_id;
        // Without a partition number the zero-based place in the array is used: the second entry
        // on "external-disk-0" becomes "external-disk-0-partition-1".
        part.label = part.partition_number
                         ? util::fmt("{}-partition-{}", disk.disk_id, *part.partition_number)
                         : util::fmt("{}-partition-{}", disk.disk_id, p);
        disk.partitions.push_back(std::move(part));
      }
    }
    // The disk number stays empty when absent, so it can be told apart from disk 0.
    disk.disk_number = unsigned_at(disk_json, {"_header", "disk_number"});
    disk.disk_size = unsigned_at(disk_json, {"_geometry", "disk_size"}).value_or(0);
    disks.push_back(std::move(disk));
  }
  return disks;
}

// ---- data blocks ----

engine_error::Result<std::vector<uint8_t>> decode_data_block(bool zstd_compressed,
                                                             std::span<const uint8_t> bytes,
                                                             uint64_t expected_length) {
  // expected_length sizes the output buffer below, so it is bounded before anything is allocated.
  if (expected_length > k_max_block_size) {
    return engine_error::EngineError::message(
        util::fmt(msg::block_length_too_large, expected_length, k_max_block_size));
  }
  if (!zstd_compressed) {
    // A plain block has no frame to mark its end, so its size must match exactly; trailing filler
    // is an error here.
    if (bytes.size() != expected_length) {
      return engine_error::EngineError::message(
          util::fmt(msg::uncompressed_length, bytes.size(), expected_length));
    }
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
  // Finds where the first frame ends, so filler behind it does no harm: a 100-byte frame stored in
  // 112 bytes is measured as 100.
  size_t frame = ZSTD_findFrameCompressedSize(bytes.data(), bytes.size());
  if (ZSTD_isError(frame))
    return engine_error::EngineError::message(
        util::fmt(msg::zstd_frame_size, ZSTD_getErrorName(frame)));
  if (frame > bytes.size())
    return engine_error::EngineError::message(std::string(msg::zstd_frame_exceeds));
  // The output never grows past the expected length, whatever the frame declares.
  std::vector<uint8_t> out(static_cast<size_t>(expected_length));
  // The frame's own size is passed, not that of the input, because zstd would take the bytes
  // behind it for another frame and fail. Content larger than the buffer is reported as an error.
  size_t n = ZSTD_decompress(out.data(), out.size(), bytes.data(), frame);
  if (ZSTD_isError(n))
    return engine_error::EngineError::message(util::fmt(msg::zstd_failed, ZSTD_getErrorName(n)));
  // A frame may hold less than expected_length; the result then has the shorter, true size, and
  // that is not an error here.
  out.resize(n);
  return out;
}

}  // namespace qs::image_external::external_layout
