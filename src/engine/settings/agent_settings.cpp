/*
 * Maps two records to their JSON keys and reads them. Each table pairs a member with its key and
 * says how an absent key is treated, and the two readers hand the caller's reader to the generic
 * record reader, which is chosen by type alone. No value is checked or changed here.
 */
#include "settings/agent_settings.h"

namespace qs::settings::settings_records {

using json::field;
using json::Presence;
using json::Strictness;

// The unnamed pointer is never read; its type alone selects the overload, so a null one will do.
// The table is built on the first call, under the language's guard for concurrent first calls, and
// shared by reference afterwards.
const json::RecordDef<TelemetrySettings>& json_record_def(const TelemetrySettings*) {
  static const json::RecordDef<TelemetrySettings> def{"TelemetrySettings", Strictness::lenient, {
      field<&TelemetrySettings::enabled>("enabled", Presence::defaulted),
      field<&TelemetrySettings::install_id>("install_id", Presence::defaulted_optional),
  }};
  return def;
}

// An object without poll_seconds keeps the 60 from the member's initialiser.
const json::RecordDef<HubAgentSettings>& json_record_def(const HubAgentSettings*) {
  static const json::RecordDef<HubAgentSettings> def{"HubAgentSettings", Strictness::lenient, {
      field<&HubAgentSettings::enabled>("enabled", Presence::defaulted),
      field<&HubAgentSettings::hub_url>("hub_url", Presence::defaulted),
      field<&HubAgentSettings::hub_cmd_pubkey_b64>("hub_cmd_pubkey_b64", Presence::defaulted),
      field<&HubAgentSettings::hub_key_id>("hub_key_id", Presence::defaulted),
      field<&HubAgentSettings::hub_tls_cert_der_b64>("hub_tls_cert_der_b64", Presence::defaulted),
      field<&HubAgentSettings::granted_caps>("granted_caps", Presence::defaulted),
      field<&HubAgentSettings::poll_seconds>("poll_seconds", Presence::defaulted),
      field<&HubAgentSettings::last_applied_seq>("last_applied_seq", Presence::defaulted),
      field<&HubAgentSettings::disconnect_reason>("disconnect_reason",
                                                  Presence::defaulted_optional),
      field<&HubAgentSettings::certificate_problem>("certificate_problem",
                                                    Presence::defaulted_optional),
  }};
  return def;
}

engine_error::Result<TelemetrySettings> deserialize_telemetry_settings(json::Reader& r) {
  return json::read_one<TelemetrySettings>(r);
}

engine_error::Result<HubAgentSettings> deserialize_hub_agent_settings(json::Reader& r) {
  return json::read_one<HubAgentSettings>(r);
}

}  // namespace qs::settings::settings_records
