// One backup plan of the desktop application (`FileHistoryDefinition`, 20 members) with its
// setup state (`DestinationSetupProfile`). The reader takes every member as written: it trims
// nothing and derives nothing (file_history::normalize_definition_list does that). Only `id` and
// `name` are required in the keyed form; the positional form needs all 20 elements, since
// `source`, `dest` and `updated_at` must stand there (null for absent). A missing member record
// takes its own default, which is not always what an empty object reads as.
// Plain values owned by the plan; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "destination_kind/destination.h"
#include "destination_kind/storage_budget.h"
#include "engine_error/result.h"
#include "json/record.h"
#include "records/plan_enums.h"
#include "records/plan_exclusions.h"
#include "records/plan_hooks.h"
#include "records/plan_policies.h"
#include "file_history/plan_sources.h"
#include "file_history/recovery_status.h"
#include "records/schedule_records.h"

namespace qs::plan_records {

using destination_kind::Destination;

struct DestinationSetupProfile {
  recovery_kit::RecoveryProofStatus status = recovery_kit::RecoveryProofStatus::unconfigured;
  std::optional<std::string> proof_report_path;
  std::optional<std::string> last_verified_at;
  recovery_kit::RecoveryKitStatus recovery_kit_status = recovery_kit::RecoveryKitStatus::not_created;

  bool operator==(const DestinationSetupProfile&) const = default;
};

struct FileHistoryDefinition {
  std::string id;
  std::string name;
  bool enabled = true;
  std::optional<std::string> source;
  BackupSourceSet source_set = default_source_set();
  std::optional<std::string> dest;
  std::optional<Destination> primary_destination;
  std::vector<Destination> replica_destinations;
  BackupHooksConfig backup_hooks;
  FileHistoryTaskChainConfig task_chain;
  BackupExclusionPolicy exclusion_policy = default_backup_exclusion_policy();
  SourceConsistencyPreference source_consistency_preference = SourceConsistencyPreference::auto_;
  RetentionPolicyConfig retention_policy = default_retention_policy();
  schedule_records::SchedulePolicyConfig schedule_policy =
      schedule_records::default_schedule_policy();
  DestinationSetupProfile setup_profile;
  storage_budget::StorageBudgetPolicy storage_budget =
      storage_budget::default_storage_budget_policy();
  BackupNetworkPolicy network_policy = default_network_policy();
  BackupLaptopPolicy laptop_policy = default_laptop_policy();
  BackupPerformanceOverrides performance_overrides = default_performance_overrides();
  std::optional<std::string> updated_at;

  bool operator==(const FileHistoryDefinition&) const = default;
};

const json::RecordDef<DestinationSetupProfile>& json_record_def(const DestinationSetupProfile*);
const json::RecordDef<FileHistoryDefinition>& json_record_def(const FileHistoryDefinition*);

[[nodiscard]] Result<FileHistoryDefinition> deserialize_file_history_definition(json::Reader& r);
[[nodiscard]] Result<DestinationSetupProfile> deserialize_destination_setup_profile(
    json::Reader& r);
// The member position 0 to 19 of a plan's key, or -1: skip the key with its value.
int match_file_history_definition_field(std::string_view key);
// A whole document holding one plan.
[[nodiscard]] Result<FileHistoryDefinition> parse_file_history_definition_json(
    std::string_view bytes);

// Append the plan's JSON text to `out`: compact (no white space) or pretty (two-space indent).
void serialize_file_history_definition(std::string& out, const FileHistoryDefinition& d);
void serialize_file_history_definition_pretty(std::string& out, const FileHistoryDefinition& d);
void serialize_destination_setup_profile(json::Writer& w, const DestinationSetupProfile& p);

}  // namespace qs::plan_records
