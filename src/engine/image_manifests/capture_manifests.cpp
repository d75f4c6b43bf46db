/*
 * Finds, loads and checks the JSON manifests that describe image captures, so that a caller gets
 * one only after its ids, layout, blocks and totals agree. Loading builds the path from a checked
 * backup id, reads the file and hands it to validate_capture_manifest, which runs the layout
 * check, which in turn checks the geometry of the blocks. The mirror variants then read a second
 * copy from another folder and demand that both are equal. The first mismatch ends the work and is
 * returned as an error; listing only collects paths and opens no manifest.
 */
#include <algorithm>

#include "hashing/keyed_int.h"
#include "hashing/keyed_text.h"
#include "image_manifests/dependencies/dependencies.h"
#include "image_manifests/image_folders.h"
#include "restore_reader/repo_artifacts.h"
#include "image_manifests/image_manifests.h"
#include "restore_reader/restore_reader.h"
#include "time/rfc3339.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::image_manifests {

namespace repo_artifacts = restore_reader::repo_artifacts;

namespace {

namespace msg {
// The {} places are filled in the order of the arguments at the point of use, so a reworded text
// must keep their number and order.
constexpr const char* identity_mismatch = "image capture manifest identity mismatch: file {}.json contains backup id {}";
constexpr const char* version = "image capture manifest {} uses version {}; expected {}";
constexpr const char* created_at = "image capture manifest {} has an invalid created_at: {}";
constexpr const char* empty_platform = "image capture manifest {} has an empty source platform";
constexpr const char* object_count = "image capture manifest {} object_count is {}, expected {} distinct block objects";
constexpr const char* no_mirror = "image capture manifest {} has no readable authoritative mirror: {}";
constexpr const char* diverges =
    "image capture manifest {} diverges from its metadata mirror; destructive object GC refused";

constexpr const char* no_disks = "image manifest contains no disks";
constexpr const char* empty_disk_id = "image manifest contains a disk with an empty id";
constexpr const char* duplicate_disk = "duplicate disk id in image manifest: {}";
constexpr const char* empty_partition_id = "disk {} contains a partition with an empty id";
constexpr const char* partition_disk = "partition {} records disk {}, expected {}";
constexpr const char* overflow = "{} overflow";
constexpr const char* past_disk = "partition {} extends past disk {} (end {} > {})";
constexpr const char* duplicate_partition_on_disk = "duplicate partition id {} on disk {}";
constexpr const char* duplicate_partition = "duplicate partition id in image manifest: {}";
constexpr const char* empty_capture_id = "image manifest contains a captured partition with an empty id";
constexpr const char* duplicate_capture = "duplicate captured partition id in image manifest: {}";
constexpr const char* capture_missing_disk = "captured partition {} references missing disk {}";
constexpr const char* capture_disk_mismatch = "captured partition {} disk mismatch: capture={}, layout={}";
constexpr const char* capture_size_mismatch = "captured partition {} size mismatch: capture={}, layout={}";
constexpr const char* capture_not_in_layout = "captured partition {} is missing from disk layout metadata";
constexpr const char* whole_disk_unbound = "whole-disk capture {} does not bind exactly to disk {}";
constexpr const char* zero_block_size = "captured partition {} has a zero block size";
constexpr const char* block_count = "captured partition {} has {} block(s), expected {}";
constexpr const char* duplicate_ordinal = "captured partition {} has duplicate block ordinal {}";
constexpr const char* ordinal_range = "captured partition {} block ordinal {} is outside expected range {}";
constexpr const char* total_bytes = "image manifest total_bytes is {}, expected {}";
constexpr const char* total_blocks = "image manifest block_count is {}, expected {}";
constexpr const char* block_offset = "captured partition {} block {} offset is {}, expected {}";
constexpr const char* block_size = "captured partition {} block {} size is {}, expected {}";
constexpr const char* block_past = "captured partition {} block {} extends past partition size";
constexpr const char* block_hash = "captured partition {} block {} has a noncanonical BLAKE3 object hash";
}  // namespace msg

// The one partition id a capture may carry without an entry in the disk layout. Capture ids are
// unique within a manifest, so at most one capture can use it.
constexpr std::string_view k_whole_disk = "whole-disk";

engine_error::Result<void> refuse(std::string text) {
  return engine_error::EngineError::message(std::move(text));
}

// ceil(size / block), without the overflow of size + block - 1.
uint64_t expected_block_count(uint64_t size, uint64_t block) { return size / block + (size % block != 0 ? 1 : 0); }

}  // namespace

