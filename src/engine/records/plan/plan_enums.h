// The enumerations of the backup plans and of the records beside them in the settings document.
// Each is read from a JSON string holding its name, or from a one-key object whose key is the
// name and whose value is null; names match byte for byte, with no alias, case form or index.
// A writer puts out the name as a JSON string. The readers live with the family that holds the
// enumeration (plan_records, schedule_records, clone_records, notification_settings,
// settings_records, status_beacon). Plain values; the tables are read-only after first use, so
// any thread may read.
#pragma once

#include <string_view>

#include "engine_error/result.h"
#include "json/record.h"

namespace qs::records::plan_records {

enum class ExclusionPreset { cache_dirs, temp_dirs, recycle_bin, downloads, windows_update_cache };
enum class CloudPlaceholderMode { warn_only, materialize_for_backup };
enum class SourceMissingPolicy { skip_root, warn, fail_run };
enum class RestorePrefixPolicy { source_label, source_id, none };
enum class SourcePlatformKind {
  home, fixed_drive, external_drive, network_mount, removable, custom_folder
};
enum class TaskGroupFailurePolicy { stop_on_failure, continue_on_failure };
enum class NetworkPolicyAction { skip, pause, cancel };
enum class SourceConsistencyPreference { auto_, live, apfs_snapshot };
enum class RetentionScope { current_definition, matching_backup_sets, all_backup_sets };
enum class RetentionMode { count, age };

const json::EnumDef<ExclusionPreset>& json_enum_def(const ExclusionPreset*);
const json::EnumDef<CloudPlaceholderMode>& json_enum_def(const CloudPlaceholderMode*);
const json::EnumDef<SourceMissingPolicy>& json_enum_def(const SourceMissingPolicy*);
const json::EnumDef<RestorePrefixPolicy>& json_enum_def(const RestorePrefixPolicy*);
const json::EnumDef<SourcePlatformKind>& json_enum_def(const SourcePlatformKind*);
const json::EnumDef<TaskGroupFailurePolicy>& json_enum_def(const TaskGroupFailurePolicy*);
const json::EnumDef<NetworkPolicyAction>& json_enum_def(const NetworkPolicyAction*);
const json::EnumDef<SourceConsistencyPreference>& json_enum_def(const SourceConsistencyPreference*);
const json::EnumDef<RetentionScope>& json_enum_def(const RetentionScope*);
const json::EnumDef<RetentionMode>& json_enum_def(const RetentionMode*);

[[nodiscard]] engine_error::Result<ExclusionPreset> deserialize_exclusion_preset(json::Reader& r);
[[nodiscard]] engine_error::Result<CloudPlaceholderMode> deserialize_cloud_placeholder_mode(
    json::Reader& r);
[[nodiscard]] engine_error::Result<SourceMissingPolicy> deserialize_source_missing_policy(
    json::Reader& r);
[[nodiscard]] engine_error::Result<RestorePrefixPolicy> deserialize_restore_prefix_policy(
    json::Reader& r);
[[nodiscard]] engine_error::Result<SourcePlatformKind> deserialize_source_platform_kind(
    json::Reader& r);
[[nodiscard]] engine_error::Result<TaskGroupFailurePolicy> deserialize_task_group_failure_policy(
    json::Reader& r);
[[nodiscard]] engine_error::Result<NetworkPolicyAction> deserialize_network_policy_action(
    json::Reader& r);
[[nodiscard]] engine_error::Result<SourceConsistencyPreference>
deserialize_source_consistency_preference(json::Reader& r);
[[nodiscard]] engine_error::Result<RetentionScope> deserialize_retention_scope(json::Reader& r);
[[nodiscard]] engine_error::Result<RetentionMode> deserialize_retention_mode(json::Reader& r);

// A preset's position 0 to 4, or the unknown-variant message listing the five names.
[[nodiscard]] engine_error::Result<ExclusionPreset> match_exclusion_preset_name(
    std::string_view name);
[[nodiscard]] engine_error::Result<SourcePlatformKind> match_source_platform_kind_variant(
    std::string_view name);

std::string_view exclusion_preset_name(ExclusionPreset v);
std::string_view source_platform_kind_name(SourcePlatformKind v);
void serialize_exclusion_preset(json::Writer& w, ExclusionPreset v);
void serialize_source_platform_kind(json::Writer& w, SourcePlatformKind v);

}  // namespace qs::records::plan_records

