// The desktop application's settings document, "settings.json" in the application data folder:
// `AppSettings`, thirty members that hold the backup and clone plans with the selected one of
// each, the task groups and their runs, the single-plan fields of documents written before plans
// were kept as a list (`source`, `dest`, `exclusion_policy`, `source_consistency_preference`,
// `retention_policy`, `schedule_policy`), appearance, notifications, the application lock, the
// status beacon, hub and telemetry settings, an encrypted-destination setup and the receipt of
// the last settings change.
//
// This program only reads the document. The reader takes every member as written: it trims
// nothing, parses no time and checks no reference between members; settings::load_app_settings
// (settings_load.h) normalises what was read. No key is required in the keyed form; the
// positional form must hold all thirty values. Unknown keys are skipped with their values; a
// repeated key, a wrongly typed value or a record that breaks its own rules fails the whole
// document.
//
// Plain values owned by the document; the reader and the default builder keep no state, so any
// thread may call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "json/record.h"
#include "file_history/clone_records.h"
#include "records/plan/notification_settings.h"
#include "records/plan/plan_enums.h"
#include "records/plan/plan_exclusions.h"
#include "records/plan/plan_policies.h"
#include "file_history/plan_record.h"
#include "records/plan/schedule_records.h"
#include "file_history/task_group_records.h"
#include "settings/agent_settings.h"
#include "settings/encrypted_setup.h"
#include "settings/task_group_runs.h"

namespace qs::settings::settings_records {

// The receipt of the last settings change; both members are required.
struct AppSettingsMutationReceipt {
  std::string mutation_id;
  std::string committed_revision;

  bool operator==(const AppSettingsMutationReceipt&) const = default;
};

// The exclusions an absent `global_exclusion_policy` takes: the default exclusions, with the
// operating system's own backup exclusions honoured.
records::plan_records::BackupExclusionPolicy default_global_exclusion_policy();

// Members in the document's key order; each initialiser is the value of an absent key.
struct AppSettings {
  std::optional<std::string> source;
  std::optional<std::string> dest;
  records::plan_records::BackupExclusionPolicy exclusion_policy =
      records::plan_records::default_backup_exclusion_policy();
  records::plan_records::BackupExclusionPolicy global_exclusion_policy =
      default_global_exclusion_policy();
  records::plan_records::SourceConsistencyPreference source_consistency_preference =
      records::plan_records::SourceConsistencyPreference::auto_;
  records::plan_records::RetentionPolicyConfig retention_policy =
      records::plan_records::default_retention_policy();
  records::schedule_records::SchedulePolicyConfig schedule_policy =
      records::schedule_records::default_schedule_policy();
  std::vector<file_history::plan_records::FileHistoryDefinition> file_history_definitions;
  std::optional<std::string> active_definition_id;
  std::vector<file_history::clone_records::CloneDefinition> clone_definitions;
  std::optional<std::string> active_clone_definition_id;
  std::vector<file_history::plan_records::TaskGroupDefinition> task_groups;
  std::vector<TaskGroupRunHistoryEntry> task_group_run_history;
  records::settings_records::AppLockSettings app_lock;
  records::settings_records::Theme theme = records::settings_records::Theme::system;
  records::settings_records::Accent accent = records::settings_records::Accent::denim;
  records::notification_settings::NotificationSettings notifications;
  std::optional<std::string> protection_paused_until;
  std::optional<std::string> protection_retired_at;
  ::qs::records::BeaconPrivacyLevel status_beacon = ::qs::records::BeaconPrivacyLevel::full;
  records::settings_records::StatusBeaconHubSettings status_beacon_hub;
  HubAgentSettings hub_agent;
  std::optional<std::string> machine_label;
  std::optional<std::string> eula_accepted_at;
  TelemetrySettings telemetry;
  std::optional<PendingEncryptedSetup> pending_encrypted_setup;
  std::vector<RetainedEncryptedSetup> retained_encrypted_setups;
  std::optional<AppSettingsMutationReceipt> settings_mutation_receipt;
  std::optional<std::string> configuration_updated_at;
  std::optional<std::string> updated_at;

  bool operator==(const AppSettings&) const = default;
};

const json::RecordDef<AppSettingsMutationReceipt>& json_record_def(
    const AppSettingsMutationReceipt*);
const json::RecordDef<AppSettings>& json_record_def(const AppSettings*);

// The document that stands in for a missing "settings.json": what an empty object reads as,
// holding the default plan "file-history-default" and naming it active. A new value each call.
AppSettings default_app_settings();

// One document at the reader's position, keyed or positional; the reader's error otherwise.
[[nodiscard]] engine_error::Result<AppSettings> deserialize_app_settings(json::Reader& r);
// The position 0 to 29 of a key, by exact comparison, or -1: skip the key with its value.
int identify_app_settings_field(std::string_view key);
[[nodiscard]] engine_error::Result<AppSettingsMutationReceipt>
deserialize_app_settings_mutation_receipt(json::Reader& r);
// null (after white space) is no receipt; anything else is read as one.
[[nodiscard]] engine_error::Result<std::optional<AppSettingsMutationReceipt>>
deserialize_option_settings_mutation_receipt(json::Reader& r);
// The whole input as one document, nesting at most 128 levels, nothing but white space after it.
[[nodiscard]] engine_error::Result<AppSettings> parse_app_settings_json(std::string_view bytes);

}  // namespace qs::settings::settings_records

namespace qs::settings {

inline constexpr std::string_view k_app_settings_label = "app settings";
inline constexpr uint64_t k_app_settings_limit = 8388608;

// A bounded read of the file (its refusals and Io errors unchanged), then the bytes as one
// AppSettings document; a parse failure is a `Json` error. Nothing is normalised here.
[[nodiscard]] engine_error::Result<settings_records::AppSettings> read_app_settings_file(
    const std::filesystem::path& path, std::string_view label, uint64_t limit);

}  // namespace qs::settings
