// The members of the desktop application's settings document ("settings.json" in the
// application data folder) that the status beacon, the hub heartbeat and the telemetry gate
// read: the privacy level, the machine label, the active backup plan and the plans, the
// telemetry consent with its install id, and the hub settings.
//
// `load_beacon_settings` reads them afresh on every call: a missing file gives the defaults
// (telemetry off, no install id, empty hub settings, privacy level "full"); an unreadable or
// malformed file is an error, never a fallback to the defaults. The document's other members
// are skipped here; the full document with its normalisation belongs to the settings module,
// and once it is there this view is filled from it.
//
// `StatusBeaconHubSettings.token` is a secret: it goes into the hub request's header only.
// Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine_error/result.h"
#include "json/record.h"
#include "records/notification_settings.h"
#include "file_history/plan_record.h"
#include "settings/agent_settings.h"
#include "status_beacon/privacy_level.h"

namespace qs::status_beacon {

using settings_records::StatusBeaconHubSettings;

struct BeaconSettings {
  BeaconPrivacyLevel status_beacon = BeaconPrivacyLevel::full;
  std::optional<std::string> machine_label;
  std::optional<std::string> active_definition_id;
  std::vector<plan_records::FileHistoryDefinition> file_history_definitions;
  settings_records::TelemetrySettings telemetry;
  StatusBeaconHubSettings status_beacon_hub;
};

const json::RecordDef<BeaconSettings>& json_record_def(const BeaconSettings*);

inline constexpr std::string_view k_app_settings_label = "app settings";
inline constexpr uint64_t k_app_settings_limit = 8'388'608;

// The view of "settings.json" in the application data folder, or the defaults when the file
// does not exist; the folder's, the bounded read's and the JSON reader's errors unchanged.
[[nodiscard]] Result<BeaconSettings> load_beacon_settings();
// The same over the text of a settings document.
[[nodiscard]] Result<BeaconSettings> parse_beacon_settings(std::string_view bytes);

}  // namespace qs::status_beacon
