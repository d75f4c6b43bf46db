/*
 * Ties the exclusion settings to JSON through one static member table: reading, writing and key
 * lookup all go through it, so a new struct member stays out of the document until it has a row
 * here.
 */
#include "records/plan/plan_exclusions.h"

namespace qs::records::plan_records {

using json::field;
using json::Presence;

const json::RecordDef<BackupExclusionPolicy>& json_record_def(const BackupExclusionPolicy*) {
  using P = BackupExclusionPolicy;
  // Row order fixes the numbers that match_backup_exclusion_policy_field returns, so a row put in
  // the middle shifts those after it: "include_patterns" is 3 now.
  static const json::RecordDef<P> def{"BackupExclusionPolicy", json::Strictness::lenient, {
      field<&P::enabled>("enabled", Presence::required),
      field<&P::presets>("presets", Presence::required),
      field<&P::custom_patterns>("custom_patterns", Presence::required),
      field<&P::include_patterns>("include_patterns", Presence::defaulted),
      field<&P::honor_os_backup_exclusions>("honor_os_backup_exclusions", Presence::defaulted),
      field<&P::cloud_placeholder_mode>("cloud_placeholder_mode", Presence::defaulted),
      field<&P::evict_materialized_cloud_placeholders>("evict_materialized_cloud_placeholders",
                                                       Presence::defaulted),
  }};
  return def;
}

BackupExclusionPolicy default_backup_exclusion_policy() {
  BackupExclusionPolicy p;
  // Of the five presets only downloads is left out; `enabled` keeps its initial false.
  p.presets = {ExclusionPreset::cache_dirs, ExclusionPreset::temp_dirs,
               ExclusionPreset::recycle_bin, ExclusionPreset::windows_update_cache};
  return p;
}

engine_error::Result<BackupExclusionPolicy> deserialize_backup_exclusion_policy(json::Reader& r) {
  return json::read_one<BackupExclusionPolicy>(r);
}

int match_backup_exclusion_policy_field(std::string_view key) {
  return json::Codec<BackupExclusionPolicy>::def().find(key);
}

void serialize_backup_exclusion_policy(json::Writer& w, const BackupExclusionPolicy& p) {
  json::Codec<BackupExclusionPolicy>::write(w, p);
}

}  // namespace qs::records::plan_records
