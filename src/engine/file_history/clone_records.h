// Clone definitions of the settings document: a `CloneDefinition` names a source backup, the raw
// disks it is restored onto (`RawDiskRestoreTarget`), a mode, a schedule and its safety
// requirements (`CloneSafetyRequirements`). Lenient records, read only (nothing writes them);
// clone_records::normalize_clone_definitions gives them their canonical form. Plain values;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "destination_kind/destination.h"
#include "engine_error/result.h"
#include "json/record.h"
#include "records/plan/plan_enums.h"
#include "records/image/raw_disk_target.h"
#include "records/plan/schedule_records.h"

namespace qs::file_history::clone_records {

struct CloneSafetyRequirements {
  std::optional<std::string> sacrificial_target_label;
  std::optional<std::string> sacrificial_target_id;
  std::optional<std::string> sacrificial_target_host_label;
  std::optional<std::string> sacrificial_target_kind;
  std::optional<std::string> sacrificial_target_host_path;
  bool require_sacrificial_target = true;
  bool require_reset_before = true;
  bool require_reset_after = true;

  bool operator==(const CloneSafetyRequirements&) const = default;
};

struct CloneDefinition {
  std::string id;
  std::string name;
  std::optional<std::string> dest;
  std::optional<destination_kind::Destination> primary_destination;
  bool enabled = true;
  records::schedule_records::SchedulePolicyConfig schedule_policy =
      records::schedule_records::default_schedule_policy();
  records::clone_records::CloneMode mode = records::clone_records::CloneMode::rapid_delta;
  std::optional<std::string> source_backup_id;
  std::vector<records::image_records::RawDiskRestoreTarget> targets;
  CloneSafetyRequirements safety;

  bool operator==(const CloneDefinition&) const = default;
};

const json::RecordDef<CloneSafetyRequirements>& json_record_def(const CloneSafetyRequirements*);
const json::RecordDef<CloneDefinition>& json_record_def(const CloneDefinition*);

[[nodiscard]] engine_error::Result<CloneDefinition> deserialize_clone_definition(json::Reader& r);
[[nodiscard]] engine_error::Result<CloneSafetyRequirements> deserialize_clone_safety_requirements(
    json::Reader& r);
// Field numbers in declaration order, or -1: skip the key with its value.
int identify_clone_definition_field(std::string_view key);
int identify_safety_field(std::string_view key);

CloneDefinition normalize_clone_definition(CloneDefinition c);
CloneSafetyRequirements normalize_safety_requirements(CloneSafetyRequirements s);
// Each normalised; a repeated id becomes "<id>-<n>", then "scheduled-clone-<n>".
void normalize_clone_definitions(std::vector<CloneDefinition>& clones);

}  // namespace qs::file_history::clone_records