std::filesystem::path capture_manifests_dir(const restore_reader::RestoreReader& reader) {
  return reader.path / "images" / "manifests";
}

// The id is checked before it is joined to the folder, so an id that check_image_id refuses never
// becomes part of a path.
engine_error::Result<std::filesystem::path> capture_manifest_path(
    const restore_reader::RestoreReader& reader, std::string_view backup_id) {
  QS_CHECK(check_image_id(backup_id));
  return capture_manifests_dir(reader) / (std::string(backup_id) + ".json");
}

engine_error::Result<std::vector<std::filesystem::path>> list_capture_manifest_files(
    const restore_reader::RestoreReader& reader) {
  // Used where it is rather than moved out: g++ 12 takes a moved-out optional list for one that
  // may be uninitialised.
  auto listed = list_repository_folder(reader.path, "images/manifests");
  if (!listed.ok()) return std::move(listed).take_error();
  std::optional<std::vector<FolderEntry>>& entries = *listed;
  std::vector<std::string> names;
  // A listing without a value is not an error; it gives an empty result.
  if (entries) {
    for (auto& entry : *entries) {
      const std::string& name = entry.name;
      // Names starting with ".tmp-" are passed over even when they end in ".json", so such a file
      // is not listed as a manifest.
      if (name.size() < 5 || !name.ends_with(".json") || name.starts_with(".tmp-")) continue;
      if (entry.kind == platform::FileKind::directory || entry.kind == platform::FileKind::symlink) continue;
      names.push_back(std::move(entry.name));
    }
  }
  // Sorting by name makes the result independent of the order in which the folder was listed.
  std::sort(names.begin(), names.end());
  std::vector<std::filesystem::path> out;
  out.reserve(names.size());
  // Must stay the same folder as the "images/manifests" text given to the listing above, or the
  // returned paths would point elsewhere.
  const std::filesystem::path dir = capture_manifests_dir(reader);
  for (const auto& name : names) out.push_back(dir / name);
  return out;
}

// Derives where a block must lie from its ordinal alone and compares the recorded offset and size
// with that. With 4096-byte blocks and a partition of 10000 bytes, ordinal 2 must have offset 8192
// and size 1808, the short tail; ordinals 0 and 1 must have the full 4096.
engine_error::Result<void> check_block_geometry(const ImagePartitionCapture& partition,
                                                const ImageBlockRef& block) {
  const uint64_t b = partition.block_size_bytes;
  const uint64_t s = partition.size_bytes;
  uint64_t offset = 0;
  // Without this test a huge ordinal could wrap round to a plausible offset: 2^52 times 4096 is
  // 2^64, which would come out as 0.
  if (__builtin_mul_overflow(block.ordinal, b, &offset))
    return refuse(util::fmt(msg::overflow, "block offset"));
  if (block.offset_bytes != offset) {
    return refuse(util::fmt(msg::block_offset, partition.partition_id, block.ordinal,
                            block.offset_bytes, offset));
  }
  // The offset is compared first because s - offset is unsigned and would wrap to a huge number
  // for a block past the end.
  const uint64_t size = offset >= s ? 0 : std::min(b, s - offset);
  if (block.size_bytes != size) {
    return refuse(
        util::fmt(msg::block_size, partition.partition_id, block.ordinal, block.size_bytes, size));
  }
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, size, &end))
    return refuse(util::fmt(msg::overflow, "block end offset"));
  // Still needed after the size test: in the 10000-byte example ordinal 3 has offset 12288 and a
  // computed size of 0, so a record stating just that would have passed so far.
  if (end > s || offset > s)
    return refuse(util::fmt(msg::block_past, partition.partition_id, block.ordinal));
  // One accepted spelling per hash lets validate_capture_manifest count distinct objects by
  // comparing text.
  if (!util::text::is_lower_hex(block.hash, 64))
    return refuse(util::fmt(msg::block_hash, partition.partition_id, block.ordinal));
  return engine_error::success();
}

