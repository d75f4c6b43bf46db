// The desktop application's settings as the status beacon and the hub heartbeat read them: the
// whole loaded and normalised document of the settings module (privacy level, machine label,
// active plan and plans, hub settings). `status_beacon_hub.token` is a secret: it goes into the
// hub request's header only. Plain values; any thread.
#pragma once

#include <string_view>

#include "engine_error/result.h"
#include "settings/app_settings.h"
#include "settings/settings_load.h"
#include "status_beacon/privacy_level.h"

namespace qs::status_beacon {

using records::settings_records::StatusBeaconHubSettings;
using BeaconSettings = settings::settings_records::AppSettings;

// "settings.json" of the application data folder, loaded and normalised, or the defaults when
// the file does not exist; the loader's errors unchanged.
[[nodiscard]] engine_error::Result<BeaconSettings> load_beacon_settings();
// The same over the text of a settings document.
[[nodiscard]] engine_error::Result<BeaconSettings> parse_beacon_settings(std::string_view bytes);

}  // namespace qs::status_beacon
