// The image capture manifest (images/manifests/<backup_id>.json and its mirror under
// metadata/image-manifests/) and the records it is made of: the captured partitions with their
// block references, the dependency identity that places a backup in its image chain, the byte
// ranges a capture left out, and the change-tracking report. The capture checkpoint and the
// image set reuse several of them.
//
// All records are lenient. The reader checks form only: versions, timestamps, totals and block
// rules are the system-image checks' concern. Equality is field by field (lists by position),
// which is what the comparison of a manifest with its mirror relies on.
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
#include "records/image/image_layout.h"

namespace qs::records::image_records {

enum class ImageBackupKind : uint8_t { full, differential, incremental };
enum class CaptureConsistency : uint8_t { crash_consistent, quiesced };
enum class ChangeTrackingSource : uint8_t { disabled, ntfs_usn_journal_and_extent_hints };
enum class ChangeTrackingFallback : uint8_t { disabled, none, current_block_comparison };

// Where a backup stands in its chain. All four fields at their initial values mean that no
// identity was recorded.
struct ImageDependencyIdentity {
  uint64_t sequence = 0;
  std::optional<std::string> parent_id;
  std::optional<std::string> base_full_id;
  std::vector<std::string> required_base_ids;

  bool operator==(const ImageDependencyIdentity&) const = default;
  bool is_recorded() const { return !(*this == ImageDependencyIdentity{}); }
};

struct ImageExcludedRange {
  std::string partition_id;
  uint64_t offset_bytes = 0;
  uint64_t size_bytes = 0;
  std::string reason;

  bool operator==(const ImageExcludedRange&) const = default;
};

struct ImageChangeTrackingReport {
  bool enabled = false;
  bool active = false;
  ChangeTrackingSource source = ChangeTrackingSource::disabled;
  ChangeTrackingFallback fallback = ChangeTrackingFallback::disabled;
  std::optional<std::string> fallback_reason;
  uint64_t total_image_blocks = 0;
  uint64_t total_image_bytes = 0;
  uint64_t candidate_changed_blocks = 0;
  uint64_t candidate_changed_bytes = 0;
  uint64_t blocks_read_for_fallback = 0;
  uint64_t bytes_read_for_fallback = 0;
  uint64_t unchanged_blocks_skipped_before_source_reads = 0;
  uint64_t unchanged_bytes_skipped_before_source_reads = 0;
  uint64_t changed_blocks_stored = 0;
  uint64_t reused_unchanged_blocks = 0;
  std::vector<std::string> fallback_partitions;
  std::vector<std::string> warnings;

  bool operator==(const ImageChangeTrackingReport&) const = default;
};

// The report a holder takes when its document has no change-tracking report.
ImageChangeTrackingReport make_default_change_tracking_report();

struct ImageBlockRef {
  uint64_t ordinal = 0;
  uint64_t offset_bytes = 0;
  uint64_t size_bytes = 0;
  std::string hash;

  bool operator==(const ImageBlockRef&) const = default;
};

struct ImagePartitionCapture {
  std::string partition_id;
  std::string disk_id;
  std::optional<std::string> volume;
  PartitionRole role = PartitionRole::unknown;
  uint64_t size_bytes = 0;
  uint64_t block_size_bytes = 0;
  std::vector<ImageBlockRef> blocks;

  bool operator==(const ImagePartitionCapture&) const = default;
};

struct ImageCaptureManifest {
  uint32_t version = 0;
  std::string backup_id;
  std::string set_id;
  ImageBackupKind kind = ImageBackupKind::full;
  ImageDependencyIdentity dependency;
  std::string created_at;
  std::string source_platform;
  std::vector<DiskInfo> disks;
  std::vector<ImagePartitionCapture> partitions;
  uint64_t total_bytes = 0;
  uint64_t block_count = 0;
  uint64_t object_count = 0;
  std::vector<ImageExcludedRange> excluded_ranges;
  CaptureConsistency consistency = CaptureConsistency::crash_consistent;
  ImageChangeTrackingReport change_tracking = make_default_change_tracking_report();

  bool operator==(const ImageCaptureManifest&) const = default;
};

const json::EnumDef<ImageBackupKind>& json_enum_def(const ImageBackupKind*);
const json::EnumDef<CaptureConsistency>& json_enum_def(const CaptureConsistency*);
const json::EnumDef<ChangeTrackingSource>& json_enum_def(const ChangeTrackingSource*);
const json::EnumDef<ChangeTrackingFallback>& json_enum_def(const ChangeTrackingFallback*);
const json::RecordDef<ImageDependencyIdentity>& json_record_def(const ImageDependencyIdentity*);
const json::RecordDef<ImageExcludedRange>& json_record_def(const ImageExcludedRange*);
const json::RecordDef<ImageChangeTrackingReport>& json_record_def(const ImageChangeTrackingReport*);
const json::RecordDef<ImageBlockRef>& json_record_def(const ImageBlockRef*);
const json::RecordDef<ImagePartitionCapture>& json_record_def(const ImagePartitionCapture*);
const json::RecordDef<ImageCaptureManifest>& json_record_def(const ImageCaptureManifest*);

// "full", "differential", "incremental".
std::string_view image_backup_kind_name(ImageBackupKind kind);

// One value at the reader's position each; nothing after it is read.
engine_error::Result<ImageDependencyIdentity> deserialize_image_dependency_identity(
    json::Reader& r);
engine_error::Result<ImageExcludedRange> deserialize_image_excluded_range(json::Reader& r);
engine_error::Result<ImageChangeTrackingReport> deserialize_image_change_tracking_report(
    json::Reader& r);
engine_error::Result<ImageBlockRef> deserialize_image_block_ref(json::Reader& r);
engine_error::Result<ImagePartitionCapture> deserialize_image_partition_capture(json::Reader& r);
engine_error::Result<ImageCaptureManifest> deserialize_image_capture_manifest(json::Reader& r);
engine_error::Result<ImageBackupKind> deserialize_image_backup_kind(json::Reader& r);
engine_error::Result<CaptureConsistency> deserialize_capture_consistency(json::Reader& r);
engine_error::Result<ChangeTrackingSource> deserialize_change_tracking_source(json::Reader& r);
engine_error::Result<ChangeTrackingFallback> deserialize_change_tracking_fallback(json::Reader& r);

// One whole manifest document (after any sealed buffer was opened): one value, then only white
// space.
engine_error::Result<ImageCaptureManifest> parse_image_capture_manifest(std::string_view bytes);

}  // namespace qs::records::image_records