namespace qs::records::schedule_records {

enum class ScheduleTemplate {
  time_machine, gfs, differential_set, incremental_set, incrementals_forever, custom
};
// The days of the quiet hours, "mon" = 0 to "sun" = 6.
enum class Weekday { mon, tue, wed, thu, fri, sat, sun };
enum class MissedRunPolicy { run_when_available, skip_until_next_interval };

const json::EnumDef<ScheduleTemplate>& json_enum_def(const ScheduleTemplate*);
const json::EnumDef<Weekday>& json_enum_def(const Weekday*);
const json::EnumDef<MissedRunPolicy>& json_enum_def(const MissedRunPolicy*);

[[nodiscard]] engine_error::Result<ScheduleTemplate> deserialize_schedule_template(json::Reader& r);
[[nodiscard]] engine_error::Result<Weekday> deserialize_weekday(json::Reader& r);
[[nodiscard]] engine_error::Result<MissedRunPolicy> deserialize_missed_run_policy(json::Reader& r);
// The day a name stands for, or the unknown-variant message listing the seven names.
[[nodiscard]] engine_error::Result<Weekday> parse_weekday_name(std::string_view name);
std::string_view weekday_name(Weekday d);

}  // namespace qs::records::schedule_records

namespace qs::records::clone_records {
enum class CloneMode { rapid_delta, full };
const json::EnumDef<CloneMode>& json_enum_def(const CloneMode*);
[[nodiscard]] engine_error::Result<CloneMode> deserialize_clone_mode(json::Reader& r);
}  // namespace qs::records::clone_records

namespace qs::records::notification_settings {
enum class EmailProvider { smtp, gmail };
enum class EmailSecurity { start_tls, implicit_tls, none };
const json::EnumDef<EmailProvider>& json_enum_def(const EmailProvider*);
const json::EnumDef<EmailSecurity>& json_enum_def(const EmailSecurity*);
[[nodiscard]] engine_error::Result<EmailProvider> deserialize_email_provider(json::Reader& r);
[[nodiscard]] engine_error::Result<EmailSecurity> deserialize_email_security(json::Reader& r);
}  // namespace qs::records::notification_settings

namespace qs::records::settings_records {
enum class Theme { system, light, dark };
enum class Accent { denim, graphite };
enum class EncryptedSetupPhase { ready_to_create, repository_created, recovery_key_saved };
const json::EnumDef<Theme>& json_enum_def(const Theme*);
const json::EnumDef<Accent>& json_enum_def(const Accent*);
const json::EnumDef<EncryptedSetupPhase>& json_enum_def(const EncryptedSetupPhase*);
[[nodiscard]] engine_error::Result<Theme> deserialize_theme(json::Reader& r);
[[nodiscard]] engine_error::Result<Accent> deserialize_accent(json::Reader& r);
[[nodiscard]] engine_error::Result<EncryptedSetupPhase> deserialize_encrypted_setup_phase(
    json::Reader& r);
}  // namespace qs::records::settings_records

namespace qs::records {
// How much the status beacon discloses: everything, the minimal member set, or nothing (no
// beacon is signed or kept). The settings document's `status_beacon`; "full" when absent.
enum class BeaconPrivacyLevel { full, minimal, off };
const json::EnumDef<BeaconPrivacyLevel>& json_enum_def(const BeaconPrivacyLevel*);
[[nodiscard]] engine_error::Result<BeaconPrivacyLevel> deserialize_privacy_level(json::Reader& r);
// "full", "minimal" or "off", the name a reader accepts and a beacon's "disclosure" carries.
std::string_view privacy_level_name(BeaconPrivacyLevel v);
}  // namespace qs::records
