/*
 * Assembles a small backup repository from one source disk: it writes the disk image and its
 * captures, then makes an external member file and a matching record for each backup. add_backup
 * reads block contents from the image as it stands at that moment, so the full backup has to be
 * added before the incremental's changes are written to the disk. The manifests, records, block
 * contents and set pile up in the fixture's fields, and the constructor stores loose blocks,
 * manifests and set once all backups are in.
 */
#include "support/external_artifact_repo.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "hashing/blake3.h"
#include "support/disk_image.h"

namespace qs::test {

namespace {

namespace fs = std::filesystem;
using records::image_records::DiskInfo;
using records::image_records::ExternalImageExportReport;
using records::image_records::ImageBlockRef;
using records::image_records::ImagePartitionCapture;
using records::image_records::PartitionInfo;
using records::image_records::PartitionRole;
using records::image_records::PartitionTableKind;

PartitionInfo partition(std::string id, uint64_t offset, uint64_t size, PartitionRole role, bool boot = false) {
  PartitionInfo p;
  p.id = std::move(id);
  p.disk_id = "disk0";
  p.offset_bytes = offset;
  p.size_bytes = size;
  p.role = role;
  p.required_for_boot = boot;
  return p;
}

}  // namespace

// Replaces a file that exists already. The folders come first because fopen does not create them.
void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot create " + path.string());
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

DiskInfo external_artifact_disk() {
  DiskInfo d;
  d.id = "disk0";
  d.name = "Disk 0";
  d.partition_table = PartitionTableKind::mbr;
  d.size_bytes = 64 * 1024;
  d.logical_sector_size = 512;
  d.mbr_disk_signature = 0x1234ABCD;
  // "p1" is 16896 bytes long and ends at 20992, before "p2" starts at 24576; "p2" ends at 32768,
  // well inside the 65536-byte disk. The 4096 bytes in front of "p1" hold the MBR and become the
  // boot track.
  d.partitions.push_back(partition("p1", 4096, 4 * k_external_block + 512, PartitionRole::windows, true));
  d.partitions.push_back(partition("p2", 24576, 2 * k_external_block, PartitionRole::data));
  return d;
}

std::vector<uint8_t> SourceDisk::read(uint64_t offset, uint64_t length) const {
  return SparseImage::existing(image).read_at(offset, length);
}

// Block offsets count from the partition's start: block 1 of "p2" is read at 24576 + 4096 = 28672.
std::vector<uint8_t> SourceDisk::block(size_t p, const ImageBlockRef& b) const {
  return read(layout(p).offset_bytes + b.offset_bytes, b.size_bytes);
}

// `blocks` runs parallel to the disk's partitions and needs a list for each of them, an empty one
// where nothing is stored. The bytes come from the image, not from the captures, so the image must
// be in the state the member is to hold.
ExternalDiskSpec SourceDisk::external(const std::vector<std::vector<ImageBlockRef>>& blocks) const {
  ExternalDiskSpec spec;
  spec.signature = disk.id;
  spec.disk_number = 0;
  spec.disk_size = disk.size_bytes;
  spec.boot_track = read(0, layout(0).offset_bytes);
  for (size_t p = 0; p < disk.partitions.size(); ++p) {
    ExternalPartitionSpec part;
    // Partition numbers start at 1, while `p` counts from 0.
    part.partition_number = p + 1;
    part.block_size = k_external_block;
    part.geometry_start = layout(p).offset_bytes;
    part.length = layout(p).size_bytes;
    for (const auto& b : blocks[p]) {
      std::vector<uint8_t> data = block(p, b);
      // Empty data makes the writer keep a slot without stored bytes, as for block 3 of "p1".
      if (std::all_of(data.begin(), data.end(), [](uint8_t x) { return x == 0; })) data.clear();
      // Without a file number of its own, the block is taken to lie in the member being written.
      part.blocks.push_back({static_cast<uint32_t>(b.ordinal), std::move(data), std::nullopt});
    }
    spec.partitions.push_back(std::move(part));
  }
  return spec;
}

ExternalArtifactRepo::ExternalArtifactRepo(const fs::path& root, const fs::path& disk_image, bool with_delta,
                                           ExternalMemberOptions options)
    : writer(root), images(writer) {
  source.image = disk_image;
  source.captures = write_disk_image(source.image, source.disk, k_external_block);

  std::vector<std::vector<ImageBlockRef>> all;
  for (const auto& c : source.captures) all.push_back(c.blocks);
  // Has to run before the image is changed below, since the member and the block contents are read
  // from it.
  add_backup(test_capture("f1", "set1", ImageBackupKind::full, 1, {}, {}), source.captures,
             member_spec(1, 0, false, all, options));

  if (with_delta) {
    // Works on a copy: `source.captures` keeps describing the full backup, even though the image
    // holds the incremental's state afterwards.
    std::vector<ImagePartitionCapture> changed = source.captures;
    std::vector<std::vector<ImageBlockRef>> delta(changed.size());
    // Pairs of partition index and block ordinal: block 1 of "p1" and block 0 of "p2".
    for (auto [p, ordinal] : {std::pair<size_t, uint64_t>{0, 1}, {1, 0}}) {
      ImageBlockRef b = source.captures[p].blocks[ordinal];
      // The fill is 0xA0 for "p1" and 0xA1 for "p2", and byte 7 holds the ordinal, so the two new
      // blocks differ from each other and are not all zero.
      std::vector<uint8_t> bytes(b.size_bytes, static_cast<uint8_t>(0xA0 + p));
      bytes[7] = static_cast<uint8_t>(ordinal);
      SparseImage::existing(source.image).write_at(source.layout(p).offset_bytes + b.offset_bytes, bytes);
      // Ordinal, offset and size carry over from the full capture; only the hash is new and must
      // match the bytes just written.
      b.hash = hashing::blake3_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      delta[p].push_back(b);
    }
    // A partition of the incremental lists its changed blocks alone.
    for (size_t p = 0; p < changed.size(); ++p) changed[p].blocks = delta[p];
    add_backup(test_capture("i1", "set1", ImageBackupKind::incremental, 2, {"f1"}, {}), changed,
               member_spec(2, 1, true, delta, options));
  }
  // The map is keyed by hash, so content that occurs in several blocks or backups becomes one
  // loose object.
  for (const auto& [hash, content] : block_contents) loose.push_back(images.add_loose_block(content));
  for (const auto& m : manifests) images.put_manifest(m);
  images.put_set(set);
}

ExternalMemberSpec ExternalArtifactRepo::member_spec(uint16_t file_number, uint64_t increment, bool delta,
                                                     const std::vector<std::vector<ImageBlockRef>>& blocks,
                                                     const ExternalMemberOptions& options) const {
  ExternalMemberSpec spec;
  spec.file_number = file_number;
  spec.increment_number = increment;
  spec.delta_index = delta;
  spec.zstd = options.zstd;
  spec.passphrase = options.passphrase;
  spec.disks = {source.external(blocks)};
  if (options.other_first_block) {
    // Alters the member's data alone; the image and the captured hashes stay as they are. The
    // incremental holds no block 0 of "p1", so there the loop changes nothing, and a block without
    // data stays empty.
    for (auto& b : spec.disks[0].partitions[0].blocks) {
      if (b.ordinal == 0) std::fill(b.data.begin(), b.data.end(), uint8_t{0x5C});
    }
  }
  return spec;
}

// `captures` and `spec` must describe the same blocks; the member is written from `spec`, the
// manifest and loose contents from `captures`.
void ExternalArtifactRepo::add_backup(ImageCaptureManifest manifest, const std::vector<ImagePartitionCapture>& captures,
                                      const ExternalMemberSpec& spec) {
  manifest.disks = {source.disk};
  manifest.partitions = captures;
  recount(manifest);
  for (size_t p = 0; p < captures.size(); ++p) {
    for (const auto& b : captures[p].blocks) {
      std::vector<uint8_t> bytes = source.block(p, b);
      // A hash seen before keeps its first entry.
      block_contents.emplace(b.hash, std::string(bytes.begin(), bytes.end()));
    }
  }
  const std::string relative = "images/external/set1/" + manifest.backup_id + ".mrimgx";
  std::vector<uint8_t> member = write_external_member(spec);
  members.push_back(writer.root() / relative);
  write_file(members.back(), member);

  ExternalImageExportReport report;
  report.backup_id = manifest.backup_id;
  // A Windows-style path that is only recorded; the file itself is written at `relative` under the
  // repository root.
  report.output_path = "D:\\Backups\\repo\\images\\external\\set1\\" + manifest.backup_id + ".mrimgx";
  report.repo_managed = true;
  report.repo_relative_path = relative;
  report.bytes_written = member.size();
  report.disk_count = 1;
  report.partition_count = 2;
  report.portable_artifact_plaintext = !spec.passphrase;
  report.compression = spec.zstd ? "zstd-medium" : "none";
  report.backup_type = spec.delta_index ? "Incremental" : "Full";
  report.delta_index = spec.delta_index;
  report.file_number = spec.file_number;
  report.increment_number = spec.increment_number;
  // Made before the manifest is moved into the list below.
  ImageBackupRecord record = record_of(manifest);
  record.external_image_artifact = report;
  // The set is rebuilt from all records on each call, so after the incremental it lists "f1" and
  // then "i1".
  set = test_set("set1", {});
  manifests.push_back(std::move(manifest));
  records.push_back(std::move(record));
  set.backups = records;
}

}  // namespace qs::test
