// The beacon payload: the part of the status beacon that says when this machine last backed up
// and verified the repository and with what result, whether the repository is encrypted and,
// when the user allows it, the machine's name, the backup schedule and the recovery posture.
// Only the section of the event that started the update is built fresh; the other is carried
// over from the previous payload of the same repository, trimmed to the privacy level.
// Pure functions of their inputs and the clock; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine_error/result.h"
#include "json/value.h"
#include "restore_reader/restore_reader.h"
#include "status_beacon/posture.h"
#include "status_beacon/privacy_level.h"
#include "status_beacon/sign.h"
#include "time/rfc3339.h"
#include "util/version.h"
#include "verify_report/verify_report.h"

namespace qs::status_beacon {

inline constexpr std::string_view k_beacon_app_version = util::k_product_version;
inline constexpr uint64_t k_max_schedule_hint_minutes = 525'600;
inline constexpr size_t k_machine_name_chars = 64;

enum class BackupKind { full, differential, incremental };

struct BeaconBackupOutcome {
  std::optional<std::string> definition_id;
  BackupKind kind = BackupKind::full;
  time::rfc3339::Instant completed_at;
  uint64_t duration_s = 0;
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::optional<uint64_t> snapshot_count;
};

struct VerifyOutcome {
  bool full = false;
  verify_report::VerifyHealth health = verify_report::VerifyHealth::healthy;
  time::rfc3339::Instant completed_at;
};

// What started the update: the end of a verification or of a backup.
struct BeaconTrigger {
  std::variant<VerifyOutcome, BeaconBackupOutcome> value;
};

}  // namespace qs::status_beacon

namespace qs::status_beacon::payload {

using records::BeaconPrivacyLevel;
using status_beacon::BeaconTrigger;

// The previous payload's section `name` ("last_backup" or "last_verify") with only the members
// the level allows, or null when there is no usable section.
json::Value carry_previous_section(const json::Value* previous, std::string_view name, BeaconPrivacyLevel level);

// The payload at `Full` or `Minimal` (never called at `Off`); `posture` is given at `Full`. Its
// eight parameters are the inputs of one beacon update, each read once by the update that holds
// them.
[[nodiscard]] engine_error::Result<json::Value> build_beacon_payload(
    const restore_reader::RestoreReader& reader, const BeaconTrigger& trigger,
    BeaconPrivacyLevel level, std::optional<uint64_t> schedule_interval,
    const std::optional<std::string>& machine_label, const json::Value* previous,
    const status_beacon::RecoveryPosture* posture, const sign::BeaconSigningKey& key);

}  // namespace qs::status_beacon::payload