// Works in two passes: first the disks and their partitions, then the captures, which are matched
// against that layout while the totals are summed up. With `strict` each capture must list as many
// blocks as its size calls for; without it a capture may list fewer.
engine_error::Result<void> check_manifest_layout(const ImageCaptureManifest& manifest,
                                                 bool strict) {
  if (manifest.disks.empty()) return refuse(msg::no_disks);
  hashing::KeyedTextViewSet disk_ids;
  disk_ids.reserve(manifest.disks.size());
  hashing::KeyedTextViewSet all_partitions;
  for (const auto& disk : manifest.disks) {
    if (util::text::trim(disk.id).empty()) return refuse(msg::empty_disk_id);
    if (!disk_ids.insert(disk.id).second) return refuse(util::fmt(msg::duplicate_disk, disk.id));
    // Kept apart from all_partitions so that an id repeated on one disk and an id repeated across
    // disks get different messages. The ids are merged into the larger set only when the whole
    // disk has been checked.
    hashing::KeyedTextViewSet on_disk;
    on_disk.reserve(disk.partitions.size());
    for (const auto& partition : disk.partitions) {
      if (util::text::trim(partition.id).empty())
        return refuse(util::fmt(msg::empty_partition_id, disk.id));
      if (partition.disk_id != disk.id)
        return refuse(util::fmt(msg::partition_disk, partition.id, partition.disk_id, disk.id));
      uint64_t end = 0;
      // A wrapped sum would look small and pass the disk-size test: offset 2^64 - 4096 plus size
      // 8192 gives 4096.
      if (__builtin_add_overflow(partition.offset_bytes, partition.size_bytes, &end)) {
        return refuse(util::fmt(msg::overflow, "partition end offset"));
      }
      if (end > disk.size_bytes)
        return refuse(util::fmt(msg::past_disk, partition.id, disk.id, end, disk.size_bytes));
      if (!on_disk.insert(partition.id).second) {
        return refuse(util::fmt(msg::duplicate_partition_on_disk, partition.id, disk.id));
      }
      if (all_partitions.contains(partition.id))
        return refuse(util::fmt(msg::duplicate_partition, partition.id));
    }
    for (std::string_view id : on_disk) all_partitions.insert(id);
  }

  uint64_t total_bytes = 0;
  uint64_t total_blocks = 0;
  hashing::KeyedTextViewSet captured;
  captured.reserve(manifest.partitions.size());
  for (const auto& capture : manifest.partitions) {
    if (util::text::trim(capture.partition_id).empty()) return refuse(msg::empty_capture_id);
    if (!captured.insert(capture.partition_id).second)
      return refuse(util::fmt(msg::duplicate_capture, capture.partition_id));
    const records::image_records::DiskInfo* disk = nullptr;
    const records::image_records::PartitionInfo* layout = nullptr;
    // The partition is looked up on all disks, not just on the capture's own, so one that sits on
    // another disk is reported as a disk mismatch rather than as missing. Ids were proved unique
    // above, so the first match is the only one.
    for (const auto& d : manifest.disks) {
      if (disk == nullptr && d.id == capture.disk_id) disk = &d;
      for (const auto& p : d.partitions) {
        if (layout == nullptr && p.id == capture.partition_id) layout = &p;
      }
    }
    if (disk == nullptr)
      return refuse(util::fmt(msg::capture_missing_disk, capture.partition_id, capture.disk_id));
    if (layout != nullptr) {
      if (layout->disk_id != capture.disk_id) {
        return refuse(util::fmt(msg::capture_disk_mismatch, capture.partition_id, capture.disk_id,
                                layout->disk_id));
      }
      if (layout->size_bytes != capture.size_bytes) {
        return refuse(util::fmt(msg::capture_size_mismatch, capture.partition_id, capture.size_bytes,
                                layout->size_bytes));
      }
    } else {
      if (capture.partition_id != k_whole_disk)
        return refuse(util::fmt(msg::capture_not_in_layout, capture.partition_id));
      // With no layout entry to compare with, the capture is held to the disk itself: the same
      // size, no volume and no particular role.
      if (capture.disk_id != disk->id || capture.size_bytes != disk->size_bytes || capture.volume ||
          capture.role != records::image_records::PartitionRole::unknown) {
        return refuse(util::fmt(msg::whole_disk_unbound, capture.partition_id, capture.disk_id));
      }
    }
    // Has to come before the block count is worked out, which divides by this value.
    if (capture.block_size_bytes == 0)
      return refuse(util::fmt(msg::zero_block_size, capture.partition_id));
    // For 10000 bytes in 4096-byte blocks this is 2 plus 1 for the remainder of 1808, so 3; a size
    // of 0 gives 0.
    const uint64_t expected = expected_block_count(capture.size_bytes, capture.block_size_bytes);
    if (strict && capture.blocks.size() != expected) {
      return refuse(
          util::fmt(msg::block_count, capture.partition_id, capture.blocks.size(), expected));
    }
    // If each ordinal equals its index, no ordinal can occur twice, so the common case needs no
    // set. A gap ends the scan: ordinals 0, 2 fail at index 1 and take the slower path.
    bool in_order = true;
    for (size_t i = 0; i < capture.blocks.size() && in_order; ++i) in_order = capture.blocks[i].ordinal == i;
    if (in_order) {
      for (const auto& block : capture.blocks) QS_CHECK(check_block_geometry(capture, block));
    } else {
      // Ordinals with gaps or in another order are accepted here, but each may occur once only and
      // must be below the expected count. With 3 expected blocks, 2, 0 passes, 0, 2, 2 is a
      // duplicate and 0, 5 is out of range.
      hashing::KeyedIntSet<uint64_t> ordinals;
      ordinals.reserve(capture.blocks.size());
      for (const auto& block : capture.blocks) {
        if (!ordinals.insert(block.ordinal).second) {
          return refuse(util::fmt(msg::duplicate_ordinal, capture.partition_id, block.ordinal));
        }
        if (block.ordinal >= expected) {
          return refuse(util::fmt(msg::ordinal_range, capture.partition_id, block.ordinal, expected));
        }
        QS_CHECK(check_block_geometry(capture, block));
      }
    }
    // Adds the full size of the partition, not the sum of the listed blocks, so a capture that
    // lists few blocks still counts whole.
    if (__builtin_add_overflow(total_bytes, capture.size_bytes, &total_bytes)) {
      return refuse(util::fmt(msg::overflow, "manifest total_bytes"));
    }
    // Counts listed blocks, including those that share a hash; the distinct ones are counted in
    // validate_capture_manifest.
    if (__builtin_add_overflow(total_blocks, static_cast<uint64_t>(capture.blocks.size()), &total_blocks)) {
      return refuse(util::fmt(msg::overflow, "manifest block_count"));
    }
  }
  if (manifest.total_bytes != total_bytes)
    return refuse(util::fmt(msg::total_bytes, manifest.total_bytes, total_bytes));
  if (manifest.block_count != total_blocks)
    return refuse(util::fmt(msg::total_blocks, manifest.block_count, total_blocks));
  return engine_error::success();
}

