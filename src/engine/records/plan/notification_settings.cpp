/*
 * Reads the notification, beacon hub and app lock records through key tables, finds the number of
 * a key, and tidies the e-mail settings. Reading and tidying are separate steps: the readers do
 * not call normalize_email_channel, so a caller that wants trimmed values must apply it to the
 * settings it has read.
 */
#include "records/plan/notification_settings.h"

#include <array>

#include "util/text.h"

namespace qs::records {

using json::field;
using json::Presence;

namespace notification_settings {

// All three keys are required once a desktop object is present. The true values in the struct's
// initializers matter only when the whole object is left out of the settings.
const json::RecordDef<DesktopChannelSettings>& json_record_def(const DesktopChannelSettings*) {
  using D = DesktopChannelSettings;
  static const json::RecordDef<D> def{"DesktopChannelSettings", json::Strictness::lenient, {
      field<&D::enabled>("enabled", Presence::required),
      field<&D::on_success>("on_success", Presence::required),
      field<&D::on_failure>("on_failure", Presence::required),
  }};
  return def;
}

// Only provider, oauth_email and credentials_ref may be missing; without provider the channel uses
// smtp. Port 587 is not filled in for an e-mail object that lacks smtp_port, since that key is
// required. In a positional array to_addrs is element 9, so at least ten elements must stand.
const json::RecordDef<EmailChannelSettings>& json_record_def(const EmailChannelSettings*) {
  using E = EmailChannelSettings;
  static const json::RecordDef<E> def{"EmailChannelSettings", json::Strictness::lenient, {
      field<&E::enabled>("enabled", Presence::required),
      field<&E::on_success>("on_success", Presence::required),
      field<&E::on_failure>("on_failure", Presence::required),
      field<&E::provider>("provider", Presence::defaulted),
      field<&E::smtp_host>("smtp_host", Presence::required),
      field<&E::smtp_port>("smtp_port", Presence::required),
      field<&E::security>("security", Presence::required),
      field<&E::username>("username", Presence::required),
      field<&E::from_addr>("from_addr", Presence::required),
      field<&E::to_addrs>("to_addrs", Presence::required),
      field<&E::oauth_email>("oauth_email", Presence::defaulted_optional),
      field<&E::credentials_ref>("credentials_ref", Presence::defaulted_optional),
  }};
  return def;
}

// Every key has a default, so an empty object is accepted and gives the desktop channel on, the
// e-mail channel off and notify_via_hub false.
const json::RecordDef<NotificationSettings>& json_record_def(const NotificationSettings*) {
  using N = NotificationSettings;
  static const json::RecordDef<N> def{"NotificationSettings", json::Strictness::lenient, {
      field<&N::desktop>("desktop", Presence::defaulted),
      field<&N::email>("email", Presence::defaulted),
      field<&N::notify_via_hub>("notify_via_hub", Presence::defaulted),
  }};
  return def;
}

engine_error::Result<NotificationSettings> deserialize_notification_settings(json::Reader& r) {
  return json::read_one<NotificationSettings>(r);
}
engine_error::Result<DesktopChannelSettings> deserialize_desktop_channel_settings(json::Reader& r) {
  return json::read_one<DesktopChannelSettings>(r);
}
engine_error::Result<EmailChannelSettings> deserialize_email_channel_settings(json::Reader& r) {
  return json::read_one<EmailChannelSettings>(r);
}
// Uses the same table as the reader, so "enabled" gives 0 and "credentials_ref" gives 11. Unlike
// the visit functions of the image records, it reports an unknown key as -1 and not as an empty
// optional.
int identify_email_channel_field(std::string_view key) {
  return json::Codec<EmailChannelSettings>::def().find(key);
}

// Takes the settings by value and changes only that copy, so the caller has to use the returned
// one.
NotificationSettings normalize_email_channel(NotificationSettings n) {
  EmailChannelSettings& e = n.email;
  // The trimmed view points into the string being replaced, so a new string is built from it
  // before the assignment.
  e.smtp_host = std::string(util::text::trim(e.smtp_host));
  e.username = std::string(util::text::trim(e.username));
  e.from_addr = std::string(util::text::trim(e.from_addr));
  std::vector<std::string> to;
  for (const std::string& a : e.to_addrs) {
    std::string_view t = util::text::trim(a);
    // Recipients of " a ", "  " and "b" become "a" and "b". Order is kept and duplicates are not
    // removed.
    if (!t.empty()) to.emplace_back(t);
  }
  e.to_addrs = std::move(to);
  // Both members have the same type, so one loop over their addresses edits them in place. An
  // absent one is left absent.
  for (auto* v : {&e.oauth_email, &e.credentials_ref}) {
    if (!*v) continue;
    std::string_view t = util::text::trim(**v);
    if (t.empty()) {
      // The view t points into the text that this destroys, so it must not be used afterwards.
      v->reset();
    } else {
      *v = std::string(t);
    }
  }
  return n;
}

}  // namespace notification_settings

namespace settings_records {

// A missing key and a written empty string both read as an empty string, so a caller cannot tell
// the two apart.
const json::RecordDef<StatusBeaconHubSettings>& json_record_def(const StatusBeaconHubSettings*) {
  using S = StatusBeaconHubSettings;
  static const json::RecordDef<S> def{"StatusBeaconHubSettings", json::Strictness::lenient, {
      field<&S::url>("url", Presence::defaulted),
      field<&S::token>("token", Presence::defaulted),
      field<&S::hub_tls_cert_der_b64>("hub_tls_cert_der_b64", Presence::defaulted),
  }};
  return def;
}

// With the optional presence, updated_at may be left out as a key but must stand as an element, so
// a positional app lock record needs both elements.
const json::RecordDef<AppLockSettings>& json_record_def(const AppLockSettings*) {
  using A = AppLockSettings;
  static const json::RecordDef<A> def{"AppLockSettings", json::Strictness::lenient, {
      field<&A::enabled>("enabled", Presence::required),
      field<&A::updated_at>("updated_at", Presence::optional),
  }};
  return def;
}

engine_error::Result<StatusBeaconHubSettings> deserialize_status_beacon_hub_settings(
    json::Reader& r) {
  return json::read_one<StatusBeaconHubSettings>(r);
}
engine_error::Result<AppLockSettings> deserialize_app_lock_settings(json::Reader& r) {
  return json::read_one<AppLockSettings>(r);
}

// This key list is written by hand and not taken from a record table, so its order alone fixes the
// numbers: "enabled" gives 0 and "certificate_problem" gives 9.
int match_hub_agent_settings_field(std::string_view key) {
  // Keep the array size equal to the number of names. A larger size would leave empty views at the
  // end, and an empty key would then match one of them.
  static constexpr std::array<std::string_view, 10> k_keys{
      "enabled",    "hub_url",      "hub_cmd_pubkey_b64", "hub_key_id",        "hub_tls_cert_der_b64",
      "granted_caps", "poll_seconds", "last_applied_seq", "disconnect_reason", "certificate_problem"};
  for (size_t i = 0; i < k_keys.size(); ++i) {
    if (k_keys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace settings_records

}  // namespace qs::records
