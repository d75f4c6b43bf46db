// Two records of the settings document that this program only reads: `TelemetrySettings`
// (`telemetry`: the user's consent and the installation's anonymous identifier) and
// `HubAgentSettings` (`hub_agent`: the desktop application's agent link to a management hub,
// which nothing here acts on). Lenient; every field has a default and values are held exactly
// as read. Whether an identifier may be sent is the telemetry sender's decision, not the
// reader's. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine_error/result.h"
#include "json/record.h"

namespace qs::settings::settings_records {

struct TelemetrySettings {
  bool enabled = false;
  std::optional<std::string> install_id;

  bool operator==(const TelemetrySettings&) const = default;
};

struct HubAgentSettings {
  bool enabled = false;
  std::string hub_url;
  std::string hub_cmd_pubkey_b64;
  std::string hub_key_id;
  std::string hub_tls_cert_der_b64;
  std::vector<std::string> granted_caps;
  uint64_t poll_seconds = 60;
  int64_t last_applied_seq = 0;
  std::optional<std::string> disconnect_reason;
  std::optional<std::string> certificate_problem;

  bool operator==(const HubAgentSettings&) const = default;
};

const json::RecordDef<TelemetrySettings>& json_record_def(const TelemetrySettings*);
const json::RecordDef<HubAgentSettings>& json_record_def(const HubAgentSettings*);

[[nodiscard]] engine_error::Result<TelemetrySettings> deserialize_telemetry_settings(
    json::Reader& r);
[[nodiscard]] engine_error::Result<HubAgentSettings> deserialize_hub_agent_settings(
    json::Reader& r);

}  // namespace qs::settings::settings_records
