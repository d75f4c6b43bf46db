/*
 * Checks restored disk images against a composed capture manifest and returns how many blocks were
 * verified. The manifest is first indexed twice, partition id to offset and disk id to captures;
 * each disk is then paired with an output file, its blocks are checked at their absolute
 * positions, and its partition table is checked last. The first error ends the run. The extent
 * listing uses the same indexes and pairing but opens no image, so its ranges line up with what
 * the block check covers.
 */
#include "verify_image/restored_outputs.h"

#include <algorithm>
#include <optional>

#include "image_manifests/image_manifests.h"
#include "platform/platform.h"
#include "util/format.h"
#include "verify_image/partition_table.h"

namespace qs::verify_image {

namespace {

using records::image_records::DiskInfo;
using records::image_records::ImageCaptureManifest;
using records::image_records::ImagePartitionCapture;

// The output standing for disk `i`: the one at the same position when it carries the disk's id,
// else the first that carries it, else the one at the same position whatever it carries. The
// table by id is built the first time a positional match fails.
class OutputChooser {
 public:
  // Keeps a reference and hands out pointers into the vector, so the outputs must outlive the
  // chooser and must not be resized meanwhile.
  explicit OutputChooser(const std::vector<DiskImageOutput>& outputs) : outputs_(outputs) {}

  const DiskImageOutput* choose(size_t i, std::string_view disk_id) {
    if (i < outputs_.size() && outputs_[i].disk_id == disk_id) return &outputs_[i];
    if (!by_id_) {
      by_id_.emplace();
      // `try_emplace` leaves an existing key alone, which is what makes the first output win when
      // an id occurs twice.
      for (const DiskImageOutput& output : outputs_) by_id_->try_emplace(output.disk_id, &output);
    }
    if (auto found = by_id_->find(disk_id); found != by_id_->end()) return found->second;
    if (i < outputs_.size()) return &outputs_[i];
    // Reached only when there are fewer outputs than disks and none carries this id.
    return nullptr;
  }

