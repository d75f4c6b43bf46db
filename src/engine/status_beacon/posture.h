// The recovery posture of a backup plan, carried by the status beacon when it discloses
// everything: where the plan's copies live (off site or not, under an immutability proof in
// force or not), the newest restore drill of its primary destination, and the state of the
// emergency kit in the repository. Building it never fails: each part falls back to a status
// that says what could not be established, and nothing is printed.
//
// The newest restore drill comes from status_beacon/restore_drill.h.
// Runs on the caller's thread; no shared state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "destination_kind/destination.h"
#include "engine_error/result.h"
#include "json/value.h"
#include "file_history/plan_record.h"
#include "recovery_kit/inspection.h"
#include "restore_reader/restore_reader.h"

namespace qs::status_beacon {

struct DestinationPosture {
  std::string kind;
  bool off_site = false;
  bool immutable = false;
};

enum class RestoreDrillStatus { not_configured, never, passed, failed, unknown };

struct RestoreDrillPosture {
  RestoreDrillStatus status = RestoreDrillStatus::not_configured;
  std::optional<std::string> tested_at;
};

struct EmergencyKitPosture {
  recovery_kit::EmergencyKitStatus status = recovery_kit::EmergencyKitStatus::not_configured;
  std::optional<std::string> generated_at;
};

struct RecoveryPosture {
  std::vector<DestinationPosture> destinations;
  RestoreDrillPosture restore_drill;
  EmergencyKitPosture emergency_kit;
};

RecoveryPosture build_beacon_posture(
    const restore_reader::RestoreReader& reader,
    const std::optional<file_history::plan_records::FileHistoryDefinition>& plan);
// Appends one entry per replica: its kind, always off site, immutable by the primary's rule.
void list_destination_kinds(std::vector<DestinationPosture>& out,
                            const std::vector<destination_kind::Destination>& replicas);

// The posture as the JSON object the payload carries.
json::Value posture_to_json(const RecoveryPosture& posture);

// A time text re-rendered in RFC 3339 in its own offset, or nothing when it does not parse.
std::optional<std::string> normalize_time_text(const std::string& text);

}  // namespace qs::status_beacon
