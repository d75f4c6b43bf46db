/*
 * Builds repository files byte by byte and writes them under a root folder. The free functions lay
 * out packs: format 1 is one buffer with a JSON trailer, format 3 seals each blob as its own frame
 * and adds a sealed index. RepoWriter's constructor writes the config and, if asked, the key file;
 * its add methods then seal content when there are keys and store it. Packs and shards are named
 * by the hash of their stored bytes, so sealing must come before hashing. The usual order is
 * packs, then record_of on the results, then add_shard.
 */
#include "support/repo_writer.h"

#include <zstd.h>

#include <fstream>
#include <stdexcept>

#include "backend/local/local_backend.h"
#include "crypto/constants.h"
#include "crypto/keys.h"
#include "crypto/sealed_file.h"
#include "hashing/blake3.h"
#include "json/record.h"
#include "pack/pack.h"
#include "records/repo/key_file.h"
#include "records/repo/repo_config.h"
#include "util/text.h"

namespace qs::test {
namespace {

// Least significant byte first on any host: 0x01020304 becomes 04 03 02 01.
void append_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void append_le64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
std::span<const uint8_t> span_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Turns an engine error into an exception, so a fixture that cannot be built stops the test at
// once.
template <class T>
T must(engine_error::Result<T> r) {
  if (!r.ok()) throw std::runtime_error("repo_writer: " + r.error().to_string());
  return std::move(r).value();
}

std::string stored_form(const PackBlob& blob) {
  // None keeps the content as it is; any other value means zstd. Hashes are taken of the content,
  // not of this form.
  if (blob.compression == BlobCompression::None) return blob.content;
  auto bytes = zstd_compress(blob.content);
  return {bytes.begin(), bytes.end()};
}

}  // namespace

std::vector<uint8_t> zstd_compress(std::string_view content) {
  // The bound is zstd's worst case for this size, so the output fits even if the content does not
  // shrink. The buffer is cut to the real length afterwards.
  std::vector<uint8_t> out(ZSTD_compressBound(content.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd_compress failed");
  out.resize(n);
  return out;
}

std::string blob_hash(std::string_view content) { return hashing::blake3_hex(content); }

// Magic, 4-byte version, then 8 bytes each for offset and length: 24 bytes with a 4-byte magic.
// The values are written unchecked, so they need not match a real trailer.
std::vector<uint8_t> pack_v1_footer(uint64_t trailer_offset, uint64_t trailer_len, uint32_t version,
                                    std::string_view magic) {
  std::vector<uint8_t> out(magic.begin(), magic.end());
  append_le32(out, version);
  append_le64(out, trailer_offset);
  append_le64(out, trailer_len);
  return out;
}

std::vector<uint8_t> assemble_pack_v1(std::string_view body, std::string_view trailer_json) {
  std::vector<uint8_t> out(body.begin(), body.end());
  out.insert(out.end(), trailer_json.begin(), trailer_json.end());
  // The trailer directly follows the body, so the body's size is its offset: a body of 100 bytes
  // and a trailer of 40 give 100 and 40.
  auto footer = pack_v1_footer(body.size(), trailer_json.size());
  out.insert(out.end(), footer.begin(), footer.end());
  return out;
}

PackV1Plaintext build_pack_v1(const std::vector<PackBlob>& blobs) {
  PackV1Plaintext out;
  std::string body;
  records::repo_records::PackTrailer trailer;
  for (const auto& blob : blobs) {
    std::string stored = stored_form(blob);
    // The body's size before appending is this blob's offset. Stored forms of 10 and 20 bytes get
    // offsets 0 and 10, and the trailer starts at 30. Moving the append above this line would
    // shift all offsets.
    trailer.entries.push_back(records::repo_records::PackEntry{blob_hash(blob.content), body.size(),
                                                               stored.size(), blob.content.size(),
                                                               blob.compression});
    body += stored;
  }
  out.entries = trailer.entries;
  out.trailer_offset = body.size();
  out.bytes = assemble_pack_v1(body, json::to_json(trailer));
  return out;
}

std::vector<uint8_t> encode_segment_index(
    const std::array<uint8_t, 32>& layout_digest,
    const std::vector<pack::pack_v3_layout::SegmentIndexEntry>& entries) {
  // The 32-byte digest and a 4-byte count come first. An entry with a 64-character hash then takes
  // 4 + 64 + 4 * 8 + 1 = 101 bytes, so an index of one entry has 137.
  std::vector<uint8_t> out(layout_digest.begin(), layout_digest.end());
  append_le32(out, static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    append_le32(out, static_cast<uint32_t>(e.hash.size()));
    out.insert(out.end(), e.hash.begin(), e.hash.end());
    append_le64(out, e.frame_offset);
    append_le64(out, e.frame_len);
    append_le64(out, e.stored_len);
    append_le64(out, e.uncompressed_len);
    out.push_back(e.compression);
  }
  return out;
}

std::array<uint8_t, 32> layout_digest_of(
    std::span<const uint8_t> frames,
    const std::vector<pack::pack_v3_layout::SegmentIndexEntry>& entries) {
  hashing::Blake3Hasher h;
  for (const auto& e : entries) {
    // Only the first 24 bytes of a frame and its two lengths are hashed, in entry order. A frame
    // must have at least 24 bytes from its offset, as subspan does not check the range.
    h.update(frames.subspan(e.frame_offset, 24));
    std::vector<uint8_t> lens;
    append_le64(lens, e.frame_len);
    append_le64(lens, e.stored_len);
    h.update(lens);
  }
  return h.finalize();
}

// The fields take 28 bytes plus the identifier. Version, count and positions are written as given,
// without a check against the pack.
std::vector<uint8_t> pack_v3_footer(const pack::pack_v3::PackIdentifier& id, uint32_t entry_count,
                                    uint64_t index_offset, uint64_t index_len, uint32_t version) {
  std::vector<uint8_t> out{'P', 'C', 'P', 'K'};
  append_le32(out, version);
  out.insert(out.end(), id.begin(), id.end());
  append_le32(out, entry_count);
  append_le64(out, index_offset);
  append_le64(out, index_len);
  return out;
}

std::vector<uint8_t> finish_pack_v3(
    const crypto::UnlockedKeySet& keys, const pack::pack_v3::PackIdentifier& id,
    std::vector<uint8_t> frames,
    const std::vector<pack::pack_v3_layout::SegmentIndexEntry>& entries,
    std::optional<std::array<uint8_t, 32>> digest) {
  auto subkey = crypto::derive_pack_v3_subkey(keys, id);
  uint32_t count = static_cast<uint32_t>(entries.size());
  // A given digest replaces the computed one, which allows an index that does not match its
  // frames. The entries must describe these frames, because the computed digest reads them at the
  // entries' offsets.
  auto plaintext = encode_segment_index(digest ? *digest : layout_digest_of(frames, entries), entries);
  // The index is sealed together with the repository id, pack identifier and entry count. The
  // footer below must carry the same identifier and count.
  auto sealed = must(crypto::sealed_file::seal_segment(
      subkey.view(), pack::pack_v3::segment_index_data(keys.repo_id(), id, count), plaintext));
  // Read before the index is appended, since the index starts where the frames end.
  uint64_t index_offset = frames.size();
  frames.insert(frames.end(), sealed.begin(), sealed.end());
  auto footer = pack_v3_footer(id, count, index_offset, sealed.size());
  frames.insert(frames.end(), footer.begin(), footer.end());
  return frames;
}

PackV3Bytes build_pack_v3(const crypto::UnlockedKeySet& keys, const std::vector<PackBlob>& blobs,
                          const pack::pack_v3::PackIdentifier& pack_identifier) {
  PackV3Bytes out;
  out.pack_identifier = pack_identifier;
  auto subkey = crypto::derive_pack_v3_subkey(keys, pack_identifier);
  // Fixed before the loop because each frame is sealed with its own position and the total count.
  // Adding or reordering blobs afterwards would need all frames sealed again.
  uint32_t count = static_cast<uint32_t>(blobs.size());
  std::vector<uint8_t> frames;
  for (uint32_t i = 0; i < count; ++i) {
    std::string stored = stored_form(blobs[i]);
    auto frame = must(crypto::sealed_file::seal_segment(
        subkey.view(), pack::pack_v3::segment_frame_data(keys.repo_id(), pack_identifier, i, count),
        span_of(stored)));
    // frames.size() is still the offset of this frame, as it is appended below. The frame length
    // counts sealed bytes; the stored length is the one before sealing.
    out.entries.push_back(pack::pack_v3_layout::SegmentIndexEntry{
        blob_hash(blobs[i].content), frames.size(), frame.size(), stored.size(),
        blobs[i].content.size(), pack::compression_code(blobs[i].compression)});
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  out.segment_index_offset = frames.size();
  out.bytes = finish_pack_v3(keys, pack_identifier, std::move(frames), out.entries);
  return out;
}

RepoWriter::RepoWriter(std::filesystem::path root) : RepoWriter(std::move(root), Options{}) {}

RepoWriter::RepoWriter(std::filesystem::path root, Options options)
    : root_(std::move(root)), options_(std::move(options)) {
  std::filesystem::create_directories(root_);
  // Plain repositories leave keys_ empty, and that is what seal() and store() test later.
  if (options_.encrypted) keys_ = crypto::derive_repo_key_set(options_.master_key, options_.repo_id);
  write_config();
  if (options_.encrypted && options_.write_key_file) write_key_file();
}

store::RepositoryStore RepoWriter::store() const {
  store::RepositoryStore store;
  store.backend = backend::local::open_local_backend(root_);
  store.keys = keys_;
  // Without keys the format is 2 whatever the options say. With keys, 3 stays 3 and anything up to
  // 2 becomes 2.
  store.pack_format = keys_ && options_.pack_format > 2 ? options_.pack_format : 2;
  return store;
}

// Creates parent folders as needed and replaces an existing file, so a test can overwrite any
// object with its own bytes.
void RepoWriter::put(std::string_view key, std::span<const uint8_t> bytes) const {
  auto path = root_ / std::string(key);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("repo_writer: cannot write " + path.string());
}

void RepoWriter::put(std::string_view key, std::string_view text) const { put(key, span_of(text)); }

void RepoWriter::put_artifact(std::string_view key, crypto::ArtifactKind kind,
                              std::string_view plaintext) const {
  put(key, seal(kind, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size())));
}

// Without keys the bytes are returned unchanged, so callers need no separate path for plain
// repositories. The kind picks the label used for sealing and must be the one the reader expects.
std::vector<uint8_t> RepoWriter::seal(crypto::ArtifactKind kind,
                                      std::span<const uint8_t> plaintext) const {
  if (!keys_) return {plaintext.begin(), plaintext.end()};
  return must(
      crypto::sealed_file::seal_buffer(keys_->encryption_subkey(), keys_->label(kind), plaintext));
}

void RepoWriter::write_config() const {
  records::repo_records::RepoConfig config;
  config.version = 2;
  config.machine_name = options_.machine_name;
  config.hash_algo = "blake3";
  config.created = "2024-05-01T10:00:00+00:00";
  if (options_.encrypted) {
    // Carries the same repo_id the keys were derived from; with another id a reader would derive
    // different keys.
    config.encryption = records::repo_records::EncryptionConfig{
        true, "xchacha20poly1305", "argon2id", 1, options_.repo_id, options_.pack_format};
  } else {
    config.lineage_id = "fedcba9876543210fedcba9876543210";
  }
  put("config.json", json::to_pretty_document(config));
}

// Wraps the one master key twice, under a key from the passphrase and under one from the recovery
// key, so either slot can unlock the repository.
void RepoWriter::write_key_file() const {
  // The smallest Argon2 parameters keys.json accepts keep fixtures fast.
  std::array<uint8_t, 16> salt{};
  salt.fill(0x5a);
  // The salt and the numbers 8, 1, 1 are written again into the slot below. Both places must
  // agree, or the right passphrase gives the wrong key.
  auto kek = must(crypto::keys::derive_passphrase_kek(options_.passphrase, salt, 8, 1, 1));
  auto wrapped = must(crypto::sealed_file::seal_buffer(
      kek.view(), crypto::constants::k_key_slot_label, options_.master_key));
  auto recovery_kek = crypto::keys::derive_recovery_kek(options_.recovery_key);
  if (!recovery_kek) throw std::runtime_error("repo_writer: recovery key does not decode");
  auto recovery_wrapped = must(crypto::sealed_file::seal_buffer(
      recovery_kek->view(), crypto::constants::k_key_slot_label, options_.master_key));
  records::repo_records::KeyFile file;
  file.slots.push_back(records::repo_records::KeySlot{records::repo_records::KeySlotPassphrase{
      util::text::to_hex(salt), 8, 1, 1, util::text::to_hex(wrapped)}});
  std::array<uint8_t, 16> recovery_salt{};
  // Only recorded in the slot: the recovery key was derived above without a salt.
  recovery_salt.fill(0xa5);
  file.slots.push_back(records::repo_records::KeySlot{records::repo_records::KeySlotRecoveryKey{
      util::text::to_hex(recovery_salt), util::text::to_hex(recovery_wrapped)}});
  put("keys.json", json::to_pretty_document(file));
}

WrittenPack RepoWriter::add_pack_bytes(std::vector<uint8_t> stored) {
  WrittenPack out;
  // Takes the final, already sealed bytes. Hashing and writing come before the move, which empties
  // the vector.
  out.id = hashing::blake3_hex(stored);
  out.key = *pack::pack_storage_key(out.id);
  put(out.key, stored);
  out.stored = std::move(stored);
  return out;
}

WrittenPack RepoWriter::add_pack_v1(const std::vector<PackBlob>& blobs) {
  PackV1Plaintext plain = build_pack_v1(blobs);
  WrittenPack out = add_pack_bytes(seal(crypto::ArtifactKind::pack, plain.bytes));
  for (const auto& e : plain.entries) {
    // The offset counts within the unsealed pack, because format 1 is sealed as a whole. The two
    // zeros are the frame offset and length, which only format 3 uses.
    out.blobs.push_back(records::repo_records::BlobRef{e.hash, e.offset, e.len, e.uncompressed_len,
                                                       e.compression, 0, 0});
  }
  return out;
}

WrittenPack RepoWriter::add_pack_v3(const std::vector<PackBlob>& blobs) {
  if (!keys_) throw std::runtime_error("repo_writer: format-3 packs need an encrypted repository");
  pack::pack_v3::PackIdentifier id{};
  id.fill(0x33);
  // The counter gives packs from one writer different identifiers: 300 gives 0x2c and 0x01 in the
  // first two bytes. Only 16 bits are used, so they repeat after 65536 packs.
  id[0] = static_cast<uint8_t>(++pack_counter_);
  id[1] = static_cast<uint8_t>(pack_counter_ >> 8);
  PackV3Bytes built = build_pack_v3(*keys_, blobs, id);
  WrittenPack out = add_pack_bytes(std::move(built.bytes));
  for (const auto& e : built.entries) {
    // The offset is 0 because a frame holds just one blob; the frame offset and length locate it
    // in the pack.
    out.blobs.push_back(records::repo_records::BlobRef{e.hash, 0, e.stored_len, e.uncompressed_len,
                                                       pack::compression_from_code(e.compression),
                                                       e.frame_offset, e.frame_len});
  }
  return out;
}

// The text is not parsed, so a test can store a malformed shard. The returned name is the hash of
// the sealed bytes, not of the text.
std::string RepoWriter::add_shard_text(std::string_view json) {
  std::vector<uint8_t> stored = seal(crypto::ArtifactKind::index, span_of(json));
  std::string identity = hashing::blake3_hex(stored);
  put("index/" + identity + ".json", stored);
  return identity;
}

std::string RepoWriter::add_shard(
    const std::vector<records::repo_records::PackIndexRecord>& records) {
  return add_shard_text(json::to_json(records));
}

// The caller chooses the id, so adding the same id again replaces the snapshot.
void RepoWriter::add_snapshot_text(std::string_view id, std::string_view json) {
  put("snapshots/" + std::string(id) + ".json",
      seal(crypto::ArtifactKind::snapshot, span_of(json)));
}

records::repo_records::PackIndexRecord RepoWriter::record_of(const WrittenPack& pack) {
  return records::repo_records::PackIndexRecord{pack.id, pack.blobs};
}

}  // namespace qs::test