 private:
  const std::vector<DiskImageOutput>& outputs_;
  // The transparent comparator allows lookup by string view without building a string.
  std::optional<std::map<std::string, const DiskImageOutput*, std::less<>>> by_id_;
};

}  // namespace

// Offsets are keyed by partition id alone, so an id must be unique across all disks of the
// manifest; a repeat would leave its offset ambiguous and is an error.
engine_error::Result<PartitionOffsetMap> map_partition_offsets(
    const ImageCaptureManifest& resolved) {
  PartitionOffsetMap offsets;
  for (const DiskInfo& disk : resolved.disks) {
    for (const records::image_records::PartitionInfo& p : disk.partitions) {
      if (!offsets.try_emplace(p.id, p.offset_bytes).second) {
        return engine_error::EngineError::message(util::fmt(msg::duplicate_partition_id, p.id));
      }
    }
  }
  return offsets;
}

// The groups point into `resolved.partitions`, so the manifest must outlive them unchanged.
CaptureGroups group_captures_by_disk(const ImageCaptureManifest& resolved) {
  CaptureGroups groups;
  for (const ImagePartitionCapture& capture : resolved.partitions) groups[capture.disk_id].push_back(&capture);
  for (auto& [disk_id, list] : groups) {
    // Sorting by id makes the block order independent of the manifest's partition order; being
    // stable, it keeps captures with equal ids in manifest order.
    std::stable_sort(list.begin(), list.end(), [](const ImagePartitionCapture* a, const ImagePartitionCapture* b) {
      return a->partition_id < b->partition_id;
    });
  }
  return groups;
}

engine_error::Result<uint64_t> verify_restored_disk(
    const std::filesystem::path& image_path, const DiskInfo& disk,
    const PartitionOffsetMap& offsets, const CaptureGroups& groups,
    std::optional<uint64_t> requested_block_workers) {
  // The image must exist even for a disk with nothing captured.
  { (void)QS_TRY(platform::open_regular_file(image_path, platform::FollowLinks::yes)); }

  auto group = groups.find(disk.id);
  // With no captures for the disk the count is 0 and the partition table is not looked at either.
  if (group == groups.end()) return uint64_t{0};
  const std::vector<const ImagePartitionCapture*>& captured = group->second;

  size_t total_blocks = 0;
  for (const ImagePartitionCapture* capture : captured) total_blocks += capture->blocks.size();
  std::vector<RestoredBlockCheck> checks;
  checks.reserve(total_blocks);
  for (const ImagePartitionCapture* capture : captured) {
    auto offset = offsets.find(capture->partition_id);
    // Fails before any block is read, since a block offset means nothing without the start of its
    // partition.
    if (offset == offsets.end())
      return engine_error::EngineError::message(
          util::fmt(msg::partition_without_offset, capture->partition_id));
    for (const records::image_records::ImageBlockRef& block : capture->blocks) {
      // Block offsets count from the start of the partition: a block at 65536 in a partition at
      // 1048576 is read at 1114112 in the image.
      uint64_t position = 0;
      // A position past 2^64 - 1 lies beyond every file and fails as a short read.
      if (__builtin_add_overflow(block.offset_bytes, offset->second, &position)) position = UINT64_MAX;
      checks.push_back({block.hash, capture->partition_id, position, block.size_bytes, block.ordinal});
    }
  }

  // A block failure returns here, so a partition table error is reported only for a disk whose
  // blocks all passed.
  const uint64_t verified =
      QS_TRY(verify_image_blocks::verify_blocks_concurrently(image_path, checks, requested_block_workers));
  QS_CHECK(partition_table::verify_restored_partition_table(image_path, disk, captured));
  return verified;
}

engine_error::Result<uint64_t> verify_resolved_image_outputs(
    const ImageCaptureManifest& resolved, const std::vector<DiskImageOutput>& outputs,
    std::optional<uint64_t> requested_block_workers) {
  const PartitionOffsetMap offsets = QS_TRY(map_partition_offsets(resolved));
  const CaptureGroups groups = group_captures_by_disk(resolved);
  OutputChooser chooser(outputs);
  uint64_t verified = 0;
  for (size_t i = 0; i < resolved.disks.size(); ++i) {
    const DiskInfo& disk = resolved.disks[i];
    const DiskImageOutput* output = chooser.choose(i, disk.id);
    if (output == nullptr)
      return engine_error::EngineError::message(util::fmt(msg::missing_disk_output, disk.id));
    const uint64_t blocks =
        QS_TRY(verify_restored_disk(output->path, disk, offsets, groups, requested_block_workers));
    // Stops at the largest 64-bit value, as a wrapped sum would report a small count.
    verified = verified > UINT64_MAX - blocks ? UINT64_MAX : verified + blocks;
  }
  return verified;
}

// Returns one list per output id, in the order given; an output that no disk with captures is
// paired with keeps an empty list.
engine_error::Result<std::vector<std::vector<image_external::external_layout::ByteExtent>>>
compared_extents(const ImageCaptureManifest& resolved, const std::vector<std::string>& output_disk_ids) {
  const PartitionOffsetMap offsets = QS_TRY(map_partition_offsets(resolved));
  const CaptureGroups groups = group_captures_by_disk(resolved);
  std::vector<DiskImageOutput> outputs;
  // The paths stay empty because the chooser looks only at position and id.
  for (const std::string& id : output_disk_ids) outputs.push_back(DiskImageOutput{id, {}});
  OutputChooser chooser(outputs);
  std::vector<std::vector<image_external::external_layout::ByteExtent>> out(outputs.size());
  for (size_t i = 0; i < resolved.disks.size(); ++i) {
    const DiskImageOutput* output = chooser.choose(i, resolved.disks[i].id);
    auto group = groups.find(resolved.disks[i].id);
    if (output == nullptr || group == groups.end()) continue;
    // The chooser returned a pointer into `outputs`, so the subtraction yields that output's
    // index.
    auto& extents = out[static_cast<size_t>(output - outputs.data())];
    for (const ImagePartitionCapture* capture : group->second) {
      auto offset = offsets.find(capture->partition_id);
      if (offset == offsets.end()) continue;  // the check itself fails on it
      for (const records::image_records::ImageBlockRef& block : capture->blocks) {
        uint64_t position = 0;
        // Such a position lies beyond every file, so no range can stand for the block.
        if (__builtin_add_overflow(block.offset_bytes, offset->second, &position)) continue;
        extents.push_back({position, block.size_bytes});
      }
    }
    // Merged once per disk into the output's own list, so if two disks fall back to the same
    // output their ranges end up together.
    extents = image_external::external_layout::merge_extents(std::move(extents));
  }
  return out;
}

// The caller supplies how the chain is resolved. The composed manifest is held here for the whole
// check, because the capture groups point into it.
engine_error::Result<uint64_t> verify_restored_image_outputs(
    const restore_reader::RestoreReader& reader, std::string_view backup_id,
    const std::vector<DiskImageOutput>& outputs, const ResolveCaptureChain& resolve,
    std::optional<uint64_t> requested_block_workers) {
  const ImageCaptureManifest resolved = QS_TRY(resolve(reader, backup_id));
  return verify_resolved_image_outputs(resolved, outputs, requested_block_workers);
}

// Supplies the usual resolver: load the backup's own capture manifest, then compose its restore
// chain from that. An error in either step is returned before any output is opened.
engine_error::Result<uint64_t> verify_restored_image_outputs(
    const restore_reader::RestoreReader& reader, std::string_view backup_id,
    const std::vector<DiskImageOutput>& outputs,
    std::optional<uint64_t> requested_block_workers) {
  return verify_restored_image_outputs(
      reader, backup_id, outputs,
      [](const restore_reader::RestoreReader& r, std::string_view id)
          -> engine_error::Result<records::image_records::ImageCaptureManifest> {
        records::image_records::ImageCaptureManifest manifest =
            QS_TRY(image_manifests::load_capture_manifest_with_mirror(r, id));
        return image_manifests::resolve_image_restore_chain(r, manifest);
      },
      requested_block_workers);
}

}  // namespace qs::verify_image
