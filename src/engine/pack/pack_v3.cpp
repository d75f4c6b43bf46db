/*
 * Opens encrypted packs starting from their end and returns single blobs whose bytes have been
 * authenticated and hashed. Opening reads the footer, uses it to find and unseal the segment
 * index, checks that index against the pack's size and frames, and only then builds a reader.
 * Later reads go through that reader: an entry is chosen by hash or by offset, its frame is read
 * and unsealed, and the decompressed result is compared with the entry's hash. An entry's position
 * takes part in unsealing its frame, so the entries must stay in the order in which they were
 * decoded.
 */
#include "pack/pack_v3.h"

#include <cstring>
#include <limits>

#include "compression/compression.h"
#include "crypto/constants.h"
#include "crypto/key_set.h"
#include "crypto/sealed_file.h"
#include "hashing/blake3.h"
#include "pack/pack.h"
#include "pack/reader.h"
#include "util/bytes.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::pack::pack_v3 {
namespace {

namespace msg {
constexpr const char* bad_magic = "bad pack magic (v3)";
constexpr const char* blob_not_in_pack = "blob {} not in v3 pack";
constexpr const char* corrupt_index_bounds = "corrupt v3 segidx bounds";
constexpr const char* corrupt_index_encoding = "corrupt v3 segment index encoding";
constexpr const char* fill_failed = "failed to fill whole buffer";
constexpr const char* invalid_pack_id = "invalid pack id: {}";
constexpr const char* not_v3 = "not a v3 pack (version {})";
constexpr const char* short_footer = "short v3 footer read";
constexpr const char* blob_hash_mismatch = "v3 blob hash mismatch in pack {}: expected {}, got {}";
// Filled in this order: the pack's storage key, the hash of the entry found at the locator's
// offset, the hash the caller asked for.
constexpr const char* locator_hash_mismatch = "v3 frame locator hash mismatch in pack {}: locator points at {}, expected {}";
constexpr const char* locator_length_mismatch = "v3 frame locator length mismatch in pack {}: locator {} vs index {}";
constexpr const char* locator_offset_missing = "v3 frame locator offset {} not in pack {}";
constexpr const char* needs_encryption = "v3 pack requires an encrypted repo";
constexpr const char* too_small = "v3 pack too small";
constexpr const char* frame_length_mismatch = "v3 segment frame length does not match its stored payload";
constexpr const char* frame_length_overflow = "v3 segment frame length overflow";
constexpr const char* index_too_large = "v3 segment index implausibly large";
constexpr const char* index_length_mismatch = "v3 segment index length mismatch";
}  // namespace msg

constexpr uint64_t k_u64_max = std::numeric_limits<uint64_t>::max();

void append_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Writes the length as 32 bits before the bytes, so neighbouring fields cannot run together: "ab"
// then "c" encodes differently from "a" then "bc".
void append_field(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  append_le32(out, static_cast<uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void append_field(std::vector<uint8_t>& out, std::string_view text) {
  append_field(out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

engine_error::EngineError bad_encoding() {
  return engine_error::EngineError::message(msg::corrupt_index_encoding);
}

}  // namespace

// Builds the associated data of the sealed index. It must match byte for byte what the index was
// sealed with, so a changed order, width or label makes existing packs unreadable. The count is a
// field like the others: the 4 before it is its length prefix.
std::vector<uint8_t> segment_index_data(std::string_view repo_id, const PackIdentifier& pack_identifier,
                                        uint32_t entry_count) {
  std::vector<uint8_t> out;
  append_field(out, repo_id);
  append_field(out, crypto::constants::k_pack_v3_segment_index_label);
  append_field(out, pack_identifier);
  append_le32(out, 4);
  append_le32(out, entry_count);
  return out;
}

// Has its own label and adds the frame's position, so neither a frame moved to another place nor
// an index offered as a frame will authenticate. For frame_index 2 of entry_count 5 the data ends
// in the 32-bit values 4, 2, 4, 5.
std::vector<uint8_t> segment_frame_data(std::string_view repo_id, const PackIdentifier& pack_identifier,
                                        uint32_t frame_index, uint32_t entry_count) {
  std::vector<uint8_t> out;
  append_field(out, repo_id);
  append_field(out, crypto::constants::k_pack_v3_frame_label);
  append_field(out, pack_identifier);
  append_le32(out, 4);
  append_le32(out, frame_index);
  append_le32(out, 4);
  append_le32(out, entry_count);
  return out;
}

// Takes exactly 44 bytes: magic at 0, version at 4, identifier at 8, entry count at 24, index
// offset at 28 and index length at 36. The last three come back as read; open_v3_pack has to
// compare them with the pack's real size and index before relying on them.
engine_error::Result<V3Footer> parse_v3_footer(std::span<const uint8_t> footer) {
  if (footer.size() != k_v3_footer_len)
    return engine_error::EngineError::message(msg::too_small);
  if (std::memcmp(footer.data(), "PCPK", 4) != 0)
    return engine_error::EngineError::message(msg::bad_magic);
  uint32_t version = util::bytes::load_le32(footer.data() + 4);
  if (version != k_pack_version_3)
    return engine_error::EngineError::message(util::fmt(msg::not_v3, version));
  V3Footer out;
  std::memcpy(out.pack_identifier.data(), footer.data() + 8, 16);
  out.entry_count = util::bytes::load_le32(footer.data() + 24);
  out.segment_index_offset = util::bytes::load_le64(footer.data() + 28);
  out.segment_index_len = util::bytes::load_le64(footer.data() + 36);
  return out;
}

// Walks the entries with `pos`, which never passes `size`, so `size - pos` cannot wrap. Each entry
// is a 4-byte hash length, the hash, four 64-bit numbers and one compression byte. A count of zero
// is accepted when the plaintext is just the 36-byte header.
engine_error::Result<SegmentIndex> decode_segment_index(std::span<const uint8_t> plaintext) {
  if (plaintext.size() < k_index_header_len) return bad_encoding();
  SegmentIndex index;
  std::memcpy(index.layout_digest.data(), plaintext.data(), 32);
  uint32_t count = util::bytes::load_le32(plaintext.data() + 32);
  // Bounds the reservation below by the bytes that really exist.
  if (count > (plaintext.size() - k_index_header_len) / k_min_entry_encoding) return bad_encoding();
  index.entries.reserve(count);
  size_t pos = k_index_header_len;
  const size_t size = plaintext.size();
  for (uint32_t i = 0; i < count; ++i) {
    if (size - pos < 4) return bad_encoding();
    uint32_t hash_len = util::bytes::load_le32(plaintext.data() + pos);
    pos += 4;
    // The first test keeps the second subtraction from wrapping. With 40 bytes left and a hash
    // length of 8, only 32 remain for the 33 bytes of numbers and compression code, so the entry
    // is refused.
    if (size - pos < hash_len || size - pos - hash_len < 33) return bad_encoding();
    std::string_view hash(reinterpret_cast<const char*>(plaintext.data() + pos), hash_len);
    if (!pack::is_canonical_id(hash)) return bad_encoding();
    pos += hash_len;
    SegmentIndexEntry e;
    e.hash = std::string(hash);
    e.frame_offset = util::bytes::load_le64(plaintext.data() + pos);
    e.frame_len = util::bytes::load_le64(plaintext.data() + pos + 8);
    e.stored_len = util::bytes::load_le64(plaintext.data() + pos + 16);
    e.uncompressed_len = util::bytes::load_le64(plaintext.data() + pos + 24);
    e.compression = plaintext[pos + 32];
    pos += 33;
    if (e.compression > 1) return bad_encoding();
    index.entries.push_back(std::move(e));
  }
  // Bytes left after the last counted entry are an error too, so the count and the plaintext's
  // length must agree exactly.
  if (pos != size) return bad_encoding();
  return index;
}

namespace {

// The local file of a pack, when it opens and still has the size the pack was proved with;
// else null, and the frames are read through the store.
std::shared_ptr<const platform::Fd> open_local_pack_file(const store::RepositoryStore& store,
                                                         std::string_view key, uint64_t size) {
  std::optional<std::filesystem::path> path = store::repo_store::local_path_for_key(store, key);
  if (!path) return nullptr;
  engine_error::Result<platform::Fd> file =
      platform::open_regular_file(*path, platform::FollowLinks::no);
  if (!file.ok()) return nullptr;
  // The size is taken from the open descriptor, not from the path, so it describes the very file
  // that later reads will use even if the path is replaced meanwhile.
  engine_error::Result<platform::FileStat> st = platform::stat_fd(file.value());
  if (!st.ok() || st.value().size != size) return nullptr;
  return std::make_shared<const platform::Fd>(std::move(file).value());
}

// Bytes of a pack: a positioned read of its kept-open file, else a ranged read of the store; both
// fail alike on a file that ends early.
engine_error::Result<std::vector<uint8_t>> read_pack_range(const store::RepositoryStore& store,
                                                           std::string_view key,
                                                           const platform::Fd* file,
                                                           uint64_t file_size, uint64_t offset,
                                                           uint64_t length) {
  if (file == nullptr) return store::repo_store::read_object_range(store, key, offset, length);
  // Checked before the buffer is allocated, and in this order so that the subtraction cannot wrap.
  // In a file of 1000 bytes, a read of 20 at offset 990 fails because only 10 remain.
  if (offset > file_size || length > file_size - offset) {
    return engine_error::EngineError::io(engine_error::IoError::with_message(
        engine_error::IoErrorKind::unexpected_eof, msg::fill_failed));
  }
  std::vector<uint8_t> out(static_cast<size_t>(length));
  QS_CHECK(reader::pread_exact(*file, out, offset));
  return out;
}

engine_error::Result<std::vector<uint8_t>> read_frame_bytes(const PackV3Reader& reader,
                                                            const SegmentIndexEntry& entry) {
  return read_pack_range(reader.store(), reader.storage_key(), reader.file(), reader.file_size(), entry.frame_offset,
                         entry.frame_len);
}

}  // namespace

// Each step relies on the one before: the footer gives the index's place and subkey, the unsealed
// index gives the entries, and the layout check needs entries whose lengths already agree. A
// reader is returned only when all of them pass.
engine_error::Result<PackV3Reader> open_v3_pack(const store::RepositoryStore& store,
                                                std::string_view pack_id) {
  if (!store.keys) return engine_error::EngineError::message(msg::needs_encryption);
  auto key = pack::pack_storage_key(pack_id);
  if (!key) return engine_error::EngineError::message(util::fmt(msg::invalid_pack_id, pack_id));
  uint64_t size = QS_TRY(store::repo_store::object_size(store, *key));
  // Without this, the footer's offset, `size - k_v3_footer_len`, would wrap for a tiny object.
  if (size < k_v3_footer_len) return engine_error::EngineError::message(msg::too_small);
  // Footer, index, nonces and later every frame are read from one open file where there is one.
  std::shared_ptr<const platform::Fd> file = open_local_pack_file(store, *key, size);
  auto read = [&](uint64_t offset, uint64_t length) {
    return read_pack_range(store, *key, file.get(), size, offset, length);
  };
  std::vector<uint8_t> footer_bytes = QS_TRY(read(size - k_v3_footer_len, k_v3_footer_len));
  // A range read may return fewer or more bytes than asked for; too few is an error, and a surplus
  // is cut because parse_v3_footer accepts only the exact length.
  if (footer_bytes.size() < k_v3_footer_len)
    return engine_error::EngineError::message(msg::short_footer);
  footer_bytes.resize(k_v3_footer_len);
  V3Footer footer = QS_TRY(parse_v3_footer(footer_bytes));
  // The footer is not sealed, so its length field is capped before that many bytes are read into
  // memory.
  if (footer.segment_index_len > k_max_segment_index_len) {
    return engine_error::EngineError::message(msg::index_too_large);
  }
  // Index and footer must end exactly where the pack ends: an index of 200 bytes at offset 1000
  // needs a pack of 1244. The first two tests rule out overflow in the sums, which could otherwise
  // wrap round to a matching size.
  if (footer.segment_index_len > k_u64_max - footer.segment_index_offset ||
      footer.segment_index_offset + footer.segment_index_len > k_u64_max - k_v3_footer_len ||
      size != footer.segment_index_offset + footer.segment_index_len + k_v3_footer_len) {
    return engine_error::EngineError::message(msg::corrupt_index_bounds);
  }
  std::vector<uint8_t> sealed_index = QS_TRY(read(footer.segment_index_offset, footer.segment_index_len));
  // The identifier selects the subkey and, together with the entry count, enters the associated
  // data. A footer with either one altered therefore fails when the index is unsealed.
  crypto::SecretKey<32> subkey = crypto::derive_pack_v3_subkey(*store.keys, footer.pack_identifier);
  std::vector<uint8_t> aad = segment_index_data(store.keys->repo_id(), footer.pack_identifier, footer.entry_count);
  std::vector<uint8_t> plaintext =
      QS_TRY(crypto::sealed_file::open_sealed_segment(subkey.view(), aad, sealed_index));
  SegmentIndex index = QS_TRY(decode_segment_index(plaintext));
  // Every frame's associated data is later built from the number of decoded entries, so it has to
  // equal the count in the footer.
  if (index.entries.size() != footer.entry_count)
    return engine_error::EngineError::message(msg::index_length_mismatch);
  for (const auto& e : index.entries) {
    QS_CHECK(pack::check_blob_lengths(e.stored_len, e.uncompressed_len, pack::compression_from_code(e.compression)));
    // A sealed frame is 40 bytes longer than its stored bytes: 100 stored bytes make a frame of
    // 140. The guard comes first so that the addition cannot wrap.
    if (e.stored_len > k_u64_max - 40)
      return engine_error::EngineError::message(msg::frame_length_overflow);
    if (e.frame_len != e.stored_len + 40) {
      return engine_error::EngineError::message(
          msg::frame_length_mismatch);
    }
  }
  QS_CHECK(pack_v3_layout::check_v3_frame_layout(read, footer.segment_index_offset, index));
  // `read` refers to `*key` and to the raw descriptor held by `file`. Both are moved from here on,
  // so `read` must not be called after this line.
  PackV3Reader reader(store, std::move(*key), std::move(index), std::move(subkey), footer.pack_identifier);
  if (file) reader.keep_file_open(std::move(file), size);
  return reader;
}

// `index` must be the position of `entry` in reader.entries(): it enters the associated data, and
// a wrong one makes the unsealing fail even when the right bytes were read.
engine_error::Result<std::vector<uint8_t>> open_v3_frame(const PackV3Reader& reader, uint32_t index,
                                                         const SegmentIndexEntry& entry) {
  std::vector<uint8_t> frame = QS_TRY(read_frame_bytes(reader, entry));
  std::vector<uint8_t> aad = segment_frame_data(reader.store().keys->repo_id(), reader.pack_identifier(), index,
                                                reader.entry_count());
  return crypto::sealed_file::open_sealed_segment(reader.subkey(), aad, frame);
}

// The hash covers the decompressed content, so it can be compared only after decompression, which
// is given the length recorded in the index. A mismatch returns an error and the content is
// dropped.
engine_error::Result<std::vector<uint8_t>> read_v3_frame_plaintext(const PackV3Reader& reader,
                                                                   uint32_t index,
                                                                   const SegmentIndexEntry& entry) {
  std::vector<uint8_t> stored = QS_TRY(open_v3_frame(reader, index, entry));
  std::vector<uint8_t> content =
      QS_TRY(compression::decompress_exact_owned(entry.compression, std::move(stored), entry.uncompressed_len));
  std::string digest = hashing::blake3_hex(content);
  if (digest != entry.hash) {
    return engine_error::EngineError::message(
        util::fmt(msg::blob_hash_mismatch, reader.storage_key(),
                  entry.hash, digest));
  }
  return content;
}

// Searches from the front and returns the first match; the loop counter doubles as the frame index
// needed for unsealing. The cost grows with the number of entries in the pack.
engine_error::Result<std::vector<uint8_t>> read_v3_blob_by_hash(const PackV3Reader& reader,
                                                                std::string_view hash) {
  const auto& entries = reader.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].hash == hash) return read_v3_frame_plaintext(reader, static_cast<uint32_t>(i), entries[i]);
  }
  return engine_error::EngineError::message(util::fmt(msg::blob_not_in_pack, hash));
}

// Finds the entry by offset, then requires its hash to be the one asked for. Frames tile the pack
// and are at least 40 bytes long, so no two entries share an offset and the first match settles
// the result: a disagreement is an error, not a reason to search on.
engine_error::Result<std::vector<uint8_t>> read_v3_blob_by_locator(const PackV3Reader& reader,
                                                                   FrameLocator locator,
                                                                   std::string_view hash) {
  const auto& entries = reader.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.frame_offset != locator.frame_offset) continue;
    if (e.hash != hash) {
      return engine_error::EngineError::message(
          util::fmt(msg::locator_hash_mismatch,
                    reader.storage_key(), e.hash, hash));
    }
    // A locator length of 0 skips this comparison; the read uses the entry's own length in either
    // case.
    if (locator.frame_len != 0 && locator.frame_len != e.frame_len) {
      return engine_error::EngineError::message(
          util::fmt(msg::locator_length_mismatch,
                    reader.storage_key(), locator.frame_len, e.frame_len));
    }
    return read_v3_frame_plaintext(reader, static_cast<uint32_t>(i), e);
  }
  return engine_error::EngineError::message(util::fmt(msg::locator_offset_missing,
                                                      locator.frame_offset, reader.storage_key()));
}

}  // namespace qs::pack::pack_v3