// Runs from cheap to costly: ids, version, time and platform first, then the dependency rules, the
// layout and last the object count. `expected_id` is the id the caller asked for, and it names the
// manifest in the messages built here.
engine_error::Result<void> validate_capture_manifest(const ImageCaptureManifest& manifest,
                                                     std::string_view expected_id) {
  QS_CHECK(check_image_id(expected_id));
  QS_CHECK(check_image_id(manifest.backup_id));
  QS_CHECK(check_image_id(manifest.set_id));
  // The file name and the content must agree, so a manifest stored under another backup's name is
  // refused.
  if (manifest.backup_id != expected_id)
    return refuse(util::fmt(msg::identity_mismatch, expected_id, manifest.backup_id));
  if (manifest.version != 1) return refuse(util::fmt(msg::version, expected_id, manifest.version, 1));
  // Parsed only to prove that the text is a valid time; the value itself is not used.
  auto created = time::rfc3339::parse(manifest.created_at);
  if (!created.ok())
    return refuse(util::fmt(msg::created_at, expected_id, repo_artifacts::parser_text(created.error())));
  if (util::text::trim(manifest.source_platform).empty())
    return refuse(util::fmt(msg::empty_platform, expected_id));
  QS_CHECK(dependencies::validate_manifest_dependency(manifest));
  // Only a full backup has to list every block; manifests of other kinds are checked without that
  // demand.
  QS_CHECK(check_manifest_layout(manifest,
                                 manifest.kind == records::image_records::ImageBackupKind::full));
  // One set spans all partitions, so a block shared between them counts once. Three blocks with
  // hashes A, B, A make a block_count of 3 but an object_count of 2. The layout check must have
  // run before, since it settles the form of the hashes.
  hashing::KeyedTextViewSet hashes;
  for (const auto& capture : manifest.partitions) {
    for (const auto& block : capture.blocks) hashes.insert(block.hash);
  }
  if (manifest.object_count != hashes.size()) {
    return refuse(util::fmt(msg::object_count, expected_id, manifest.object_count, hashes.size()));
  }
  return engine_error::success();
}

