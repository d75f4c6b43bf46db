// The image set document (images/<set_id>.json): the set's chain policy and one backup record
// per image backup taken into it, with the shadow copies requested for the backup and, when the
// backup was exported to an external image file, the export's report. All records are lenient;
// the reader checks form only, and the relations between a set, its records and their capture
// manifests are the image-set checks' concern.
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

struct ExternalImageExportReport {
  std::string backup_id;
  std::string output_path;
  bool repo_managed = false;
  std::optional<std::string> repo_relative_path;
  uint64_t bytes_written = 0;
  uint64_t disk_count = 0;
  uint64_t partition_count = 0;
  uint64_t data_block_count = 0;
  uint64_t exported_data_bytes = 0;
  bool portable_artifact_plaintext = false;
  std::string compression;
  std::string backup_type;
  bool delta_index = false;
  uint64_t file_number = 0;
  uint64_t increment_number = 0;
  std::vector<std::string> warnings;

  bool operator==(const ExternalImageExportReport&) const = default;
};

struct ImageChainPolicy {
  uint32_t incrementals_before_differential = 0;
  uint32_t differentials_before_full = 0;

  bool operator==(const ImageChainPolicy&) const = default;
};

struct VssShadowInfo {
  std::string volume;
  std::string normalized_volume;
  uint32_t return_value = 0;
  std::optional<std::string> shadow_id;
  std::optional<std::string> device_object;
  bool success = false;
  std::string message;

  bool operator==(const VssShadowInfo&) const = default;
};

struct ImageBackupRecord {
  std::string id;
  std::string set_id;
  ImageBackupKind kind = ImageBackupKind::full;
  uint64_t sequence = 0;
  ImageDependencyIdentity dependency;
  bool complete = false;
  std::vector<VssShadowInfo> source_shadows;
  std::optional<std::string> capture_manifest_id;
  uint64_t total_bytes = 0;
  uint64_t block_count = 0;
  uint64_t object_count = 0;
  std::optional<ExternalImageExportReport> external_image_artifact;

  bool operator==(const ImageBackupRecord&) const = default;
};

struct ImageSetManifest {
  uint32_t version = 0;
  std::string set_id;
  std::string created_at;
  std::string updated_at;
  ImageChainPolicy policy;
  std::vector<ImageBackupRecord> backups;

  bool operator==(const ImageSetManifest&) const = default;
};

const json::RecordDef<ExternalImageExportReport>& json_record_def(const ExternalImageExportReport*);
const json::RecordDef<ImageChainPolicy>& json_record_def(const ImageChainPolicy*);
const json::RecordDef<VssShadowInfo>& json_record_def(const VssShadowInfo*);
const json::RecordDef<ImageBackupRecord>& json_record_def(const ImageBackupRecord*);
const json::RecordDef<ImageSetManifest>& json_record_def(const ImageSetManifest*);

// The field a key names, by exact comparison (its zero-based place in declaration order); none
// for any other key, whose value the reader skips.
std::optional<size_t> visit_external_image_export_report_field(std::string_view key);
std::optional<size_t> visit_image_backup_record_field(std::string_view key);
std::optional<size_t> visit_vss_shadow_info_field(std::string_view key);

// One value at the reader's position each; nothing after it is read.
engine_error::Result<ExternalImageExportReport> deserialize_external_image_export_report(
    json::Reader& r);
// `null` gives no report; anything else is read as a report.
engine_error::Result<std::optional<ExternalImageExportReport>>
deserialize_option_external_export_report(json::Reader& r);
engine_error::Result<ImageChainPolicy> deserialize_image_chain_policy(json::Reader& r);
engine_error::Result<VssShadowInfo> deserialize_vss_shadow_info(json::Reader& r);
engine_error::Result<ImageBackupRecord> deserialize_image_backup_record(json::Reader& r);
engine_error::Result<ImageSetManifest> deserialize_image_set_manifest(json::Reader& r);

// One whole image set document (after any sealed buffer was opened): one value, then only white
// space.
engine_error::Result<ImageSetManifest> parse_image_set_manifest(std::string_view bytes);

}  // namespace qs::records::image_records
