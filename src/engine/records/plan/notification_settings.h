// The notification choices of the settings document (`NotificationSettings` with its
// `DesktopChannelSettings` and `EmailChannelSettings`) and the hub, beacon-hub and app-lock
// records (`StatusBeaconHubSettings`, `AppLockSettings`, the key set of `HubAgentSettings`).
// Lenient records, read only; the e-mail channel holds no secret, only `credentials_ref`. The
// beacon hub's `token` is a credential: it is held as read and never written or shown here.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine_error/result.h"
#include "json/record.h"
#include "records/plan/plan_enums.h"

namespace qs::records::notification_settings {

struct DesktopChannelSettings {
  bool enabled = true;
  bool on_success = true;
  bool on_failure = true;

  bool operator==(const DesktopChannelSettings&) const = default;
};

struct EmailChannelSettings {
  bool enabled = false;
  bool on_success = true;
  bool on_failure = true;
  EmailProvider provider = EmailProvider::smtp;
  std::string smtp_host;
  uint16_t smtp_port = 587;
  EmailSecurity security = EmailSecurity::start_tls;
  std::string username;
  std::string from_addr;
  std::vector<std::string> to_addrs;
  std::optional<std::string> oauth_email;
  std::optional<std::string> credentials_ref;

  bool operator==(const EmailChannelSettings&) const = default;
};

struct NotificationSettings {
  DesktopChannelSettings desktop;
  EmailChannelSettings email;
  bool notify_via_hub = false;

  bool operator==(const NotificationSettings&) const = default;
};

const json::RecordDef<DesktopChannelSettings>& json_record_def(const DesktopChannelSettings*);
const json::RecordDef<EmailChannelSettings>& json_record_def(const EmailChannelSettings*);
const json::RecordDef<NotificationSettings>& json_record_def(const NotificationSettings*);

[[nodiscard]] engine_error::Result<NotificationSettings> deserialize_notification_settings(
    json::Reader& r);
[[nodiscard]] engine_error::Result<DesktopChannelSettings> deserialize_desktop_channel_settings(
    json::Reader& r);
[[nodiscard]] engine_error::Result<EmailChannelSettings> deserialize_email_channel_settings(
    json::Reader& r);
// The position 0 to 11 of an e-mail channel key, or -1: skip the key with its value.
int identify_email_channel_field(std::string_view key);
// Host, user and sender trimmed, blank recipients dropped, blank optional texts absent.
NotificationSettings normalize_email_channel(NotificationSettings n);

}  // namespace qs::records::notification_settings

namespace qs::records::settings_records {

struct StatusBeaconHubSettings {
  std::string url;
  std::string token;
  std::string hub_tls_cert_der_b64;

  bool operator==(const StatusBeaconHubSettings&) const = default;
};

struct AppLockSettings {
  bool enabled = false;
  std::optional<std::string> updated_at;

  bool operator==(const AppLockSettings&) const = default;
};

const json::RecordDef<StatusBeaconHubSettings>& json_record_def(const StatusBeaconHubSettings*);
const json::RecordDef<AppLockSettings>& json_record_def(const AppLockSettings*);

[[nodiscard]] engine_error::Result<StatusBeaconHubSettings> deserialize_status_beacon_hub_settings(
    json::Reader& r);
[[nodiscard]] engine_error::Result<AppLockSettings> deserialize_app_lock_settings(json::Reader& r);
// The position 0 to 9 of a `HubAgentSettings` key, or -1: skip the key with its value.
int match_hub_agent_settings_field(std::string_view key);

}  // namespace qs::records::settings_records
