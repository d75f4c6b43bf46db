/*
 * Loads the beacon's settings through the settings module; text parsed here gets that module's
 * normalisation too, before anyone sees it.
 */
#include "status_beacon/settings_view.h"

namespace qs::status_beacon {

engine_error::Result<BeaconSettings> load_beacon_settings() {
  return settings::load_app_settings();
}

engine_error::Result<BeaconSettings> parse_beacon_settings(std::string_view bytes) {
  BeaconSettings parsed = QS_TRY(settings::settings_records::parse_app_settings_json(bytes));
  settings::normalize_app_settings(parsed);
  return parsed;
}

}  // namespace qs::status_beacon
