// The emergency-kit inspection: whether the kit stored in an opened repository is complete,
// untouched, written for this repository, trustworthy and in step with the plan in use. It only
// reads and never fails: every problem becomes a status with one sentence. Runs on the caller's
// thread and keeps nothing between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "json/record.h"
#include "recovery_kit/kit_records.h"
#include "file_history/plan_record.h"
#include "restore_reader/restore_reader.h"
#include "store/repo_store/repository_store.h"

namespace qs::recovery_kit {

enum class EmergencyKitStatus {
  not_configured,
  not_created,
  current,
  stale,
  reader_missing,
  incomplete,
  legacy,
  locked,
  unreadable,
  corrupt,
  unknown,
};

const json::EnumDef<EmergencyKitStatus>& json_enum_def(const EmergencyKitStatus*);

struct EmergencyKitInspection {
  EmergencyKitStatus status = EmergencyKitStatus::unknown;
  std::vector<std::string> messages;
  std::optional<std::string> generated_at;
  std::optional<std::string> restore_reader_path;
  std::optional<uint32_t> kit_version;
};

EmergencyKitInspection inspect_emergency_kit(
    const restore_reader::RestoreReader& reader, uint32_t repo_version, bool encrypted,
    const std::optional<file_history::plan_records::FileHistoryDefinition>& plan);

// Steps from the version check on, over a parsed kit record.
EmergencyKitInspection check_kit_receipt(
    const store::RepositoryStore& store, const RecoveryKitMetadata& metadata,
    const std::vector<std::string>& identity_texts, uint32_t repo_version, bool encrypted,
    const std::optional<file_history::plan_records::FileHistoryDefinition>& plan);

[[nodiscard]] engine_error::Result<std::vector<std::string>> repository_identity_texts(
    const restore_reader::RestoreReader& reader);

std::string abbreviate_profile_path(std::string_view path, std::string_view profile);

}  // namespace qs::recovery_kit
