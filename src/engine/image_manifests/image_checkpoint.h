// Capture checkpoints (images/checkpoints/<backup id>.json) with their block-delta files
// (<backup id>.blocks-<n>.ndjson, each one JSON array of deltas, applied in ascending <n>). The
// checkpoint's own partitions are the authority a delta may extend but not contradict.
//
// Reads only; no state between calls; callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "records/image/image_checkpoint.h"
#include "restore_reader/restore_reader.h"

namespace qs::image_manifests::image_checkpoint {

using records::image_records::ImageCaptureCheckpoint;
using records::image_records::ImageCheckpointBlockDelta;
using records::image_records::ImagePartitionCapture;

struct BlockDeltaFile {
  uint64_t number = 0;
  std::filesystem::path path;
};

std::filesystem::path capture_checkpoints_dir(const restore_reader::RestoreReader& reader);
[[nodiscard]] engine_error::Result<std::filesystem::path> capture_checkpoint_path(
    const restore_reader::RestoreReader& reader, std::string_view backup_id);
[[nodiscard]] engine_error::Result<std::vector<BlockDeltaFile>> list_block_delta_files(
    const restore_reader::RestoreReader& reader, std::string_view backup_id);
[[nodiscard]] engine_error::Result<ImageCaptureCheckpoint> load_capture_checkpoint(
    const restore_reader::RestoreReader& reader, std::string_view backup_id);
[[nodiscard]] engine_error::Result<void> apply_block_deltas(
    const restore_reader::RestoreReader& reader, std::string_view backup_id,
    ImageCaptureCheckpoint& checkpoint);
[[nodiscard]] engine_error::Result<void> merge_block_delta(
    std::vector<ImagePartitionCapture>& partitions, const ImageCheckpointBlockDelta& delta);
void recount_checkpoint_totals(ImageCaptureCheckpoint& checkpoint);

}  // namespace qs::image_manifests::image_checkpoint
