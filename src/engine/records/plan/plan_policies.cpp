/*
 * Binds the four run policies to JSON with one static table per struct; the read, key lookup and
 * write functions are thin calls over those tables. Defaults come from two places: a key missing
 * from a document takes the member's initial value, while the default_ functions build a whole
 * record without a document. The two agree for retention, laptop and performance and differ for
 * the network policy. Numbers pass through in both directions without being bounded here.
 */
#include "records/plan/plan_policies.h"

namespace qs::records::plan_records {

using json::field;
using json::Presence;
using json::WhenAbsent;

const json::RecordDef<RetentionPolicyConfig>& json_record_def(const RetentionPolicyConfig*) {
  using P = RetentionPolicyConfig;
  // Each of the full, differential and incremental tiers has a mode with both a count and a number
  // of days. Both figures are read and written whatever the mode is, so switching between count
  // and age loses neither: {"full_retention_mode":"age"} reads as age with 90 days and still holds
  // the count of 3.
  static const json::RecordDef<P> def{"RetentionPolicyConfig", json::Strictness::lenient, {
      field<&P::retention_scope>("retention_scope", Presence::defaulted),
      field<&P::keep_all_within_hours>("keep_all_within_hours", Presence::defaulted),
      field<&P::daily_within_days>("daily_within_days", Presence::defaulted),
      field<&P::full_retention_mode>("full_retention_mode", Presence::defaulted),
      field<&P::full_keep_count>("full_keep_count", Presence::defaulted),
      field<&P::full_keep_days>("full_keep_days", Presence::defaulted),
      field<&P::differential_retention_mode>("differential_retention_mode", Presence::defaulted),
      field<&P::differential_keep_count>("differential_keep_count", Presence::defaulted),
      field<&P::differential_keep_days>("differential_keep_days", Presence::defaulted),
      field<&P::incremental_retention_mode>("incremental_retention_mode", Presence::defaulted),
      field<&P::incremental_keep_count>("incremental_keep_count", Presence::defaulted),
      field<&P::incremental_keep_days>("incremental_keep_days", Presence::defaulted),
      field<&P::purge_before_backup>("purge_before_backup", Presence::defaulted),
      field<&P::free_space_purge_enabled>("free_space_purge_enabled", Presence::defaulted),
      field<&P::free_space_threshold_gb>("free_space_threshold_gb", Presence::defaulted),
  }};
  return def;
}

const json::RecordDef<BackupLaptopPolicy>& json_record_def(const BackupLaptopPolicy*) {
  using P = BackupLaptopPolicy;
  // The optional members keep "not set" apart from a value: a missing "pause_below_percent" is
  // empty, while 0 is a set value. `quiet_hours_days` is the one row marked to be omitted, so an
  // absent list leaves its key out when written. An empty list is not the same as an absent one,
  // which stands for every day.
  static const json::RecordDef<P> def{"BackupLaptopPolicy", json::Strictness::lenient, {
      field<&P::enabled>("enabled", Presence::defaulted),
      field<&P::avoid_battery>("avoid_battery", Presence::defaulted),
      field<&P::allow_when_charging>("allow_when_charging", Presence::defaulted),
      field<&P::pause_below_percent>("pause_below_percent", Presence::defaulted_optional),
      field<&P::avoid_low_power_mode>("avoid_low_power_mode", Presence::defaulted),
      field<&P::prevent_sleep>("prevent_sleep", Presence::defaulted),
      field<&P::wake_for_scheduled_backup>("wake_for_scheduled_backup", Presence::defaulted),
      field<&P::low_cpu_priority>("low_cpu_priority", Presence::defaulted),
      field<&P::bandwidth_limit_kbps>("bandwidth_limit_kbps", Presence::defaulted_optional),
      field<&P::quiet_hours_start>("quiet_hours_start", Presence::defaulted_optional),
      field<&P::quiet_hours_end>("quiet_hours_end", Presence::defaulted_optional),
      field<&P::quiet_hours_days>("quiet_hours_days", Presence::defaulted_optional,
                                  WhenAbsent::omit),
  }};
  return def;
}

const json::RecordDef<BackupNetworkPolicy>& json_record_def(const BackupNetworkPolicy*) {
  using P = BackupNetworkPolicy;
  // Missing keys take the struct's initial values and not those of default_network_policy, so `{}`
  // reads with `avoid_limited_connectivity` and `pause_on_network_change` both false. The allowed
  // and blocked lists are read independently and are not compared with each other.
  static const json::RecordDef<P> def{"BackupNetworkPolicy", json::Strictness::lenient, {
      field<&P::enabled>("enabled", Presence::defaulted),
      field<&P::avoid_metered>("avoid_metered", Presence::defaulted),
      field<&P::avoid_limited_connectivity>("avoid_limited_connectivity", Presence::defaulted),
      field<&P::ethernet_only>("ethernet_only", Presence::defaulted),
      field<&P::allowed_wifi_ssids>("allowed_wifi_ssids", Presence::defaulted),
      field<&P::blocked_wifi_ssids>("blocked_wifi_ssids", Presence::defaulted),
      field<&P::require_network_identity>("require_network_identity", Presence::defaulted),
      field<&P::pause_on_network_change>("pause_on_network_change", Presence::defaulted),
      field<&P::disallowed_action>("disallowed_action", Presence::defaulted),
  }};
  return def;
}

const json::RecordDef<BackupPerformanceOverrides>& json_record_def(
    const BackupPerformanceOverrides*) {
  using P = BackupPerformanceOverrides;
  // No override has a fallback number, so a missing key stays distinct from an override of 0 and
  // the user of the record can tell that nothing was set.
  static const json::RecordDef<P> def{"BackupPerformanceOverrides", json::Strictness::lenient, {
      field<&P::pack_target_bytes>("pack_target_bytes", Presence::defaulted_optional),
      field<&P::upload_inflight>("upload_inflight", Presence::defaulted_optional),
      field<&P::concurrency_limit>("concurrency_limit", Presence::defaulted_optional),
  }};
  return def;
}

// The empty braces take the struct's initialisers, so changing a number there, such as the 24 of
// `keep_all_within_hours`, changes both this default and what a missing key reads as.
RetentionPolicyConfig default_retention_policy() { return {}; }
// Disabled, with `allow_when_charging` the one flag that starts true.
BackupLaptopPolicy default_laptop_policy() { return {}; }
BackupNetworkPolicy default_network_policy() {
  // Only these two flags part from the struct's initial values; `enabled` stays false. Moving them
  // into the struct's initialisers would also change how a document without those keys reads.
  BackupNetworkPolicy p;
  p.avoid_limited_connectivity = true;
  p.pause_on_network_change = true;
  return p;
}
// All three overrides are empty.
BackupPerformanceOverrides default_performance_overrides() { return {}; }

engine_error::Result<RetentionPolicyConfig> deserialize_retention_policy_config(json::Reader& r) {
  return json::read_one<RetentionPolicyConfig>(r);
}
engine_error::Result<BackupLaptopPolicy> deserialize_backup_laptop_policy(json::Reader& r) {
  return json::read_one<BackupLaptopPolicy>(r);
}
engine_error::Result<BackupNetworkPolicy> deserialize_backup_network_policy(json::Reader& r) {
  return json::read_one<BackupNetworkPolicy>(r);
}
engine_error::Result<BackupPerformanceOverrides> deserialize_backup_performance_overrides(
    json::Reader& r) {
  return json::read_one<BackupPerformanceOverrides>(r);
}

int match_retention_policy_field(std::string_view key) {
  // The number is the row's position in the retention table, from 0 for "retention_scope" to 14
  // for "free_space_threshold_gb", so reordering rows changes it.
  return json::Codec<RetentionPolicyConfig>::def().find(key);
}
int match_backup_laptop_policy_field(std::string_view key) {
  // Runs from 0 for "enabled" to 11 for "quiet_hours_days".
  return json::Codec<BackupLaptopPolicy>::def().find(key);
}
int match_backup_network_policy_field(std::string_view key) {
  // Runs from 0 for "enabled" to 8 for "disallowed_action".
  return json::Codec<BackupNetworkPolicy>::def().find(key);
}

void serialize_retention_policy_config(json::Writer& w, const RetentionPolicyConfig& p) {
  json::Codec<RetentionPolicyConfig>::write(w, p);
}
void serialize_backup_laptop_policy(json::Writer& w, const BackupLaptopPolicy& p) {
  json::Codec<BackupLaptopPolicy>::write(w, p);
}
void serialize_backup_network_policy(json::Writer& w, const BackupNetworkPolicy& p) {
  json::Codec<BackupNetworkPolicy>::write(w, p);
}
void serialize_backup_performance_overrides(json::Writer& w, const BackupPerformanceOverrides& p) {
  json::Codec<BackupPerformanceOverrides>::write(w, p);
}

}  // namespace qs::records::plan_records
