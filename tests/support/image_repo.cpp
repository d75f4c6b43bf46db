/*
 * Creates image blocks, packs, manifests and sets in a test repository, and builds the records
 * that describe them. A block is framed first, then turned into its stored form by the repository
 * writer, which also puts the bytes in place. Blocks are identified by the hash of their raw
 * content, which is how manifests and pack indexes refer to them. The chain builders work in
 * memory only: captures come first, set records are copied from the finished captures, and
 * `put_chain` writes the result.
 */
#include "support/image_repo.h"

#include <gtest/gtest.h>

#include <set>

#include "hashing/blake3.h"
#include "image/image_object.h"
#include "json/record.h"
#include "store/object_store.h"

namespace qs::test {

namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Two folder levels come from the first four characters of the id: "abcd12" in folder "x" becomes
// "x/ab/cd/abcd12".
std::string shard_key(std::string_view folder, const std::string& id, std::string_view suffix = "") {
  return std::string(folder) + "/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id + std::string(suffix);
}

}  // namespace

// The layout is the magic, a byte 1, a byte telling zstd (1) from raw (0), the size as 8 bytes
// with the lowest first, then the payload. The size is that of the raw block even when the payload
// is compressed: 300 is stored as 2C 01 and six zero bytes.
std::vector<uint8_t> image_frame(std::string_view raw, FrameKind kind) {
  std::vector<uint8_t> out(image::image_object::k_frame_magic.begin(),
                           image::image_object::k_frame_magic.end());
  out.push_back(1);
  out.push_back(kind == FrameKind::zstd ? 1 : 0);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(uint64_t{raw.size()} >> (8 * i)));
  std::vector<uint8_t> payload = kind == FrameKind::zstd ? zstd_compress(raw) : bytes_of(raw);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::filesystem::path ImageRepoWriter::add_loose_block(std::string_view raw, FrameKind kind) const {
  const store::ObjectStore objects = store::open_object_store(writer_.root() / "objects", writer_.keys());
  // The path comes from the hash of the raw block, not of the frame, so the raw and zstd frames of
  // one block share a path.
  const std::filesystem::path file = store::object_path(objects, hashing::blake3_hex(raw));
  std::filesystem::create_directories(file.parent_path());
  const std::string key = std::filesystem::relative(file, writer_.root()).generic_string();
  writer_.put(key, writer_.stored_form(crypto::ArtifactKind::image_object, image_frame(raw, kind)));
  return file;
}

void ImageRepoWriter::replace_loose_block(const std::filesystem::path& file, std::string_view raw,
                                          FrameKind kind) const {
  // The key is taken from the existing path, not from the new content. The new frame is itself
  // well formed, and only its hash disagrees with the name.
  const std::string key = std::filesystem::relative(file, writer_.root()).generic_string();
  writer_.put(key, writer_.stored_form(crypto::ArtifactKind::image_object, image_frame(raw, kind)));
}

// The entries are written as given and not checked against `plaintext`, so a test can describe
// wrong offsets or sizes. Offsets count within the plaintext, before any sealing.
std::string ImageRepoWriter::add_image_pack_bytes(const std::vector<uint8_t>& plaintext,
                                                  const std::vector<IndexEntry>& entries) const {
  std::vector<uint8_t> stored = writer_.stored_form(crypto::ArtifactKind::pack, plaintext);
  // The id covers the stored bytes, so the stored form must be made first; hashing the plaintext
  // would give another id whenever the two differ.
  const std::string id = hashing::blake3_hex(stored);
  writer_.put(shard_key("image-packs/data", id), stored);
  std::string json = R"({"version":1,"pack_id":")" + id + R"(","entries":[)";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // The first literal is wrapped in std::string because two plain C strings cannot be joined
    // with +. The compression field stays "none" even for zstd frames, as the frame carries its
    // own compression byte.
    json += (i ? "," : "") + std::string(R"({"hash":")") + e.hash + R"(","offset":)" + std::to_string(e.offset) +
            R"(,"stored_size":)" + std::to_string(e.stored_size) + R"(,"plaintext_size":)" +
            std::to_string(e.plaintext_size) + R"(,"compression":"none"})";
  }
  json += "]}";
  writer_.put_artifact(shard_key("image-packs/index", id, ".json"), crypto::ArtifactKind::index,
                       json);
  return id;
}

