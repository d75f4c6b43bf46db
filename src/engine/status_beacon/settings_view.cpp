#include "status_beacon/settings_view.h"

#include "platform/platform.h"
#include "settings_io/settings_io.h"

namespace qs::status_beacon {

const json::RecordDef<BeaconSettings>& json_record_def(const BeaconSettings*) {
  using json::Presence;
  static const json::RecordDef<BeaconSettings> def{
      "AppSettings", json::Strictness::lenient,
      {
          json::field<&BeaconSettings::status_beacon>("status_beacon", Presence::defaulted),
          json::field<&BeaconSettings::machine_label>("machine_label", Presence::defaulted_optional),
          json::field<&BeaconSettings::active_definition_id>("active_definition_id", Presence::defaulted_optional),
          json::field<&BeaconSettings::file_history_definitions>("file_history_definitions", Presence::defaulted),
          json::field<&BeaconSettings::telemetry>("telemetry", Presence::defaulted),
          json::field<&BeaconSettings::status_beacon_hub>("status_beacon_hub", Presence::defaulted),
      }};
  return def;
}

Result<BeaconSettings> parse_beacon_settings(std::string_view bytes) {
  return json::parse_document<BeaconSettings>(bytes);
}

Result<BeaconSettings> load_beacon_settings() {
  std::filesystem::path path = QS_TRY(settings_io::settings_file_path());
  auto exists = platform::stat_path(path);
  if (!exists.ok()) {
    if (exists.error().is_io_not_found()) return BeaconSettings{};
    return exists.error();
  }
  std::vector<uint8_t> bytes =
      QS_TRY(settings_io::read_regular_file_bounded(path, k_app_settings_label, k_app_settings_limit));
  return parse_beacon_settings(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace qs::status_beacon
