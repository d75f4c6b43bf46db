// The capture checkpoint of an image capture (images/checkpoints/<backup_id>.json) and its
// block-delta documents (images/checkpoints/<backup_id>.blocks-<n>.ndjson, each one JSON array
// of deltas). Both records are lenient; the reader checks form only. Merging the deltas into
// the checkpoint's partitions is the system-image subsystem's concern.
//
// Records are plain values that own their data; declarations are read-only after first use, so
// any number of threads may read records at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "json/record.h"
#include "records/image/image_capture.h"

namespace qs::records::image_records {

struct ImageCaptureCheckpoint {
  uint32_t version = 0;
  std::string backup_id;
  std::string set_id;
  uint64_t sequence = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> completed_at;
  bool complete = false;
  std::string source_platform;
  ImageBackupKind kind = ImageBackupKind::full;
  uint64_t block_size_bytes = 0;
  uint64_t total_partitions = 0;
  std::vector<ImagePartitionCapture> partitions;
  uint64_t total_bytes = 0;
  uint64_t block_count = 0;
  uint64_t object_count = 0;
  uint64_t stored_objects = 0;
  uint64_t reused_objects = 0;
  uint64_t write_attempts = 0;
  uint64_t write_retries = 0;
  std::vector<ImageExcludedRange> excluded_ranges;
  ImageChangeTrackingReport change_tracking = make_default_change_tracking_report();
  std::optional<std::string> parent_id;
  std::optional<std::string> base_full_id;
  std::vector<std::string> required_base_ids;
  std::optional<std::string> error;

  bool operator==(const ImageCaptureCheckpoint&) const = default;

  // The checkpoint keeps its dependency identity's four fields at its own top level.
  ImageDependencyIdentity dependency() const {
    return ImageDependencyIdentity{sequence, parent_id, base_full_id, required_base_ids};
  }
};

// The fields of ImagePartitionCapture; only `volume` may also end a positional array early.
struct ImageCheckpointBlockDelta {
  std::string partition_id;
  std::string disk_id;
  std::optional<std::string> volume;
  PartitionRole role = PartitionRole::unknown;
  uint64_t size_bytes = 0;
  uint64_t block_size_bytes = 0;
  std::vector<ImageBlockRef> blocks;

  bool operator==(const ImageCheckpointBlockDelta&) const = default;
};

const json::RecordDef<ImageCaptureCheckpoint>& json_record_def(const ImageCaptureCheckpoint*);
const json::RecordDef<ImageCheckpointBlockDelta>& json_record_def(const ImageCheckpointBlockDelta*);

// One value at the reader's position each; nothing after it is read.
engine_error::Result<ImageCaptureCheckpoint> deserialize_image_capture_checkpoint(json::Reader& r);
engine_error::Result<ImageCheckpointBlockDelta> deserialize_image_checkpoint_block_delta(
    json::Reader& r);

// One whole checkpoint document: one value, then only white space.
engine_error::Result<ImageCaptureCheckpoint> parse_image_capture_checkpoint(std::string_view bytes);
// One whole block-delta document: a single array of deltas (possibly empty), then only white
// space. The deltas come back in document order.
engine_error::Result<std::vector<ImageCheckpointBlockDelta>> parse_image_checkpoint_block_deltas(
    std::string_view bytes);
inline engine_error::Result<std::vector<ImageCheckpointBlockDelta>> parse_image_checkpoint_deltas(
    std::string_view bytes) {
  return parse_image_checkpoint_block_deltas(bytes);
}

}  // namespace qs::records::image_records