std::string ImageRepoWriter::add_image_pack(const std::vector<std::string>& blocks, FrameKind kind) const {
  std::vector<uint8_t> plaintext;
  std::vector<IndexEntry> entries;
  for (const auto& raw : blocks) {
    std::vector<uint8_t> frame = image_frame(raw, kind);
    // The offset is the pack's size before this frame is appended, so this must come before the
    // insert. The first block gets 0, the second the length of the first frame. The stored size
    // includes the frame header, the plaintext size does not.
    entries.push_back({hashing::blake3_hex(raw), plaintext.size(), frame.size(), raw.size()});
    plaintext.insert(plaintext.end(), frame.begin(), frame.end());
  }
  return add_image_pack_bytes(plaintext, entries);
}

void ImageRepoWriter::put_document(std::string_view key, std::string_view json) const {
  writer_.put_artifact(key, crypto::ArtifactKind::image_manifest, json);
}

void ImageRepoWriter::put_manifest(const ImageCaptureManifest& manifest, bool mirror) const {
  // Serialised once, so the manifest and its mirror carry the same text. With `mirror` false, a
  // mirror written earlier stays as it was.
  const std::string json = json::to_json(manifest);
  put_document("images/manifests/" + manifest.backup_id + ".json", json);
  if (mirror) put_document("metadata/image-manifests/" + manifest.backup_id + ".json", json);
}

void ImageRepoWriter::put_set(const ImageSetManifest& set) const {
  put_document("images/" + set.set_id + ".json", json::to_json(set));
}

void ImageRepoWriter::put_chain(const SoundChain& chain) const {
  for (const auto& content : chain.block_contents) add_loose_block(content);
  for (const auto& manifest : chain.manifests) put_manifest(manifest);
  put_set(chain.set);
}

// Total bytes add up whole partition sizes, not the captured blocks, and objects are counted once
// per distinct hash. A capture with a single changed block of the 40-byte partition thus has 40
// bytes, 1 block and 1 object. Counting starts from zero, so repeated calls are harmless.
void recount(ImageCaptureManifest& manifest) {
  manifest.total_bytes = 0;
  manifest.block_count = 0;
  std::set<std::string> hashes;
  for (const auto& partition : manifest.partitions) {
    manifest.total_bytes += partition.size_bytes;
    manifest.block_count += partition.blocks.size();
    for (const auto& block : partition.blocks) hashes.insert(block.hash);
  }
  manifest.object_count = hashes.size();
}

ImageCaptureManifest test_capture(std::string id, std::string set_id, ImageBackupKind kind, uint64_t sequence,
                                  const std::vector<std::string>& required, const std::vector<TestBlock>& blocks) {
  ImageCaptureManifest m;
  m.version = 1;
  m.backup_id = std::move(id);
  m.set_id = std::move(set_id);
  m.kind = kind;
  m.dependency.sequence = sequence;
  // With {"f1", "d1"} the base is "f1" and the parent "d1". An empty list, as for a full image,
  // leaves these fields at their defaults.
  if (!required.empty()) {
    m.dependency.base_full_id = required.front();
    m.dependency.parent_id = required.back();
    m.dependency.required_base_ids = required;
  }
  m.created_at = "2026-01-01T00:00:00Z";
  m.source_platform = "windows";
  records::image_records::DiskInfo disk;
  disk.id = "disk0";
  disk.name = "Disk 0";
  disk.size_bytes = 100;
  records::image_records::PartitionInfo partition;
  partition.id = "p1";
  partition.disk_id = "disk0";
  partition.offset_bytes = 10;
  partition.size_bytes = 40;
  // push_back stores a copy, so the partition must be complete before it joins the disk, and the
  // disk before it joins the manifest.
  disk.partitions.push_back(partition);
  m.disks.push_back(disk);
  records::image_records::ImagePartitionCapture capture;
  capture.partition_id = "p1";
  capture.disk_id = "disk0";
  capture.size_bytes = 40;
  capture.block_size_bytes = 16;
  for (const auto& block : blocks) {
    // Ordinal 2 starts at 32 and gets min(16, 8) = 8 bytes. Ordinals must stay within 0 to 2,
    // because 40 - offset is unsigned and would wrap at 3. The length ignores the content's real
    // size, so contents should fit.
    const uint64_t offset = block.ordinal * 16;
    capture.blocks.push_back({block.ordinal, offset, std::min<uint64_t>(16, 40 - offset), hashing::blake3_hex(block.content)});
  }
  m.partitions.push_back(capture);
  recount(m);
  return m;
}

