// The sources of a backup plan: one `BackupSourceSet` with its `BackupSourceRoot`s, each root
// with an optional volume identity (`BackupSourcePlatformIdentity`) and an optional remote SSH
// folder (`RemoteSshSource`, whose record, normaliser and display address live with the remote
// SSH destinations). All four records are lenient and read in keyed or positional
// form; texts are kept as read (the source-set normaliser trims and drops). Writers leave out
// the root's optional members, the identity's absent values and the SSH source's absent texts.
// Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "destination_kind/remote_ssh.h"
#include "engine_error/result.h"
#include "json/record.h"
#include "records/plan/plan_enums.h"
#include "records/plan/plan_exclusions.h"

namespace qs::file_history::plan_records {

using destination_kind::remote_ssh::RemoteSshSource;

struct BackupSourcePlatformIdentity {
  std::optional<std::string> volume_uuid;
  std::optional<std::string> volume_serial;
  std::optional<std::string> device_id;
  std::optional<std::string> mount_id;
  std::optional<std::string> unc_share;
  std::optional<std::string> filesystem_type;

  bool operator==(const BackupSourcePlatformIdentity&) const = default;
};

struct BackupSourceRoot {
  std::string id;
  std::string display_label;
  std::string root_path;
  records::plan_records::SourcePlatformKind platform_kind =
      records::plan_records::SourcePlatformKind::custom_folder;
  std::optional<BackupSourcePlatformIdentity> platform_identity;
  std::optional<RemoteSshSource> remote_ssh_source;
  records::plan_records::SourceMissingPolicy missing_policy =
      records::plan_records::SourceMissingPolicy::fail_run;
  std::optional<records::plan_records::SourceConsistencyPreference> source_consistency_preference;
  records::plan_records::RestorePrefixPolicy restore_prefix_policy =
      records::plan_records::RestorePrefixPolicy::source_label;
  std::optional<records::plan_records::BackupExclusionPolicy> exclusion_policy;

  bool operator==(const BackupSourceRoot&) const = default;
};

struct BackupSourceSet {
  std::string id;
  std::vector<BackupSourceRoot> roots;
  bool capture_ntfs_permissions = false;

  bool operator==(const BackupSourceSet&) const = default;
};

const json::RecordDef<BackupSourcePlatformIdentity>& json_record_def(
    const BackupSourcePlatformIdentity*);
const json::RecordDef<BackupSourceRoot>& json_record_def(const BackupSourceRoot*);
const json::RecordDef<BackupSourceSet>& json_record_def(const BackupSourceSet*);

// "source-set-default", no roots, no NTFS permissions.
BackupSourceSet default_source_set();

[[nodiscard]] engine_error::Result<BackupSourceSet> deserialize_backup_source_set(json::Reader& r);
[[nodiscard]] engine_error::Result<BackupSourceRoot> deserialize_backup_source_root(
    json::Reader& r);
[[nodiscard]] engine_error::Result<BackupSourcePlatformIdentity>
deserialize_source_platform_identity(json::Reader& r);
[[nodiscard]] engine_error::Result<RemoteSshSource> deserialize_remote_ssh_source(json::Reader& r);
[[nodiscard]] engine_error::Result<std::optional<BackupSourcePlatformIdentity>>
deserialize_option_source_platform_identity(json::Reader& r);
[[nodiscard]] engine_error::Result<std::optional<RemoteSshSource>>
deserialize_option_remote_ssh_source(json::Reader& r);
[[nodiscard]] engine_error::Result<
    std::optional<records::plan_records::SourceConsistencyPreference>>
deserialize_option_source_consistency_preference(json::Reader& r);
[[nodiscard]] engine_error::Result<std::optional<records::plan_records::BackupExclusionPolicy>>
deserialize_option_backup_exclusion_policy(json::Reader& r);
// The field number 0 to 9 of a root's key, or -1: skip it.
int match_backup_source_root_field(std::string_view key);

void serialize_backup_source_set(json::Writer& w, const BackupSourceSet& s);
void serialize_backup_source_root(json::Writer& w, const BackupSourceRoot& s);
void serialize_source_platform_identity(json::Writer& w, const BackupSourcePlatformIdentity& s);

}  // namespace qs::file_history::plan_records
