// The run policies of a backup plan: retention (`RetentionPolicyConfig`, also at the top of the
// settings document), laptop behaviour (`BackupLaptopPolicy`), network conditions
// (`BackupNetworkPolicy`, also carried by several destinations) and run sizing
// (`BackupPerformanceOverrides`). Every key of these records may be missing; numbers are read
// without bounds and bounded by the normalisers (file_history/policy_normalize.cpp).
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine_error/result.h"
#include "json/record.h"
#include "records/plan/plan_enums.h"

namespace qs::records::plan_records {

using schedule_records::Weekday;

struct RetentionPolicyConfig {
  RetentionScope retention_scope = RetentionScope::matching_backup_sets;
  uint64_t keep_all_within_hours = 24;
  uint64_t daily_within_days = 30;
  RetentionMode full_retention_mode = RetentionMode::count;
  uint64_t full_keep_count = 3;
  uint64_t full_keep_days = 90;
  RetentionMode differential_retention_mode = RetentionMode::count;
  uint64_t differential_keep_count = 6;
  uint64_t differential_keep_days = 45;
  RetentionMode incremental_retention_mode = RetentionMode::count;
  uint64_t incremental_keep_count = 30;
  uint64_t incremental_keep_days = 30;
  bool purge_before_backup = false;
  bool free_space_purge_enabled = false;
  uint64_t free_space_threshold_gb = 50;

  bool operator==(const RetentionPolicyConfig&) const = default;
};

struct BackupLaptopPolicy {
  bool enabled = false;
  bool avoid_battery = false;
  bool allow_when_charging = true;
  std::optional<uint8_t> pause_below_percent;
  bool avoid_low_power_mode = false;
  bool prevent_sleep = false;
  bool wake_for_scheduled_backup = false;
  bool low_cpu_priority = false;
  std::optional<uint64_t> bandwidth_limit_kbps;
  std::optional<std::string> quiet_hours_start;
  std::optional<std::string> quiet_hours_end;
  // Absent stands for every day of the week.
  std::optional<std::vector<Weekday>> quiet_hours_days;

  bool operator==(const BackupLaptopPolicy&) const = default;
};

struct BackupNetworkPolicy {
  bool enabled = false;
  bool avoid_metered = false;
  bool avoid_limited_connectivity = false;
  bool ethernet_only = false;
  std::vector<std::string> allowed_wifi_ssids;
  std::vector<std::string> blocked_wifi_ssids;
  bool require_network_identity = false;
  bool pause_on_network_change = false;
  NetworkPolicyAction disallowed_action = NetworkPolicyAction::skip;

  bool operator==(const BackupNetworkPolicy&) const = default;
};

struct BackupPerformanceOverrides {
  std::optional<uint64_t> pack_target_bytes;
  std::optional<uint64_t> upload_inflight;
  std::optional<uint64_t> concurrency_limit;

  bool operator==(const BackupPerformanceOverrides&) const = default;
};

const json::RecordDef<RetentionPolicyConfig>& json_record_def(const RetentionPolicyConfig*);
const json::RecordDef<BackupLaptopPolicy>& json_record_def(const BackupLaptopPolicy*);
const json::RecordDef<BackupNetworkPolicy>& json_record_def(const BackupNetworkPolicy*);
const json::RecordDef<BackupPerformanceOverrides>& json_record_def(
    const BackupPerformanceOverrides*);

RetentionPolicyConfig default_retention_policy();
BackupLaptopPolicy default_laptop_policy();
// Unlike an empty record, avoids limited connectivity and pauses on a network change.
BackupNetworkPolicy default_network_policy();
BackupPerformanceOverrides default_performance_overrides();

[[nodiscard]] engine_error::Result<RetentionPolicyConfig> deserialize_retention_policy_config(
    json::Reader& r);
[[nodiscard]] engine_error::Result<BackupLaptopPolicy> deserialize_backup_laptop_policy(
    json::Reader& r);
[[nodiscard]] engine_error::Result<BackupNetworkPolicy> deserialize_backup_network_policy(
    json::Reader& r);
[[nodiscard]] engine_error::Result<BackupPerformanceOverrides>
deserialize_backup_performance_overrides(json::Reader& r);

// Field numbers of a key in declaration order, or -1: skip the key with its value.
int match_retention_policy_field(std::string_view key);
int match_backup_laptop_policy_field(std::string_view key);
int match_backup_network_policy_field(std::string_view key);

void serialize_retention_policy_config(json::Writer& w, const RetentionPolicyConfig& p);
void serialize_backup_laptop_policy(json::Writer& w, const BackupLaptopPolicy& p);
void serialize_backup_network_policy(json::Writer& w, const BackupNetworkPolicy& p);
void serialize_backup_performance_overrides(json::Writer& w, const BackupPerformanceOverrides& p);

}  // namespace qs::records::plan_records
