// The records that leave the restore engine: the RestoreReport of a run, its entries
// (RestorePreviewItem), the cloud-placeholder summary and the enumerations they use. They are
// only ever written, with the keys in declaration order (json/record.h); nothing reads them back.
// Plain values, owned by their holder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "restore_entries/file_job.h"

namespace qs::restore {

// The enumerators' JSON texts are listed in restore_records.cpp; a value added here needs a pair
// there as well.
enum class RestoreTargetKind { original_location, new_location };
enum class ReplacementPolicy { overwrite_all, only_changed, skip_existing };
enum class ParentFolderMode { full_hierarchy, selected_item_only };
// The records name the action of the file jobs they report on.
using restore_entries::RestoreItemAction;
// The values exclude one another, so an item that differs in both size and time takes the combined
// value and neither of the single ones.
enum class RestoreDiffStatus {
  not_compared,
  target_missing,
  matches_snapshot,
  size_changed,
  modified_time_changed,
  size_and_modified_time_changed,
};
enum class CloudPlaceholderSemantics { provider_marker, materialized_original };

// `semantics` starts as provider_marker, so code that builds an item for materialized content must
// set it explicitly.
struct CloudPlaceholderRestoreItem {
  std::string path;
  std::string target_path;
  std::string provider;
  std::string reason;
  uint64_t bytes = 0;
  CloudPlaceholderSemantics semantics = CloudPlaceholderSemantics::provider_marker;
};

// Since `entries` is capped, the counts and `bytes` cannot be recomputed from it: with 20
// placeholder files, at least 12 have no entry.
struct CloudPlaceholderRestoreSummary {
  uint64_t file_count = 0;
  uint64_t marker_file_count = 0;
  uint64_t materialized_file_count = 0;
  uint64_t bytes = 0;
  std::vector<std::string> providers;
  std::vector<CloudPlaceholderRestoreItem> entries;  // at most 8
};

// One entry of a report. The optional members separate "not known" from a real zero or false, so
// leave them empty when there is no value to give.
struct RestorePreviewItem {
  std::optional<std::string> source_root_id;
  std::optional<std::string> source_root_label;
  std::optional<std::string> source_root_path;
  std::string path;
  std::string target_path;
  RestoreItemAction action = RestoreItemAction::create_file;
  bool written = false;
  uint64_t bytes = 0;
  int64_t snapshot_mtime = 0;
  std::optional<uint64_t> target_size;
  std::optional<int64_t> target_mtime;
  // Signed, unlike the sizes around it, so that a difference in either direction fits: 100 bytes
  // against 150 can be held as 50 or as -50.
  std::optional<int64_t> size_delta;
  std::optional<int64_t> mtime_delta_seconds;
  std::optional<std::string> snapshot_hash;
  std::optional<std::string> target_hash;
  // Has three states: empty is not the same as false, so test for a value before reading it.
  std::optional<bool> content_matches;
  std::optional<std::string> content_compare_error;
  // Starts as not_compared, so an item that nobody compared does not claim a match.
  RestoreDiffStatus diff_status = RestoreDiffStatus::not_compared;
  std::optional<CloudPlaceholderRestoreItem> cloud_placeholder;
};

// A fresh report is neither cancelled nor failed and has every counter at zero, so the code that
// runs the restore must record each outcome itself. Nothing here ties the fields together: setting
// `failed` does not fill failure_message, and raising files_failed does not set `failed`.
struct RestoreReport {
  std::string id;
  std::string snapshot_id;
  std::string item_path;
  std::vector<std::string> item_paths;
  RestoreTargetKind target_kind = RestoreTargetKind::new_location;
  std::string target_root;
  ReplacementPolicy replacement_policy = ReplacementPolicy::overwrite_all;
  ParentFolderMode parent_folder_mode = ParentFolderMode::full_hierarchy;
  bool restore_file_metadata = false;
  bool restore_folder_metadata = false;
  bool restore_ntfs_permissions = false;
  bool cancelled = false;
  bool failed = false;
  uint64_t files_failed = 0;
  std::optional<std::string> failure_message;
  // The run's times are held as text, while the file times in the entries are integers.
  std::string started_at;
  std::string completed_at;
  uint64_t files_written = 0;
  uint64_t files_skipped_existing = 0;
  uint64_t files_skipped_unchanged = 0;
  uint64_t files_not_attempted = 0;
  uint64_t dirs_processed = 0;
  uint64_t file_metadata_restored = 0;
  uint64_t folder_metadata_restored = 0;
  uint64_t folder_creation_metadata_restored = 0;
  uint64_t folder_creation_metadata_missing = 0;
  // A flag among counters: it can tell that the metadata was unavailable, but not for how many
  // folders.
  bool folder_creation_metadata_unavailable = false;
  uint64_t ntfs_permissions_restored = 0;
  uint64_t ntfs_permissions_missing = 0;
  bool ntfs_permissions_unavailable = false;
  uint64_t symlinks_skipped = 0;
  uint64_t missing_objects = 0;
  uint64_t unsafe_paths = 0;
  CloudPlaceholderRestoreSummary cloud_placeholder_restore;
  uint64_t bytes_written = 0;
  std::vector<std::string> warnings;
  std::vector<RestorePreviewItem> entries;
  std::string report_path;
};

// These stand in the namespace of their types, where argument-dependent lookup finds them from a
// pointer to the type. RestoreItemAction comes from restore_entries and so has no overload here.
const json::EnumDef<RestoreTargetKind>& json_enum_def(const RestoreTargetKind*);
const json::EnumDef<ReplacementPolicy>& json_enum_def(const ReplacementPolicy*);
const json::EnumDef<ParentFolderMode>& json_enum_def(const ParentFolderMode*);
const json::EnumDef<RestoreDiffStatus>& json_enum_def(const RestoreDiffStatus*);
const json::EnumDef<CloudPlaceholderSemantics>& json_enum_def(const CloudPlaceholderSemantics*);
const json::RecordDef<CloudPlaceholderRestoreItem>& json_record_def(const CloudPlaceholderRestoreItem*);
const json::RecordDef<CloudPlaceholderRestoreSummary>& json_record_def(const CloudPlaceholderRestoreSummary*);
const json::RecordDef<RestorePreviewItem>& json_record_def(const RestorePreviewItem*);
const json::RecordDef<RestoreReport>& json_record_def(const RestoreReport*);

// The stored form of a report: pretty JSON with a two-space indent.
std::string serialize_restore_report(const RestoreReport& report);

}  // namespace qs::restore
