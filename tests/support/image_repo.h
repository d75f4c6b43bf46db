// Disk-image backups written into a test repository the way the desktop application keeps
// them: capture manifests with their mirrors, image sets, capture checkpoints with block-delta
// files, image blocks as loose objects (framed raw or zstd, sealed and keyed-named when the
// repository is encrypted) and image data packs with their indexes. Documents are built as
// records and written with the record layer, so tests change a field and write again. Test-only
// code; one thread per writer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "records/image/image_capture.h"
#include "records/image/image_checkpoint.h"
#include "records/image/image_set.h"
#include "support/repo_writer.h"

namespace qs::test {

using records::image_records::ImageBackupKind;
using records::image_records::ImageBackupRecord;
using records::image_records::ImageCaptureManifest;
using records::image_records::ImageSetManifest;

enum class FrameKind { raw, zstd };

// The stored frame of a raw block.
std::vector<uint8_t> image_frame(std::string_view raw, FrameKind kind);

// One block of a sound test chain: its content and where it is stored.
struct TestBlock {
  uint64_t ordinal = 0;
  std::string content;
};

struct SoundChain;

class ImageRepoWriter {
 public:
  explicit ImageRepoWriter(const RepoWriter& writer) : writer_(writer) {}

  // The loose object of a block; returns its path.
  std::filesystem::path add_loose_block(std::string_view raw, FrameKind kind = FrameKind::raw) const;
  // Stores the frame of `raw` in place of an existing loose object file (a block whose content
  // no longer matches its name, in plain and sealed repositories alike).
  void replace_loose_block(const std::filesystem::path& file, std::string_view raw,
                           FrameKind kind = FrameKind::raw) const;
  // One image data pack holding these blocks' frames in order, and its index; returns the pack
  // id. Ids are the BLAKE3 of the stored pack.
  std::string add_image_pack(const std::vector<std::string>& blocks, FrameKind kind = FrameKind::raw) const;
  // A data pack of exactly these plaintext bytes (sealed when encrypted), and an index of these
  // entries; returns the pack id.
  struct IndexEntry {
    std::string hash;
    uint64_t offset = 0, stored_size = 0, plaintext_size = 0;
  };
  std::string add_image_pack_bytes(const std::vector<uint8_t>& plaintext, const std::vector<IndexEntry>& entries) const;

  // images/manifests/<id>.json and, unless `mirror` is false, metadata/image-manifests/<id>.json.
  void put_manifest(const ImageCaptureManifest& manifest, bool mirror = true) const;
  void put_set(const ImageSetManifest& set) const;
  // Every block of `chain` as a loose object, its manifests with their mirrors, and its set.
  void put_chain(const SoundChain& chain) const;
  // Any document under a repository key, sealed as an image document when encrypted.
  void put_document(std::string_view key, std::string_view json) const;

  std::filesystem::path path(std::string_view key) const { return writer_.root() / std::string(key); }

 private:
  const RepoWriter& writer_;
};

// A capture manifest of one disk "disk0" (size 100) with one partition "p1" (offset 10, size 40,
// block size 16: three blocks of 16, 16 and 8 bytes) carrying `blocks`; the totals, the
// dependency identity for the kind and the sequence are filled in. `required` lists the chain in
// front of it (full image first).
ImageCaptureManifest test_capture(std::string id, std::string set_id, ImageBackupKind kind, uint64_t sequence,
                                  const std::vector<std::string>& required, const std::vector<TestBlock>& blocks);
// The complete set record that binds a capture.
ImageBackupRecord record_of(const ImageCaptureManifest& manifest, bool complete = true);
ImageSetManifest test_set(std::string set_id, std::vector<ImageBackupRecord> records);
// Recomputes a manifest's totals from its partitions.
void recount(ImageCaptureManifest& manifest);

// A sound set "set1" of full image "f1" (blocks 0 to 2), differential "d1" (a new block 1) and
// incremental "i1" (a new block 2): the distinct block contents, in chain order.
struct SoundChain {
  std::vector<ImageCaptureManifest> manifests;
  ImageSetManifest set;
  std::vector<std::string> block_contents;
};
SoundChain sound_chain();

// A sound set "set1" of `links` backups: full image "f1" (blocks 0 to 2), then incrementals
// "i2" to "i<links>", each depending on every backup before it and rewriting block
// (its number % 3) with content of its own. The distinct block contents, in chain order.
SoundChain incremental_chain(size_t links);

}  // namespace qs::test