// The manifest is validated against the requested id before it is returned, so callers need not
// repeat that check.
engine_error::Result<ImageCaptureManifest> load_capture_manifest(
    const repo_artifacts::ArtifactReader& artifacts, std::string_view backup_id) {
  const std::filesystem::path path = QS_TRY(capture_manifest_path(artifacts.reader(), backup_id));
  ImageCaptureManifest manifest = QS_TRY(repo_artifacts::read_image_capture_manifest(
      artifacts, crypto::ArtifactKind::image_manifest, path, path.native()));
  QS_CHECK(validate_capture_manifest(manifest, backup_id));
  return manifest;
}

engine_error::Result<ImageCaptureManifest> load_capture_manifest(
    const restore_reader::RestoreReader& reader, std::string_view backup_id) {
  return load_capture_manifest(repo_artifacts::ArtifactReader(reader), backup_id);
}

// Does not validate `manifest` itself: the caller passes one it has already loaded and checked, as
// load_capture_manifest_with_mirror does. A mirror that cannot be read, is invalid or differs is
// an error each time; there is no fallback to the single copy.
engine_error::Result<void> check_capture_manifest_mirror(const repo_artifacts::ArtifactReader& artifacts,
                                                         std::string_view backup_id,
                                                         const ImageCaptureManifest& manifest) {
  const std::filesystem::path mirror_path =
      restore_reader::image_manifests_dir(artifacts.reader()) / (std::string(backup_id) + ".json");
  auto mirror = repo_artifacts::read_image_capture_manifest(
      artifacts, crypto::ArtifactKind::image_manifest, mirror_path, mirror_path.native());
  if (!mirror.ok()) {
    // The read error is wrapped rather than passed on, so that the message names the backup and
    // says that the mirror was the copy that failed.
    return engine_error::EngineError::message(
        util::fmt(msg::no_mirror, backup_id, engine_error::display_engine_error(mirror.error())));
  }
  // Validated before the comparison, so a damaged mirror reports its own fault instead of a mere
  // difference.
  QS_CHECK(validate_capture_manifest(*mirror, backup_id));
  if (!(*mirror == manifest))
    return engine_error::EngineError::message(util::fmt(msg::diverges, backup_id));
  return engine_error::success();
}

// The first copy is loaded and validated before the mirror is touched, so its errors are the ones
// reported when both are bad.
engine_error::Result<ImageCaptureManifest> load_capture_manifest_with_mirror(
    const repo_artifacts::ArtifactReader& artifacts, std::string_view backup_id) {
  ImageCaptureManifest manifest = QS_TRY(load_capture_manifest(artifacts, backup_id));
  QS_CHECK(check_capture_manifest_mirror(artifacts, backup_id, manifest));
  return manifest;
}

engine_error::Result<ImageCaptureManifest> load_capture_manifest_with_mirror(
    const restore_reader::RestoreReader& reader, std::string_view backup_id) {
  return load_capture_manifest_with_mirror(repo_artifacts::ArtifactReader(reader), backup_id);
}

}  // namespace qs::image_manifests
