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
#include "records/plan/plan_enums.h"
#include "records/plan/plan_exclusions.h"
#include "records/plan/plan_hooks.h"
#include "records/plan/plan_policies.h"
#include "file_history/plan_sources.h"
#include "file_history/recovery_status.h"
#include "records/plan/schedule_records.h"

namespace qs::file_history::plan_records {

using destination_kind::Destination;

struct DestinationSetupProfile {
  file_history::RecoveryProofStatus status = file_history::RecoveryProofStatus::unconfigured;
  std::optional<std::string> proof_report_path;
  std::optional<std::string> last_verified_at;
  file_history::RecoveryKitStatus recovery_kit_status =
      file_history::RecoveryKitStatus::not_created;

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
  records::plan_records::BackupHooksConfig backup_hooks;
  records::plan_records::FileHistoryTaskChainConfig task_chain;
  records::plan_records::BackupExclusionPolicy exclusion_policy =
      records::plan_records::default_backup_exclusion_policy();
  records::plan_records::SourceConsistencyPreference source_consistency_preference =
      records::plan_records::SourceConsistencyPreference::auto_;
  records::plan_records::RetentionPolicyConfig retention_policy =
      records::plan_records::default_retention_policy();
  records::schedule_records::SchedulePolicyConfig schedule_policy =
      records::schedule_records::default_schedule_policy();
  DestinationSetupProfile setup_profile;
  destination_kind::storage_budget::StorageBudgetPolicy storage_budget =
      destination_kind::storage_budget::default_storage_budget_policy();
  records::plan_records::BackupNetworkPolicy network_policy =
      records::plan_records::default_network_policy();
  records::plan_records::BackupLaptopPolicy laptop_policy =
      records::plan_records::default_laptop_policy();
  records::plan_records::BackupPerformanceOverrides performance_overrides =
      records::plan_records::default_performance_overrides();
  std::optional<std::string> updated_at;

  bool operator==(const FileHistoryDefinition&) const = default;
};

const json::RecordDef<DestinationSetupProfile>& json_record_def(const DestinationSetupProfile*);
const json::RecordDef<FileHistoryDefinition>& json_record_def(const FileHistoryDefinition*);

[[nodiscard]] engine_error::Result<FileHistoryDefinition> deserialize_file_history_definition(
    json::Reader& r);
[[nodiscard]] engine_error::Result<DestinationSetupProfile> deserialize_destination_setup_profile(
    json::Reader& r);
// The member position 0 to 19 of a plan's key, or -1: skip the key with its value.
int match_file_history_definition_field(std::string_view key);
// A whole document holding one plan.
[[nodiscard]] engine_error::Result<FileHistoryDefinition> parse_file_history_definition_json(
    std::string_view bytes);

// Append the plan's JSON text to `out`: compact (no white space) or pretty (two-space indent).
void serialize_file_history_definition(std::string& out, const FileHistoryDefinition& d);
void serialize_file_history_definition_pretty(std::string& out, const FileHistoryDefinition& d);
void serialize_destination_setup_profile(json::Writer& w, const DestinationSetupProfile& p);

}  // namespace qs::file_history::plan_records
