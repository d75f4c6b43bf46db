// The recovery posture of a backup plan, carried by the status beacon when it discloses
// everything: where the plan's copies live (off site or not, under an immutability proof in
// force or not), the newest restore drill of its primary destination, and the state of the
// emergency kit in the repository. Building it never fails: each part falls back to a status
// that says what could not be established, and nothing is printed.
//
// The restore-drill lookups (`restore_drill::...`) read "restore-drill-history.json" in the
// application data folder without a lock; the desktop application writes it.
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
#include "settings/restore_drill_history.h"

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

namespace qs::status_beacon::restore_drill {

[[nodiscard]] engine_error::Result<std::filesystem::path> restore_drill_history_path();
// Missing file: an empty history. Over 4 MiB: "restore-drill history exceeds 4194304 bytes".
[[nodiscard]] engine_error::Result<settings::settings_records::RestoreDrillHistory>
load_restore_drill_history(const std::filesystem::path& path);
// Trims `dest`, drops blank ones, sorts newest first (ties by match key), drops repeats of a
// match key directly after one another, keeps 512 entries.
void normalize_restore_drill_history(settings::settings_records::RestoreDrillHistory& history);
// The newest drill of this destination: by identity key, or for a local folder by its
// description among entries without a key.
[[nodiscard]] engine_error::Result<std::optional<settings::settings_records::RestoreDrillRecord>>
find_restore_drill(const destination_kind::Destination& destination);

}  // namespace qs::status_beacon::restore_drill
