// Writers of repository folders for tests, self-test fixtures and benchmarks: config.json,
// optional keys.json, snapshots, packs of format 1 (plain or sealed whole) and format 3, and
// durable pack-index shards, in exactly the formats the engine reads.
//
// Pack builders are pure functions returning bytes and the layout they wrote, so tests can damage
// the bytes at known offsets before storing them. RepoWriter puts them under the keys the engine
// expects and hands back a RepositoryStore over the folder. Test-only code; one thread per writer.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/key_set.h"
#include "pack_index/blob_location.h"
#include "pack/pack_v3.h"
#include "records/repo/pack_records.h"
#include "store/repo_store/repository_store.h"

namespace qs::test {

using records::repo_records::BlobCompression;

// One blob to put in a pack: its content and how it is stored.
struct PackBlob {
  std::string content;
  BlobCompression compression = BlobCompression::None;
};

std::vector<uint8_t> zstd_compress(std::string_view content);
std::string blob_hash(std::string_view content);

// ---- format 1 ----

// A 24-byte footer: magic, version, trailer offset and length.
std::vector<uint8_t> pack_v1_footer(uint64_t trailer_offset, uint64_t trailer_len, uint32_t version = 1,
                                    std::string_view magic = "PCPK");
struct PackV1Plaintext {
  std::vector<uint8_t> bytes;  // blobs, trailer, footer
  std::vector<records::repo_records::PackEntry> entries;
  uint64_t trailer_offset = 0;
};
PackV1Plaintext build_pack_v1(const std::vector<PackBlob>& blobs);
// A pack of exactly these blob bytes followed by this trailer text and a footer for it.
std::vector<uint8_t> assemble_pack_v1(std::string_view body, std::string_view trailer_json);

// ---- format 3 ----

struct PackV3Bytes {
  std::vector<uint8_t> bytes;
  std::vector<pack::pack_v3_layout::SegmentIndexEntry> entries;
  pack::pack_v3::PackIdentifier pack_identifier{};
  uint64_t segment_index_offset = 0;
};
// The plaintext of a segment index: digest, count, entries.
std::vector<uint8_t> encode_segment_index(
    const std::array<uint8_t, 32>& layout_digest,
    const std::vector<pack::pack_v3_layout::SegmentIndexEntry>& entries);
std::array<uint8_t, 32> layout_digest_of(
    std::span<const uint8_t> frames,
    const std::vector<pack::pack_v3_layout::SegmentIndexEntry>& entries);
std::vector<uint8_t> pack_v3_footer(const pack::pack_v3::PackIdentifier& id, uint32_t entry_count,
                                    uint64_t index_offset, uint64_t index_len,
                                    uint32_t version = 3);
PackV3Bytes build_pack_v3(const crypto::UnlockedKeySet& keys, const std::vector<PackBlob>& blobs,
                          const pack::pack_v3::PackIdentifier& pack_identifier);
// Reseals a segment index over `entries` with the digest computed over `frames` and appends the
// footer: for tests that rearrange frames and want everything else consistent.
std::vector<uint8_t> finish_pack_v3(
    const crypto::UnlockedKeySet& keys, const pack::pack_v3::PackIdentifier& id,
    std::vector<uint8_t> frames,
    const std::vector<pack::pack_v3_layout::SegmentIndexEntry>& entries,
    std::optional<std::array<uint8_t, 32>> digest = std::nullopt);

// ---- repositories ----

struct WrittenPack {
  std::string id;
  std::string key;
  std::vector<uint8_t> stored;
  std::vector<records::repo_records::BlobRef> blobs;  // as a shard record lists them
};

class RepoWriter {
 public:
  struct Options {
    std::string machine_name = "test-machine";
    bool encrypted = false;
    uint32_t pack_format = 2;  // 2 or 3 when encrypted
    std::string repo_id = "0123456789abcdef0123456789abcdef";
    std::string passphrase = "correct horse";
    std::string recovery_key = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::array<uint8_t, 32> master_key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    bool write_key_file = true;
  };

  // Creates `root` (if needed) and writes config.json (and keys.json when encrypted).
  explicit RepoWriter(std::filesystem::path root);
  RepoWriter(std::filesystem::path root, Options options);

  const std::filesystem::path& root() const { return root_; }
  const Options& options() const { return options_; }
  // The key set of an encrypted repository, else nullptr.
  const std::shared_ptr<const crypto::UnlockedKeySet>& keys() const { return keys_; }
  // A store over the folder, carrying the keys when encrypted.
  store::RepositoryStore store() const;

  // Stores bytes under a repository key as they are.
  void put(std::string_view key, std::span<const uint8_t> bytes) const;
  void put(std::string_view key, std::string_view text) const;
  // Stores plaintext under a repository key, sealed for `kind` when the repository is encrypted.
  void put_artifact(std::string_view key, crypto::ArtifactKind kind,
                    std::string_view plaintext) const;
  // The stored form of plaintext of `kind`: sealed when encrypted, else unchanged.
  std::vector<uint8_t> stored_form(crypto::ArtifactKind kind,
                                   std::span<const uint8_t> plaintext) const {
    return seal(kind, plaintext);
  }

  // A format-1 pack (sealed whole when encrypted).
  WrittenPack add_pack_v1(const std::vector<PackBlob>& blobs);
  // A format-3 pack (encrypted repositories only).
  WrittenPack add_pack_v3(const std::vector<PackBlob>& blobs);
  // Stores already-built pack bytes under their identity.
  WrittenPack add_pack_bytes(std::vector<uint8_t> stored);

  // A shard of these records (compact JSON, sealed when encrypted); returns its identity.
  std::string add_shard(const std::vector<records::repo_records::PackIndexRecord>& records);
  // A shard of exactly this JSON text.
  std::string add_shard_text(std::string_view json);
  // A snapshot manifest text under snapshots/<id>.json (sealed when encrypted).
  void add_snapshot_text(std::string_view id, std::string_view json);

  static records::repo_records::PackIndexRecord record_of(const WrittenPack& pack);

 private:
  std::vector<uint8_t> seal(crypto::ArtifactKind kind, std::span<const uint8_t> plaintext) const;
  void write_config() const;
  void write_key_file() const;

  std::filesystem::path root_;
  Options options_;
  std::shared_ptr<const crypto::UnlockedKeySet> keys_;
  uint32_t pack_counter_ = 0;
};

}  // namespace qs::test
