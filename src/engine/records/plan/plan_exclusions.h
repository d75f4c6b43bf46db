// The exclusion settings of a backup plan (`BackupExclusionPolicy`), kept in each plan, in a
// source root and twice at the top of the settings document. The record is lenient; `enabled`,
// `presets` and `custom_patterns` are required although a default policy exists. Lists are kept
// exactly as read. Plain values; any thread.
#pragma once

#include <string>
#include <vector>

#include "engine_error/result.h"
#include "json/record.h"
#include "records/plan/plan_enums.h"

namespace qs::records::plan_records {

struct BackupExclusionPolicy {
  bool enabled = false;
  std::vector<ExclusionPreset> presets;
  std::vector<std::string> custom_patterns;
  std::vector<std::string> include_patterns;
  bool honor_os_backup_exclusions = false;
  CloudPlaceholderMode cloud_placeholder_mode = CloudPlaceholderMode::warn_only;
  bool evict_materialized_cloud_placeholders = false;

  bool operator==(const BackupExclusionPolicy&) const = default;
};

const json::RecordDef<BackupExclusionPolicy>& json_record_def(const BackupExclusionPolicy*);

// Off, with the presets cache_dirs, temp_dirs, recycle_bin and windows_update_cache.
BackupExclusionPolicy default_backup_exclusion_policy();

[[nodiscard]] engine_error::Result<BackupExclusionPolicy> deserialize_backup_exclusion_policy(
    json::Reader& r);
// The field number 0 to 6 of a key, or -1: skip the key with its value.
int match_backup_exclusion_policy_field(std::string_view key);
void serialize_backup_exclusion_policy(json::Writer& w, const BackupExclusionPolicy& p);

}  // namespace qs::records::plan_records