// Totals are copied, so after changing a manifest call `recount` first and then make the record
// anew.
ImageBackupRecord record_of(const ImageCaptureManifest& manifest, bool complete) {
  ImageBackupRecord r;
  r.id = manifest.backup_id;
  r.set_id = manifest.set_id;
  r.kind = manifest.kind;
  r.sequence = manifest.dependency.sequence;
  r.dependency = manifest.dependency;
  r.complete = complete;
  r.capture_manifest_id = manifest.backup_id;
  r.total_bytes = manifest.total_bytes;
  r.block_count = manifest.block_count;
  r.object_count = manifest.object_count;
  return r;
}

ImageSetManifest test_set(std::string set_id, std::vector<ImageBackupRecord> records) {
  ImageSetManifest set;
  set.version = 1;
  set.set_id = std::move(set_id);
  set.created_at = "2026-01-01T00:00:00Z";
  // With its offset this is 23:00 UTC on January 1, still later than the creation time.
  set.updated_at = "2026-01-02T00:00:00+01:00";
  set.backups = std::move(records);
  return set;
}

SoundChain sound_chain() {
  SoundChain chain;
  // Block sizes follow the partition: 16, 16 and the 8-byte tail.
  chain.block_contents = {"full block zero.", "full block one..", "fulltail", "diff block one..", "incrtail"};
  const auto& c = chain.block_contents;
  chain.manifests.push_back(
      test_capture("f1", "set1", ImageBackupKind::full, 1, {}, {{0, c[0]}, {1, c[1]}, {2, c[2]}}));
  chain.manifests.push_back(test_capture("d1", "set1", ImageBackupKind::differential, 2, {"f1"}, {{1, c[3]}}));
  // Seen from "i1", block 0 comes from "f1", block 1 from "d1" and block 2 from "i1" itself.
  chain.manifests.push_back(test_capture("i1", "set1", ImageBackupKind::incremental, 3, {"f1", "d1"}, {{2, c[4]}}));
  std::vector<ImageBackupRecord> records;
  for (const auto& m : chain.manifests) records.push_back(record_of(m));
  chain.set = test_set("set1", std::move(records));
  return chain;
}

SoundChain incremental_chain(size_t links) {
  SoundChain chain;
  // Each block's content names its link and fills the block: 16, 16 and the 8-byte tail.
  auto content = [](size_t link, uint64_t ordinal) {
    std::string text = "L" + std::to_string(link) + "b" + std::to_string(ordinal);
    // Link 5 rewrites block 2, giving "L5b2" padded with dots to 8 bytes. The link number keeps
    // contents distinct between links.
    text.resize(ordinal == 2 ? 8 : 16, '.');
    return text;
  };
  std::vector<TestBlock> full;
  for (uint64_t ordinal = 0; ordinal < 3; ++ordinal) {
    full.push_back({ordinal, content(1, ordinal)});
    chain.block_contents.push_back(full.back().content);
  }
  chain.manifests.push_back(test_capture("f1", "set1", ImageBackupKind::full, 1, {}, full));
  std::vector<std::string> required{"f1"};
  // Links 2, 3 and 4 rewrite blocks 2, 0 and 1. With `links` at 0 or 1 the loop does not run and
  // only "f1" remains.
  for (size_t link = 2; link <= links; ++link) {
    const uint64_t ordinal = link % 3;
    TestBlock block{ordinal, content(link, ordinal)};
    chain.block_contents.push_back(block.content);
    const std::string id = "i" + std::to_string(link);
    chain.manifests.push_back(test_capture(id, "set1", ImageBackupKind::incremental, link, required, {block}));
    // Added after the capture is built, so a backup never lists itself: "i4" requires "f1", "i2"
    // and "i3".
    required.push_back(id);
  }
  std::vector<ImageBackupRecord> records;
  records.reserve(chain.manifests.size());
  for (const auto& m : chain.manifests) records.push_back(record_of(m));
  chain.set = test_set("set1", std::move(records));
  return chain;
}

}  // namespace qs::test
